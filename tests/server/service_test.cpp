// q4server as a service manager runs it: the notifications it sends to the
// datagram socket NOTIFY_SOCKET names (READY=1 once it listens, STATUS= with
// its port and clients, WATCHDOG=1 only while its server loop makes
// progress, STOPPING=1 at the stop), a notification socket that is full or
// missing never holding the server, and the exit status 78 for a
// configuration that can never work (a status the units do not restart on),
// against 1 for a failure that may pass. Real processes, real files, real
// sockets on 127.0.0.1; every wait is bounded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/dbf/fixture.h"
#include "tests/server/q4server_process.h"

namespace {

using q4server_process::exitedWith;
using Server = q4server_process::Q4server;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string padLeft(const std::string& text, size_t width) {
  return std::string(width - std::min(width, text.size()), ' ') + text;
}

// A configuration file of the fields the echo engine reads.
std::string config(const std::string& id, const std::string& port,
                   const std::string& timeout = "") {
  fixture::Dbf dbf;
  dbf.fields = {{"SERVERID", 'C', 20}, {"PORT", 'N', 5}, {"TIMEOUT", 'N', 5}};
  dbf.add({id, padLeft(port, 5), padLeft(timeout, 5)});
  return dbf.bytes();
}

// One q4server process with extra environment variables.
q4server_process::RunAs withEnv(const std::vector<std::string>& env) {
  q4server_process::RunAs run;
  run.environment = env;
  return run;
}

// The service manager's end: a datagram socket bound to a name of the
// abstract namespace (or to a path), whose datagrams the test reads.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path = "") {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    socklen_t length;
    if (path.empty()) {
      name_ = "@q4-service-test-" + std::to_string(getpid()) + "-" + std::to_string(next_++);
      memcpy(a.sun_path + 1, name_.c_str() + 1, name_.size() - 1);
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    } else {
      name_ = path;
      memcpy(a.sun_path, path.c_str(), path.size() + 1);
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    }
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), length) == 0;
  }
  ~NotifySocket() { close(fd_); }

  bool bound() const { return bound_; }
  int fd() const { return fd_; }
  std::string env() const { return "NOTIFY_SOCKET=" + name_; }

  // The next datagram within limit; "" when none came.
  std::string next(std::chrono::milliseconds limit) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
    char buffer[4096];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

  // Reads datagrams until one holds `text`, for at most limit; every
  // datagram read is added to *seen. True when one held it.
  bool until(const std::string& text, std::chrono::milliseconds limit, std::string* seen) {
    Clock::time_point end = Clock::now() + limit;
    while (Clock::now() < end) {
      std::string d =
          next(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      if (d.empty()) continue;
      *seen += d + "\n--\n";
      if (d.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Reads what is queued now and then for `quiet`: the datagrams that came.
  std::vector<std::string> drainFor(std::chrono::milliseconds quiet) {
    std::vector<std::string> got;
    Clock::time_point end = Clock::now() + quiet;
    while (Clock::now() < end) {
      std::string d =
          next(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      if (!d.empty()) got.push_back(d);
    }
    return got;
  }

 private:
  static inline int next_ = 0;
  int fd_ = -1;
  bool bound_ = false;
  std::string name_;
};

// A blocking TCP client of 127.0.0.1:port, -1 on failure.
int connectTo(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// A port another socket listens on, on every address as the transport
// listens; port is empty when it could not be had.
struct TakenPort {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string port;
  TakenPort() {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    socklen_t length = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
      port = std::to_string(ntohs(a.sin_port));
  }
  ~TakenPort() { close(fd); }
};

class ServiceTest : public ::testing::Test {
 protected:
  fixture::TempDir dir_;
};

// READY=1 with the port once it listens, STATUS= refreshed with the clients,
// WATCHDOG=1 while it serves, none while the process is stopped and again
// once it goes on, STOPPING=1 at SIGTERM, then status 0.
TEST_F(ServiceTest, TellsTheServiceManagerReadyStatusWatchdogAndStopping) {
  NotifySocket manager;
  ASSERT_TRUE(manager.bound()) << strerror(errno);
  fixture::writeFile(dir_.file("svc.dbf"), config("SVC", "0"));
  // A ping every 0.5 s: half the interval.
  Server server(dir_.path(), {"svc.dbf"}, withEnv({manager.env(), "WATCHDOG_USEC=1000000"}));
  ASSERT_TRUE(server.started());
  uint16_t port = server.port();
  ASSERT_NE(port, 0) << server.err();
  std::string seen;
  ASSERT_TRUE(manager.until("READY=1", 5s, &seen)) << seen << server.err();
  EXPECT_NE(
      seen.find("STATUS=server SVC on port " + std::to_string(port) + ", 0 clients connected"),
      std::string::npos)
      << seen;

  int client = connectTo(port);
  ASSERT_GE(client, 0);
  EXPECT_TRUE(manager.until(
      "STATUS=server SVC on port " + std::to_string(port) + ", 1 client connected", 10s, &seen))
      << seen;
  std::vector<std::string> serving = manager.drainFor(1500ms);
  int pings = 0;
  for (const std::string& d : serving) pings += d.find("WATCHDOG=1") != std::string::npos;
  EXPECT_GE(pings, 2) << "in 1.5 s with a ping due every 0.5 s";

  // A stopped process sends nothing: the service manager's watchdog then
  // ends it.
  ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
  manager.drainFor(300ms);  // what was on its way
  std::vector<std::string> stopped = manager.drainFor(2000ms);
  EXPECT_TRUE(stopped.empty()) << stopped.size() << " datagrams while stopped: " << stopped[0];
  ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
  EXPECT_TRUE(manager.until("WATCHDOG=1", 3s, &seen)) << "no ping once it went on";

  close(client);
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  EXPECT_TRUE(manager.until("STOPPING=1", 5s, &seen)) << seen;
  EXPECT_TRUE(exitedWith(server.waitExit(10s), 0)) << server.err();
}

// A start that fails says why in STATUS=, which systemctl status shows
// while the unit waits for its restart (the journal's lines of that start
// are not shown then), and sends no READY=1.
TEST_F(ServiceTest, AFailedStartTellsItsCauseAsTheStatus) {
  TakenPort taken;
  ASSERT_FALSE(taken.port.empty());
  const std::string& port = taken.port;
  fixture::writeFile(dir_.file("taken.dbf"), config("TAKEN", port));
  struct Case {
    const char* file;
    std::string status;
  };
  const Case cases[] = {
      {"taken.dbf", "STATUS=the server did not start: port " + port + " is already in use"},
      {"missing.dbf",
       "STATUS=the server did not start: cannot open the configuration file missing.dbf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    NotifySocket manager;
    ASSERT_TRUE(manager.bound());
    Server server(dir_.path(), {c.file}, withEnv({manager.env()}));
    ASSERT_TRUE(server.started());
    EXPECT_NE(server.waitExit(10s), -1);
    std::vector<std::string> told = manager.drainFor(300ms);
    ASSERT_EQ(told.size(), 1u) << server.err();
    EXPECT_EQ(told[0].rfind(c.status, 0), 0u) << told[0];
  }
}

// Without NOTIFY_SOCKET nothing is sent; a socket whose queue is full, or a
// name nobody listens on, costs the datagrams (one line says so), never the
// server: it serves, pings at a high rate, and stops at once.
TEST_F(ServiceTest, AFullOrMissingNotifySocketNeverHoldsTheServer) {
  NotifySocket full;
  ASSERT_TRUE(full.bound());
  // Filled before the server starts, and never read.
  int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  {
    sockaddr_un a;
    memset(&a, 0, sizeof a);
    socklen_t length = sizeof a;
    getsockname(full.fd(), reinterpret_cast<sockaddr*>(&a), &length);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&a), length), 0);
    char d[512] = {};
    int sent = 0;
    while (send(filler, d, sizeof d, MSG_DONTWAIT) > 0) sent++;
    ASSERT_GT(sent, 0);
  }
  struct Case {
    const char* what;
    std::string env;
    bool saysSo;  // a line says the notifications could not be sent
  };
  const Case cases[] = {
      {"full", full.env(), true},
      {"missing path", "NOTIFY_SOCKET=" + dir_.file("nobody-listens"), true},
      {"missing abstract name", "NOTIFY_SOCKET=@q4-nobody-listens-" + std::to_string(getpid()),
       true},
      {"none", "", false},
  };
  fixture::writeFile(dir_.file("svc.dbf"), config("SVC", "0"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> env{"WATCHDOG_USEC=2000"};
    if (!c.env.empty()) env.push_back(c.env);
    Server server(dir_.path(), {"svc.dbf"}, withEnv(env));
    ASSERT_TRUE(server.started());
    uint16_t port = server.port();
    ASSERT_NE(port, 0) << server.err();
    // Clients come and go and the server keeps accepting them.
    for (int i = 0; i < 20; i++) {
      int s = connectTo(port);
      ASSERT_GE(s, 0) << i;
      close(s);
    }
    std::this_thread::sleep_for(200ms);
    Clock::time_point sent = Clock::now();
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    int status = server.waitExit(10s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    EXPECT_TRUE(exitedWith(status, 0)) << server.err();
    EXPECT_LT(took.count(), 3000) << "the stop took " << took.count() << " ms";
    size_t said = server.err().find("cannot tell the service manager how the server is");
    EXPECT_EQ(said != std::string::npos, c.saysSo) << server.err();
    if (said != std::string::npos) {
      EXPECT_EQ(server.err().find("cannot tell the service manager", said + 1), std::string::npos)
          << "said more than once: " << server.err();
    }
  }
  close(filler);
}

// A configuration that can never work ends q4server with 78 (EX_CONFIG),
// which the units name in RestartPreventExitStatus=; a port in use may
// pass, and ends it with 1. Each says why.
TEST_F(ServiceTest, AConfigurationThatCanNeverWorkEndsWithStatus78) {
  TakenPort taken;
  ASSERT_FALSE(taken.port.empty());
  const std::string& takenPort = taken.port;

  std::string good = config("GOOD", "0");
  fixture::writeFile(dir_.file("taken.dbf"), config("TAKEN", takenPort));
  fixture::writeFile(dir_.file("notdbf.dbf"), "hello\n");
  fixture::writeFile(dir_.file("empty.dbf"), "");
  fixture::writeFile(dir_.file("cut.dbf"), good.substr(0, 40));
  fixture::writeFile(dir_.file("p70000.dbf"), config("BIG", "70000"));
  fixture::writeFile(dir_.file("p65536.dbf"), config("BIG", "65536"));
  fixture::writeFile(dir_.file("timeout.dbf"), config("T", "0", "1x"));
  fixture::Dbf other;
  other.fields = {{"NAME", 'C', 20}, {"PORT", 'N', 5}};
  other.add({"OTHER", "    0"});
  fixture::writeFile(dir_.file("other.dbf"), other.bytes());
  fixture::writeFile(dir_.file("good.dbf"), good);
  ASSERT_EQ(mkfifo(dir_.file("fifo.dbf").c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string cause;
  };
  const Case cases[] = {
      {"missing file", {"missing.dbf"}, 78, "cannot open the configuration file missing.dbf"},
      {"not a data file", {"notdbf.dbf"}, 78, "cannot open the configuration file notdbf.dbf"},
      {"empty file", {"empty.dbf"}, 78, "cannot open the configuration file empty.dbf"},
      {"cut file", {"cut.dbf"}, 78, "configuration file"},
      {"no SERVERID field", {"other.dbf"}, 78, "not a configuration file (it has no SERVERID"},
      {"a FIFO",
       {"fifo.dbf"},
       78,
       "cannot open the configuration file fifo.dbf: not a regular file"},
      {"PORT 70000", {"p70000.dbf"}, 78, "the port is not a number from 0 to 65535"},
      {"PORT 65536", {"p65536.dbf"}, 78, "the port is not a number from 0 to 65535"},
      {"port word 99999", {"good.dbf", "99999"}, 78, "the port is not a number from 0 to 65535"},
      {"a word too many", {"good.dbf", "x.dbf"}, 78, "one word too many"},
      {"TIMEOUT not a number", {"timeout.dbf"}, 78, "TIMEOUT is not a number of seconds"},
      {"port in use", {"taken.dbf"}, 1, "port " + takenPort + " is already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Server server(dir_.path(), c.args);
    ASSERT_TRUE(server.started());
    EXPECT_TRUE(exitedWith(server.waitExit(10s), c.status)) << server.err();
    EXPECT_NE(server.err().find(c.cause), std::string::npos) << server.err();
    EXPECT_NE(server.err().find("exit status " + std::to_string(c.status)), std::string::npos)
        << server.err();
  }
}

}  // namespace
