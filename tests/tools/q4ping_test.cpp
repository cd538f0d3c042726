// q4ping against servers of the test's own that echo faithfully, damage one
// byte, stop answering half way, or are not there: its status must say
// which, and its message name the connection and the cause.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "loopback/loopback.h"
#include "tests/support/piped_child.h"

namespace {

using std::chrono::milliseconds;

// What the test's server does with the bytes of each connection.
enum class Echo { faithful, damaged, closesAfterFirst };

// A server on 127.0.0.1 that serves every connection on a thread of its own
// until the client closes it.
class Server {
 public:
  explicit Server(Echo how) : how_(how) {
    listener_ = loopback::listenLocal(16);
    port_ = loopback::portOf(listener_);
    acceptor_ = std::thread([this] { acceptAll(); });
  }
  ~Server() {
    stop_ = true;
    loopback::wake(port_);
    acceptor_.join();
    for (std::thread& t : served_) t.join();
    closesocket(listener_);
  }
  u_short port() const { return port_; }

 private:
  void acceptAll() {
    for (;;) {
      SOCKET s = accept(listener_, nullptr, nullptr);
      if (stop_ || s == INVALID_SOCKET) {
        if (s != INVALID_SOCKET) closesocket(s);
        return;
      }
      served_.emplace_back([this, s] { serve(s); });
    }
  }
  void serve(SOCKET s) {
    char buffer[4096];
    long total = 0;
    int got;
    while ((got = recv(s, buffer, sizeof buffer, 0)) > 0) {
      if (how_ == Echo::damaged && total <= 100 && total + got > 100) buffer[100 - total] ^= 1;
      total += got;
      if (!loopback::sendAll(s, buffer, static_cast<size_t>(got))) break;
      if (how_ == Echo::closesAfterFirst) {
        // An orderly end of its answers, and what the client sends after it
        // read and left unanswered (closed unread it would be a reset).
        shutdown(s, 1);
        while (recv(s, buffer, sizeof buffer, 0) > 0) {
        }
        break;
      }
    }
    closesocket(s);
  }

  Echo how_;
  SOCKET listener_ = INVALID_SOCKET;
  u_short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> served_;
};

// q4ping run to its end with args.
class Ping : public testproc::PipedChild {
 public:
  explicit Ping(std::vector<std::string> args) {
    args.insert(args.begin(), Q4PING_PATH);
    spawn(args);
    readUntil([this] { return exited() && drained(); }, milliseconds(60000));
  }
  int code() const { return exited() && WIFEXITED(status()) ? WEXITSTATUS(status()) : -1; }
};

struct Case {
  const char* what;
  Echo how;
  std::vector<std::string> args;  // before HOST PORT
  int status;
  const char* says;  // on standard error (status 1) or standard output (0)
};

TEST(Q4ping, StatusAndMessageSayWhatTheServerDid) {
  loopback::Started sockets;
  ASSERT_TRUE(sockets.ok);
  const Case cases[] = {
      {"every echo right",
       Echo::faithful,
       {"-c", "3", "-n", "20", "-b", "300"},
       0,
       "round trips: 60 in"},
      {"one byte damaged",
       Echo::damaged,
       {"-c", "1", "-n", "5", "-b", "300"},
       1,
       "echo differs at byte 100"},
      {"the server stops answering",
       Echo::closesAfterFirst,
       {"-c", "1", "-n", "5", "-b", "10"},
       1,
       "the server closed the connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Server server(c.how);
    std::vector<std::string> args = c.args;
    args.push_back("127.0.0.1");
    args.push_back(std::to_string(server.port()));
    Ping ping(args);
    ASSERT_TRUE(ping.started());
    EXPECT_EQ(ping.code(), c.status) << ping.out() << ping.err();
    const std::string& text = c.status == 0 ? ping.out() : ping.err();
    EXPECT_NE(text.find(c.says), std::string::npos) << ping.out() << ping.err();
    if (c.status != 0) {
      EXPECT_NE(ping.err().find("connection 1"), std::string::npos) << ping.err();
    }
  }
}

TEST(Q4ping, NothingListeningIsARefusedConnection) {
  loopback::Started sockets;
  SOCKET gone = loopback::listenLocal(1);
  u_short port = loopback::portOf(gone);
  closesocket(gone);
  Ping ping({"-c", "1", "-n", "1", "127.0.0.1", std::to_string(port)});
  EXPECT_EQ(ping.code(), 1) << ping.err();
  EXPECT_NE(ping.err().find("connection refused"), std::string::npos) << ping.err();
  EXPECT_NE(ping.err().find("10061"), std::string::npos) << ping.err();
}

}  // namespace
