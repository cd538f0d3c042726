// The q4server program itself, run as a separate process on a real
// configuration file with the real echo engine and transport: start-up
// failures end it at once with its report and a non-zero status, SIGINT and
// SIGTERM end it with status 0 while it serves, and SIGUSR1 writes the
// status dialog's lines to standard error. Every wait is bounded; a server
// that outlives its test is killed.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../dbf/fixture.h"
#include "../echo/harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A configuration file of the fields the echo engine reads.
std::string config(const std::string& id, const std::string& port) {
  fixture::Dbf dbf;
  dbf.fields = {{"SERVERID", 'C', 20}, {"PROTOCOL", 'C', 10}, {"PORT", 'N', 5}};
  dbf.add({id, "TCP/IP", std::string(5 - std::min<size_t>(5, port.size()), ' ') + port});
  return dbf.bytes();
}

// One q4server process with its standard output and error captured.
class Q4server {
 public:
  Q4server(const std::string& dir, const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (chdir(dir.c_str()) != 0) _exit(126);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(Q4SERVER_PATH));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(Q4SERVER_PATH, argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  ~Q4server() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& out() const { return outText_; }
  const std::string& err() const { return errText_; }

  // Reads what the process writes until pred holds or `limit` passes.
  template <typename Pred>
  bool readUntil(Pred pred, std::chrono::milliseconds limit) {
    Clock::time_point end = Clock::now() + limit;
    while (!pred()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      int n = poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 50)));
      if (n < 0 && errno != EINTR) return false;
      drain(out_, fds[0].revents, &outText_);
      drain(err_, fds[1].revents, &errText_);
      if (n == 0 && exited_) return pred();
      reap();
    }
    return true;
  }

  // The port the engine reports it listens on; 0 if it says none in time.
  uint16_t port() {
    static const std::regex listening("listening on port ([0-9]+)");
    std::smatch m;
    readUntil([&] { return std::regex_search(outText_, m, listening); }, 10s);
    return std::regex_search(outText_, m, listening) ? static_cast<uint16_t>(std::stoi(m[1])) : 0;
  }

  // Waits up to `limit` for the process to end; its wait status, or -1.
  int waitExit(std::chrono::milliseconds limit) {
    readUntil([&] { return exited_; }, limit);
    // What it wrote before it ended.
    readUntil([] { return false; }, 0ms);
    return exited_ ? status_ : -1;
  }

 private:
  static void drain(int fd, short revents, std::string* into) {
    if (!(revents & (POLLIN | POLLHUP))) return;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) into->append(buffer, static_cast<size_t>(n));
  }
  void reap() {
    if (exited_ || pid_ <= 0) return;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string outText_, errText_;
  bool exited_ = false;
  int status_ = 0;
};

// A socket listening on a port of the system's choosing, on every address
// as the transport listens.
struct Occupied {
  SOCKET s = INVALID_SOCKET;
  uint16_t port = 0;
  Occupied() {
    s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0) return;
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Occupied() { closesocket(s); }
};

class Q4serverTest : public ::testing::Test {
 protected:
  fixture::TempDir dir_;
};

TEST_F(Q4serverTest, StartFailuresEndItAtOnceWithItsReportAndAFailureStatus) {
  Occupied taken;
  ASSERT_NE(taken.port, 0);
  fixture::writeFile(dir_.file("taken.dbf"), config("TAKEN", std::to_string(taken.port)));
  fixture::writeFile(dir_.file("badport.dbf"), config("BADPORT", "8x"));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* cause;  // the engine's report of what went wrong
  };
  const Case cases[] = {
      {"port in use", {"taken.dbf"}, "q4dll: error -1320"},
      {"missing configuration file", {"missing.dbf"}, "cannot open the configuration file"},
      {"bad port text in the file", {"badport.dbf"}, "the port is not a number"},
      {"bad port text on the command line", {"badport.dbf", "123456"}, "the port is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Q4server server(dir_.path(), c.args);
    ASSERT_TRUE(server.started());
    int status = server.waitExit(5s);
    ASSERT_NE(status, -1) << "still running; stderr: " << server.err();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(server.err().find(c.cause), std::string::npos) << server.err();
    // The host's own report: engine4serverInit failed.
    EXPECT_NE(server.err().find("error -2100 (error) detail 70000"), std::string::npos)
        << server.err();
  }
}

// SIGINT and SIGTERM while a client talks: the program ends with status 0,
// the client gets its disconnect notice, and nothing is reported.
TEST_F(Q4serverTest, StopSignalsWhileServingEndItWithStatusZero) {
  fixture::writeFile(dir_.file("serve.dbf"), config("SERVING", "0"));
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    Q4server server(dir_.path(), {"serve.dbf"});
    ASSERT_TRUE(server.started());
    uint16_t port = server.port();
    ASSERT_NE(port, 0) << server.err();
    SOCKET client = echotest::connectTo(port);
    ASSERT_NE(client, INVALID_SOCKET);
    ASSERT_TRUE(echotest::echoes(client, echotest::nativeMessage(100, 1)));
    // A second client keeps talking until the server has gone.
    std::atomic<bool> talking{true};
    std::thread talker([&] {
      SOCKET t = echotest::connectTo(port);
      for (uint32_t i = 0; talking.load() && t != INVALID_SOCKET; ++i) {
        if (!echotest::echoes(t, echotest::nativeMessage(i % 50, i))) break;
      }
      if (t != INVALID_SOCKET) closesocket(t);
    });
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(kill(server.pid(), signal), 0);
    int status = server.waitExit(5s);
    talking.store(false);
    talker.join();
    ASSERT_NE(status, -1) << "still running; stderr: " << server.err();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << server.err();
    EXPECT_EQ(server.err().find("error"), std::string::npos) << server.err();
    char notice[44];
    ASSERT_EQ(echotest::recvAll(client, notice, sizeof notice, 5), 1);
    uint16_t code;
    memcpy(&code, notice, 2);
    EXPECT_EQ(code, 1800);
    closesocket(client);
  }
}

