// The q4server program itself, run as a separate process on a real
// configuration file with the real echo engine and transport: start-up
// failures end it at once with its report and a non-zero status, SIGINT and
// SIGTERM end it with status 0 while it serves, and SIGUSR1 writes the
// status dialog's lines to standard error. Every wait is bounded; a server
// that outlives its test is killed.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/dbf/fixture.h"
#include "tests/echo/harness.h"
#include "tests/server/q4server_process.h"
#include "tests/support/piped_child.h"
#include "transport/wire.h"

namespace {

using q4server_process::exitedWith;
using q4server_process::Q4server;
using q4server_process::RunAs;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A configuration file of the fields the echo engine reads.
std::string config(const std::string& id, const std::string& port) {
  fixture::Dbf dbf;
  dbf.fields = {{"SERVERID", 'C', 20}, {"PROTOCOL", 'C', 10}, {"PORT", 'N', 5}};
  dbf.add({id, "TCP/IP", std::string(5 - std::min<size_t>(5, port.size()), ' ') + port});
  return dbf.bytes();
}

// Whether user `uid` may run the program at `path` (every folder above it
// searchable): a fresh clone under a private temporary folder is not.
bool userCanRun(uid_t uid, const char* path) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
    _exit(access(path, X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// A configuration file with TIMEOUT and LOGGING as well; a blank TIMEOUT
// lets clients stay idle for ever.
std::string configWith(const std::string& id, const std::string& timeout,
                       const std::string& logging) {
  fixture::Dbf dbf;
  dbf.fields = {{"SERVERID", 'C', 20}, {"PORT", 'N', 5}, {"TIMEOUT", 'N', 5}, {"LOGGING", 'L', 1}};
  dbf.add(
      {id, "    0", std::string(5 - std::min<size_t>(5, timeout.size()), ' ') + timeout, logging});
  return dbf.bytes();
}

// Under ThreadSanitizer a program waits a second at its exit for its
// threads by default: the sanitizer's time, not the program's. The servers
// a test starts after this inherit the option that turns that off (other
// builds ignore it).
void withoutSanitizerExitWait() {
  const char* tsan = getenv("TSAN_OPTIONS");
  std::string options = tsan ? std::string(tsan) + ":" : std::string();
  setenv("TSAN_OPTIONS", (options + "atexit_sleep_ms=0").c_str(), 1);
}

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

// One line of the event log when run by hand: a time stamp, then the
// program's name.
const std::regex logLine(
    "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
    "q4(dll|server): [^\n]*\n");

// The local port of a connected socket: the peer's port as the server sees it.
uint16_t localPort(SOCKET s) {
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

class Q4serverTest : public ::testing::Test {
 protected:
  // A server on a configuration file of its own whose standard error is a
  // pipe that is full from the start and that nobody reads; null port()
  // when it did not start.
  std::unique_ptr<Q4server> startStuck() {
    fixture::writeFile(dir_.file("stuck.dbf"), config("STUCK", "0"));
    RunAs run;
    run.stuckError = true;
    return std::make_unique<Q4server>(dir_.path(), std::vector<std::string>{"stuck.dbf"}, run);
  }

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
    ASSERT_TRUE(exitedWith(status, 0)) << server.err();
    EXPECT_EQ(server.err().find("error"), std::string::npos) << server.err();
    char notice[NET4HEADER_LEN];
    ASSERT_EQ(echotest::recvAll(client, notice, sizeof notice, 5), 1);
    EXPECT_EQ(q4net::readNotice(notice).code, 1800);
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
  withoutSanitizerExitWait();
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
    ASSERT_TRUE(exitedWith(status, 0)) << server.err();
    EXPECT_LT(took.count(), 1000) << "took " << took.count() << " ms to stop";
    EXPECT_EQ(server.err().find("error"), std::string::npos) << server.err();
    for (SOCKET s : idle) {
      char notice[NET4HEADER_LEN];
      ASSERT_EQ(echotest::recvAll(s, notice, sizeof notice, 5), 1);
      EXPECT_EQ(q4net::readNotice(notice).code, 1800);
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

  // The five lines, then one line per client: id, address, seconds
  // connected, messages served.
  const std::string clientA = "Client 1 : 127.0.0.1:" + std::to_string(localPort(a));
  const std::string clientB = "Client 2 : 127.0.0.1:" + std::to_string(localPort(b));
  const std::regex status(
      "Server Name : STATUS1\n"
      "Clients Connected : 2\n"
      "Protocol : TCP/IP\n"
      "Memory : [0-9]+ KB\n"
      "System Resources : [0-9]+%\n" +
      clientA + ", [0-9]+ s connected, [12] messages\n" + clientB +
      ", [0-9]+ s connected, 1 messages\n");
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
  // Nothing else came with the lines but the event log's time-stamped lines
  // (the start, the two clients).
  EXPECT_EQ(std::regex_replace(std::regex_replace(server.err(), status, ""), logLine, ""), "")
      << server.err();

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
  ASSERT_TRUE(exitedWith(exit, 0)) << server.err();
  closesocket(a);
  closesocket(b);
}

// Lines of err that match re.
long countMatches(const std::string& err, const std::regex& re) {
  return std::distance(std::sregex_iterator(err.begin(), err.end(), re), std::sregex_iterator());
}

long countLines(const std::string& err) {
  return std::count(err.begin(), err.end(), '\n');
}

// Clients that connect and reset at once, from a few threads, until the
// storm object goes: each makes a connect and a reset for the server, and
// many find the peer's address gone when the server asks for it.
class Storm {
  // True when s's connect completes within 100 ms.
  static bool writableSoon(SOCKET s) {
    fd_set w;
    FD_ZERO(&w);
    FD_SET(s, &w);
    timeval limit = {0, 100000};
    if (select(0, nullptr, &w, nullptr, &limit) != 1) return false;
    int32_t error = 0;
    int length = sizeof error;
    return getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 &&
           error == 0;
  }

 public:
  Storm(uint16_t port, int threads) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, port] {
        while (going_.load()) {
          // Without waiting long for the connect: a client faster than
          // the server fills its accept queue, and a connect then waits a
          // second for the system to try again.
          SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
          u_long on = 1;
          ioctlsocket(s, FIONBIO, &on);
          sockaddr_in a;
          memset(&a, 0, sizeof a);
          a.sin_family = AF_INET;
          a.sin_port = htons(port);
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || writableSoon(s)) {
            made_.fetch_add(1);
          }
          echotest::resetClose(s);
        }
      });
    }
  }
  ~Storm() {
    going_.store(false);
    for (std::thread& t : threads_) t.join();
  }
  int made() const { return made_.load(); }

