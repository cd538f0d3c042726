// The notification sender: both kinds of socket name reach a socket bound to
// them, names it cannot use make a sender that sends nothing, and a socket
// that is full or gone costs the datagram with its reason, at once.
#include <gtest/gtest.h>

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/notify.h"

namespace {

// A datagram socket bound to `name` ('@' for the abstract namespace).
struct Receiver {
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  explicit Receiver(const std::string& name) {
    sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, name.c_str(), name.size());
    if (name[0] == '@') a.sun_path[0] = '\0';
    // The length decides which bytes belong to the name. An abstract name is exactly the bytes
    // counted, so "@ab" gives the offset plus 3 and no terminator, since a trailing zero would
    // make it a different name. A path counts its terminator: "/ab" gives the offset plus 4.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                              (name[0] == '@' ? 0 : 1));
    bound = bind(fd, reinterpret_cast<sockaddr*>(&a), length) == 0;
  }
  ~Receiver() { close(fd); }
  std::string take() {
    char buffer[256];
    // Without MSG_DONTWAIT a datagram that never came would hang the test; here an empty queue
    // gives "" and the comparison fails instead.
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }
  bool bound = false;
};

TEST(Notify, PathsAndAbstractNamesReachTheirSocket) {
  char folder[] = "/tmp/q4notifyXXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  // The process id keeps runs at the same time from binding the same abstract name, as mkdtemp
  // does for the path.
  const std::string names[] = {std::string(folder) + "/notify",
                               "@q4-notify-test-" + std::to_string(getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Receiver r(name);
    ASSERT_TRUE(r.bound);
    q4notify::Sender sender(name.c_str());
    ASSERT_TRUE(sender.active());
    EXPECT_TRUE(sender.send("READY=1\nSTATUS=up"));
    EXPECT_EQ(r.take(), "READY=1\nSTATUS=up");
  }
  // Closing a socket leaves its path behind, and rmdir needs an empty folder. The abstract name
  // went with its socket.
  unlink(names[0].c_str());
  rmdir(folder);
}

TEST(Notify, NamesItCannotUseSendNothing) {
  // The cast lets the list's element type be deduced as const char*, which a bare nullptr beside
  // string literals would prevent.
  for (const char* name :
       {static_cast<const char*>(nullptr), "", "@", "relative/socket", "vsock:2:1234"}) {
    q4notify::Sender sender(name);
    EXPECT_FALSE(sender.active()) << (name ? name : "null");
    EXPECT_FALSE(sender.send("READY=1"));
  }
  std::string tooLong = "/" + std::string(200, 'x');
  EXPECT_FALSE(q4notify::Sender(tooLong.c_str()).active());
}

TEST(Notify, AFullOrMissingSocketCostsTheDatagramAtOnce) {
  std::string name = "@q4-notify-full-" + std::to_string(getpid());
  Receiver r(name);
  ASSERT_TRUE(r.bound);
  q4notify::Sender sender(name.c_str());
  auto begin = std::chrono::steady_clock::now();
  std::string why;
  // Nothing takes from r, so its queue must fill; the cap ends the loop if send keeps succeeding.
  int taken = 0;
  while (taken < 100000 && sender.send(std::string(512, 'x'), &why)) taken++;
  EXPECT_LT(taken, 100000) << "the queue never filled";
  EXPECT_FALSE(why.empty());
  // Another send is refused at once too.
  EXPECT_FALSE(sender.send("WATCHDOG=1", &why));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));

  q4notify::Sender missing(("@q4-notify-nobody-" + std::to_string(getpid())).c_str());
  // Being active means only that the name is usable, not that a socket is bound to it; that shows
  // at the send.
  ASSERT_TRUE(missing.active());
  EXPECT_FALSE(missing.send("READY=1", &why));
  EXPECT_EQ(why, "connection refused");
}

TEST(Notify, WatchdogIntervalIsForThisProcessOnly) {
  setenv("WATCHDOG_USEC", "60000000", 1);
  unsetenv("WATCHDOG_PID");
  EXPECT_EQ(q4notify::watchdogMicros(), 60000000u);
  setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
  EXPECT_EQ(q4notify::watchdogMicros(), 60000000u);
  setenv("WATCHDOG_PID", std::to_string(getpid() + 1).c_str(), 1);
  EXPECT_EQ(q4notify::watchdogMicros(), 0u);
  unsetenv("WATCHDOG_PID");
  // WATCHDOG_PID is removed first, so the 0 comes from the unreadable number and not from another
  // process's id.
  setenv("WATCHDOG_USEC", "abc", 1);
  EXPECT_EQ(q4notify::watchdogMicros(), 0u);
  unsetenv("WATCHDOG_USEC");
  EXPECT_EQ(q4notify::watchdogMicros(), 0u);
}

}  // namespace