// Fault: with any client connected and silent, SIGTERM or SIGINT took about
// 10 s to end the program (the receive waited that long for traffic before
// the worker saw the stop), and SIGHUP killed it with no disconnect notices.
// Now each of the three ends it within a second, with a notice to every
// client and status 0, with one idle client or with 63.
TEST_F(Q4serverTest, StopSignalsEndItWithinASecondWhileClientsAreIdle) {
  fixture::writeFile(dir_.file("idle.dbf"), config("IDLE", "0"));
  // Under ThreadSanitizer a program waits a second at its exit for its
  // threads by default: the sanitizer's time, not the program's. The
  // servers started here inherit the option that turns that off (other
  // builds ignore it).
  const char* tsan = getenv("TSAN_OPTIONS");
  std::string options = tsan ? std::string(tsan) + ":" : std::string();
  setenv("TSAN_OPTIONS", (options + "atexit_sleep_ms=0").c_str(), 1);
  struct Case {
    int signal;
    int clients;
  };
  const Case cases[] = {{SIGTERM, 1}, {SIGINT, 1}, {SIGHUP, 1}, {SIGTERM, 63}, {SIGHUP, 63}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + ", " + std::to_string(c.clients) + " idle");
    Q4server server(dir_.path(), {"idle.dbf"});
    ASSERT_TRUE(server.started());
    uint16_t port = server.port();
    ASSERT_NE(port, 0) << server.err();
    std::vector<SOCKET> idle;
    for (int i = 0; i < c.clients; ++i) {
      idle.push_back(echotest::connectTo(port));
      ASSERT_NE(idle.back(), INVALID_SOCKET);
      ASSERT_TRUE(echotest::echoes(idle.back(), echotest::nativeMessage(10, i)));
    }
    // Long enough for the receive to be deep in its wait.
    std::this_thread::sleep_for(300ms);
    Clock::time_point sent = Clock::now();
    ASSERT_EQ(kill(server.pid(), c.signal), 0);
    int status = server.waitExit(15s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    ASSERT_NE(status, -1) << "still running; stderr: " << server.err();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << server.err();
    EXPECT_LT(took.count(), 1000) << "took " << took.count() << " ms to stop";
    EXPECT_EQ(server.err().find("error"), std::string::npos) << server.err();
    for (SOCKET s : idle) {
      char notice[44];
      ASSERT_EQ(echotest::recvAll(s, notice, sizeof notice, 5), 1);
      uint16_t code;
      memcpy(&code, notice, 2);
      EXPECT_EQ(code, 1800);
      closesocket(s);
    }
  }
}

// SIGUSR1 stands for Help > About: the five status lines on standard error,
// one per line, each time it comes; the server serves on.
TEST_F(Q4serverTest, StatusSignalWritesTheStatusLinesWithTwoClients) {
  fixture::writeFile(dir_.file("status.dbf"), config("STATUS1", "0"));
  Q4server server(dir_.path(), {"status.dbf"});
  ASSERT_TRUE(server.started());
  uint16_t port = server.port();
  ASSERT_NE(port, 0) << server.err();
  SOCKET a = echotest::connectTo(port);
  SOCKET b = echotest::connectTo(port);
  ASSERT_NE(a, INVALID_SOCKET);
  ASSERT_NE(b, INVALID_SOCKET);
  ASSERT_TRUE(echotest::echoes(a, echotest::nativeMessage(10, 1)));
  ASSERT_TRUE(echotest::echoes(b, echotest::nativeMessage(20, 2)));

  const std::regex status(
      "Server Name : STATUS1\n"
      "Clients Connected : 2\n"
      "Protocol : TCP/IP\n"
      "Memory : [0-9]+ KB\n"
      "System Resources : [0-9]+%\n");
  auto reports = [&] {
    const std::string& e = server.err();
    return std::distance(std::sregex_iterator(e.begin(), e.end(), status), std::sregex_iterator());
  };
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(kill(server.pid(), SIGUSR1), 0);
    EXPECT_TRUE(server.readUntil([&] { return reports() == n; }, 5s)) << server.err();
    ASSERT_TRUE(echotest::echoes(a, echotest::nativeMessage(30, 3)));
  }
  // Nothing else came with the lines.
  EXPECT_EQ(server.err().size(), [&] {
    std::string e = server.err();
    size_t total = 0;
    for (auto it = std::sregex_iterator(e.begin(), e.end(), status); it != std::sregex_iterator();
         ++it) {
      total += it->length();
    }
    return total;
  }()) << server.err();

  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  // Talk until the server has gone (its notice ends the echoes).
  std::thread talker([&] {
    Clock::time_point end = Clock::now() + 10s;
    for (uint32_t i = 0; Clock::now() < end; ++i) {
      if (!echotest::echoes(b, echotest::nativeMessage(5, i))) break;
    }
  });
  int exit = server.waitExit(15s);
  talker.join();
  ASSERT_NE(exit, -1) << server.err();
  ASSERT_TRUE(WIFEXITED(exit));
  EXPECT_EQ(WEXITSTATUS(exit), 0);
  closesocket(a);
  closesocket(b);
}

}  // namespace