 private:
  std::atomic<bool> going_{true};
  std::atomic<int> made_{0};
  std::vector<std::thread> threads_;
};

// A storm of connect and reset makes a few lines a second at most: each kind
// of line shows at most once a second after a short burst, and the lines
// left out are counted in one line.
TEST_F(Q4serverTest, StormOfConnectAndResetMakesAFewLinesASecond) {
  fixture::writeFile(dir_.file("storm.dbf"), config("STORM", "0"));
  Q4server server(dir_.path(), {"storm.dbf"});
  ASSERT_TRUE(server.started());
  uint16_t port = server.port();
  ASSERT_NE(port, 0) << server.err();
  // Clients come as fast as the server takes them (a loaded machine takes
  // fewer), until there are a few hundred.
  int made = 0;
  Clock::time_point begin = Clock::now();
  double seconds = 0;
  {
    Storm storm(port, 1);
    server.readUntil([&] { return storm.made() >= 300 || Clock::now() - begin > 8s; }, 10s);
    made = storm.made();
    seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  }
  // The counts of the last second come a second later.
  server.readUntil([] { return false; }, 1500ms);
  ASSERT_GE(made, 100) << "the storm was no storm";
  // About six kinds of line (connect, reset, the transport's report, their
  // counts), two a second each, and bursts of five: far fewer than one a
  // client.
  EXPECT_LE(countLines(server.err()), 25 + 8 * (seconds + 1.5))
      << made << " clients in " << seconds << " s\n"
      << server.err();
  EXPECT_GE(countMatches(server.err(), std::regex("[0-9]+ more lines like \"[^\"]+\" left out")), 1)
      << server.err();
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  int status = server.waitExit(15s);
  ASSERT_TRUE(exitedWith(status, 0)) << server.err();
}

// Standard error a full pipe that nobody reads: a client that talks keeps its
// round trips, new clients are served, and SIGTERM still ends the server.
// (The stop's own time is the receive's: bounded generously here.)
TEST_F(Q4serverTest, FullStandardErrorHoldsNeitherClientsNorTheStop) {
  std::unique_ptr<Q4server> stuck = startStuck();
  Q4server& server = *stuck;
  ASSERT_TRUE(server.started());
  uint16_t port = server.port();
  ASSERT_NE(port, 0);
  SOCKET watcher = echotest::connectTo(port);
  ASSERT_NE(watcher, INVALID_SOCKET);
  int trips = 0;
  {
    Storm storm(port, 1);  // lines, and lines
    Clock::time_point end = Clock::now() + 2s;
    while (Clock::now() < end) {
      std::vector<char> m = echotest::nativeMessage(trips % 100, trips);
      ASSERT_TRUE(echotest::sendAll(watcher, m.data(), m.size()));
      std::vector<char> back(m.size());
      ASSERT_EQ(echotest::recvAll(watcher, back.data(), back.size(), 2), 1)
          << "no echo within 2 s after " << trips << " round trips";
      ASSERT_EQ(back, m);
      ++trips;
    }
    EXPECT_GT(storm.made(), 100);
  }
  EXPECT_GT(trips, 100);
  SOCKET late = echotest::connectTo(port);
  ASSERT_NE(late, INVALID_SOCKET);
  EXPECT_TRUE(echotest::echoes(late, echotest::nativeMessage(10, 7)));
  // Status reports are not rate-limited: enough of them fill the writer's
  // buffer, and the GUI thread that makes them must not wait either.
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(kill(server.pid(), SIGUSR1), 0);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(echotest::echoes(late, echotest::nativeMessage(10, 8)));
  // Once standard error takes lines again, the lines it missed are counted.
  server.unstick();
  EXPECT_TRUE(server.readUntil(
      [&] {
        return server.err().find(" log lines left out: standard error did not take them in time") !=
               std::string::npos;
      },
      5s))
      << server.err().substr(server.err().find_first_not_of('x'));
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  int status = server.waitExit(15s);
  ASSERT_TRUE(exitedWith(status, 0)) << server.err();
  closesocket(watcher);
  closesocket(late);
}

// SIGTERM while standard error is still a full pipe that nobody reads: the
// server ends within a second with status 0; the lines it could not write
// are lost, not waited for.
TEST_F(Q4serverTest, StopWithAStuckStandardErrorTakesUnderASecond) {
  withoutSanitizerExitWait();
  std::unique_ptr<Q4server> stuck = startStuck();
  Q4server& server = *stuck;
  ASSERT_TRUE(server.started());
  uint16_t port = server.port();
  ASSERT_NE(port, 0);
  SOCKET idle = echotest::connectTo(port);
  ASSERT_NE(idle, INVALID_SOCKET);
  ASSERT_TRUE(echotest::echoes(idle, echotest::nativeMessage(10, 1)));
  {
    Storm storm(port, 1);  // lines the writer cannot write
    std::this_thread::sleep_for(500ms);
  }
  std::this_thread::sleep_for(300ms);  // the receive deep in its wait
  Clock::time_point sent = Clock::now();
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  int status = server.waitExit(10s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
  ASSERT_TRUE(exitedWith(status, 0)) << server.err();
  EXPECT_LT(took.count(), 1000) << "took " << took.count() << " ms to stop";
  closesocket(idle);
}

// Each start failure says in words what happened and to what, beside the
// codes: the port, the file and the reason.
TEST_F(Q4serverTest, StartFailuresNameTheirCause) {
  Occupied taken;
  ASSERT_NE(taken.port, 0);
  const std::string p = std::to_string(taken.port);
  fixture::writeFile(dir_.file("taken.dbf"), config("TAKEN", p));
  fixture::writeFile(dir_.file("low.dbf"), config("LOW", "80"));
  fixture::writeFile(dir_.file("secret.dbf"), config("SECRET", "0"));
  ASSERT_EQ(chmod(dir_.file("secret.dbf").c_str(), 0600), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  // Another user, where root can run the server as one; where that user
  // cannot reach the build folder, root without its rights over file modes
  // and low ports, the file then owned by another user.
  const passwd* nobody = getpwnam("nobody");
  bool root = geteuid() == 0;
  bool asNobody = root && nobody != nullptr && userCanRun(nobody->pw_uid, Q4SERVER_PATH);
  bool withoutRights = root && !asNobody;
  if (withoutRights) {
    ASSERT_EQ(chown(dir_.file("secret.dbf").c_str(), nobody ? nobody->pw_uid : 65534,
                    nobody ? nobody->pw_gid : 65534),
              0);
  }
  bool canChangeUser = asNobody || withoutRights;
  // A file that cannot be read can never work (status 78, EX_CONFIG); a
  // port may be free or allowed another time (status 1).
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool asNobody;
    std::string words;
    int status;
  };
  const Case cases[] = {
      {"port in use",
       {"taken.dbf"},
       false,
       "error -1320 (socket call failed) detail 80292: port " + p +
           " is already in use (address already in use, WSAEADDRINUSE)",
       1},
      {"missing file",
       {"missing.dbf"},
       false,
       "cannot open the configuration file missing.dbf: no such file or directory",
       78},
      {"a file only its owner may read",
       {"secret.dbf"},
       true,
       "cannot open the configuration file secret.dbf: permission denied",
       78},
      {"a privileged port",
       {"low.dbf"},
       true,
       "port 80 may not be used: it needs rights this user lacks, or is in use by another "
       "program, or reserved (permission denied, WSAEACCES)",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.asNobody && !canChangeUser) {
      // Only root can run the server as another user.
      continue;
    }
    RunAs run;
    if (c.asNobody && asNobody) run.user = nobody->pw_uid;
    run.withoutRootRights = c.asNobody && withoutRights;
    Q4server server(dir_.path(), c.args, run);
    ASSERT_TRUE(server.started());
    int status = server.waitExit(5s);
    ASSERT_TRUE(exitedWith(status, c.status)) << server.err();
    EXPECT_NE(server.err().find(c.words), std::string::npos) << server.err();
    std::string cause = c.status == 78 ? "the configuration cannot work" : "the server failed";
    EXPECT_NE(server.err().find("q4server: stopped: " + cause +
                                ", 0 clients dropped, exit status " + std::to_string(c.status)),
              std::string::npos)
        << server.err();
  }
  if (!canChangeUser) GTEST_SKIP() << "not root: the cases as another user did not run";
}

// With every place taken the next client is turned away, and the report says
// whom and why.
TEST_F(Q4serverTest, ClientOverCapacityIsRefusedWithItsAddressAndTheReason) {
  fixture::writeFile(dir_.file("full.dbf"), config("FULL", "0"));
  Q4server server(dir_.path(), {"full.dbf"});
  ASSERT_TRUE(server.started());
  uint16_t port = server.port();
  ASSERT_NE(port, 0) << server.err();
  std::vector<SOCKET> clients;
  for (int i = 0; i < 63; ++i) {
    SOCKET c = echotest::connectTo(port);
    ASSERT_NE(c, INVALID_SOCKET);
    ASSERT_TRUE(echotest::echoes(c, echotest::nativeMessage(0, i)));
    clients.push_back(c);
  }
  SOCKET extra = echotest::connectTo(port);
  ASSERT_NE(extra, INVALID_SOCKET);
  const std::string words =
      "no place for 127.0.0.1:" + std::to_string(localPort(extra)) + ": all 63 places are taken";
  EXPECT_TRUE(server.readUntil([&] { return server.err().find(words) != std::string::npos; }, 5s))
      << server.err();
  char byte;
  EXPECT_LE(echotest::recvAll(extra, &byte, 1, 5), 0);  // closed on it
  closesocket(extra);
  for (SOCKET c : clients) closesocket(c);
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  EXPECT_NE(server.waitExit(15s), -1);
}

// The event log, read while clients connect, close, reset and go idle: one
// time-stamped line for each, with the client's address and port and the
// cause; the start and the stop.
TEST_F(Q4serverTest, EventLogNamesEachClientAndWhyItWent) {
  fixture::writeFile(dir_.file("events.dbf"), configWith("EVENTS", "1", "T"));
  Q4server server(dir_.path(), {"events.dbf"});
  ASSERT_TRUE(server.started());
  uint16_t port = server.port();
  ASSERT_NE(port, 0) << server.err();
  auto shows = [&](const std::string& text, std::chrono::milliseconds limit = 5s) {
    return server.readUntil([&] { return server.err().find(text) != std::string::npos; }, limit);
  };
  EXPECT_TRUE(shows("q4dll: started: server EVENTS, configuration file events.dbf, port " +
                    std::to_string(port) + " (picked by the system), process " +
                    std::to_string(server.pid())))
      << server.err();

  struct Case {
    const char* what;
    int messages;
    void (*leave)(SOCKET);  // null: stays silent until TIMEOUT
    const char* cause;
  };
  const Case cases[] = {
      {"closes", 2, [](SOCKET s) { closesocket(s); }, "the client closed the connection"},
      {"resets", 1, echotest::resetClose, "the connection was reset"},
      {"goes idle", 0, nullptr, "idle for longer than TIMEOUT (1 s)"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SOCKET s = echotest::connectTo(port);
    ASSERT_NE(s, INVALID_SOCKET);
    const std::string who =
        "client " + std::to_string(++number) + " (127.0.0.1:" + std::to_string(localPort(s)) + ")";
    EXPECT_TRUE(shows("q4dll: client " + std::to_string(number) +
                      " connected from 127.0.0.1:" + std::to_string(localPort(s))))
        << server.err();
    for (int i = 0; i < c.messages; ++i) {
      ASSERT_TRUE(echotest::echoes(s, echotest::nativeMessage(10, i)));
    }
    if (c.leave) c.leave(s);
    // An idle client goes when the receive next looks, which an idle server
    // may put off for its whole wait: bounded generously.
    EXPECT_TRUE(shows("q4dll: " + who + " disconnected: " + c.cause + "; ", 15s)) << server.err();
    EXPECT_TRUE(shows(" s connected, " + std::to_string(c.messages) + " messages\n"))
        << server.err();
    if (!c.leave) closesocket(s);
  }
  // One stays to the end.
  SOCKET last = echotest::connectTo(port);
  ASSERT_NE(last, INVALID_SOCKET);
  ASSERT_TRUE(echotest::echoes(last, echotest::nativeMessage(1, 1)));
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  int status = server.waitExit(15s);
  ASSERT_NE(status, -1);
  EXPECT_NE(server.err().find("disconnected: the server stopped"), std::string::npos)
      << server.err();
  EXPECT_NE(server.err().find("q4server: stopped: SIGTERM came, 1 client dropped, exit status 0"),
            std::string::npos)
      << server.err();
  // Every line of the log is one time-stamped line.
  EXPECT_EQ(std::regex_replace(server.err(), logLine, ""), "") << server.err();
  closesocket(last);
}

// A client that stops in the middle of a message goes after its stall
// budget, and the log says so.
TEST_F(Q4serverTest, EventLogNamesAClientStalledMidMessage) {
  fixture::writeFile(dir_.file("stall.dbf"), configWith("STALL", "", "T"));
  Q4server server(dir_.path(), {"stall.dbf"});
  ASSERT_TRUE(server.started());
  uint16_t port = server.port();
  ASSERT_NE(port, 0) << server.err();
  SOCKET s = echotest::connectTo(port);
  ASSERT_NE(s, INVALID_SOCKET);
  std::vector<char> m = echotest::nativeMessage(100, 1);
  ASSERT_TRUE(echotest::sendAll(s, m.data(), 20));  // 20 of 144 bytes, then nothing
  const std::string line = "q4dll: client 1 (127.0.0.1:" + std::to_string(localPort(s)) +
                           ") disconnected: stalled in the middle of a message; ";
  EXPECT_TRUE(server.readUntil([&] { return server.err().find(line) != std::string::npos; }, 20s))
      << server.err();
  closesocket(s);
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  EXPECT_NE(server.waitExit(15s), -1);
}

// LOGGING F leaves the clients out, not the start and the stop; with
// JOURNAL_STREAM naming standard error each line has its priority and no
// time stamp (the journal stamps it).
TEST_F(Q4serverTest, LoggingOffAndTheJournalsPriorities) {
  fixture::writeFile(dir_.file("quiet.dbf"), configWith("QUIET", "", "F"));
  RunAs run;
  run.journal = true;
  Q4server server(dir_.path(), {"quiet.dbf"}, run);
  ASSERT_TRUE(server.started());
  uint16_t port = server.port();
  ASSERT_NE(port, 0) << server.err();
  SOCKET a = echotest::connectTo(port);
  ASSERT_NE(a, INVALID_SOCKET);
  ASSERT_TRUE(echotest::echoes(a, echotest::nativeMessage(3, 3)));
  closesocket(a);
  SOCKET b = echotest::connectTo(port);
  ASSERT_NE(b, INVALID_SOCKET);
  ASSERT_TRUE(echotest::echoes(b, echotest::nativeMessage(3, 3)));
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  int status = server.waitExit(15s);
  ASSERT_NE(status, -1);
  EXPECT_EQ(server.err(),
            "<5>q4dll: started: server QUIET, configuration file quiet.dbf, port " +
                std::to_string(port) + " (picked by the system), process " +
                std::to_string(server.pid()) +
                "; clients are not logged (LOGGING F)\n"
                "<5>q4server: stopped: SIGTERM came, 1 client dropped, exit status 0\n");
  closesocket(b);
}

}  // namespace
