// The q4server program itself, run as a separate process on a real
// configuration file with the real echo engine and transport: start-up
// failures end it at once with its report and a non-zero status, SIGINT and
// SIGTERM end it with status 0 while it serves, and SIGUSR1 writes the
// status dialog's lines to standard error. Every wait is bounded; a server
// that outlives its test is killed.
#include <gtest/gtest.h>

#include <errno.h>
#include <dlfcn.h>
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

// n clients of the server on port, each after one round trip of `body`
// bytes (accepted, and logged as connected); fewer after a failure, which
// fails the test.
std::vector<SOCKET> talkingClients(uint16_t port, int n, size_t body = 10) {
  std::vector<SOCKET> clients;
  for (int i = 0; i < n; ++i) {
    SOCKET c = echotest::connectTo(port);
    if (c == INVALID_SOCKET) {
      ADD_FAILURE() << "client " << i << " cannot connect";
      break;
    }
    clients.push_back(c);
    if (!echotest::echoes(c, echotest::nativeMessage(body, i))) {
      ADD_FAILURE() << "client " << i << " gets no echo";
      break;
    }
  }
  return clients;
}

// Each of clients gets its disconnect notice (the server stops); closes them.
void expectNotices(const std::vector<SOCKET>& clients) {
  for (SOCKET s : clients) {
    char notice[NET4HEADER_LEN];
    EXPECT_EQ(echotest::recvAll(s, notice, sizeof notice, 5), 1);
    EXPECT_EQ(q4net::readNotice(notice).code, 1800);
    closesocket(s);
  }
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
      {"port in use", {"taken.dbf"}, "is already in use"},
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
    EXPECT_NE(server.err().find("q4dll: the server did not start (error -2100, detail 70000)"),
              std::string::npos)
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
    std::vector<SOCKET> idle = talkingClients(port, c.clients);
    ASSERT_EQ(idle.size(), static_cast<size_t>(c.clients));
    // Long enough for the receive to be deep in its wait.
    std::this_thread::sleep_for(300ms);
    Clock::time_point sent = Clock::now();
    ASSERT_EQ(kill(server.pid(), c.signal), 0);
    int status = server.waitExit(15s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    ASSERT_TRUE(exitedWith(status, 0)) << server.err();
    EXPECT_LT(took.count(), 1000) << "took " << took.count() << " ms to stop";
    EXPECT_EQ(server.err().find("error"), std::string::npos) << server.err();
    expectNotices(idle);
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

// Lines of err that hold `text`.
long countOf(const std::string& err, const std::string& text) {
  long n = 0;
  for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) n++;
  return n;
}

// The sum of the counts that lines of err matching re (a count in its first
// group) give.
long sumOf(const std::string& err, const std::regex& re) {
  long sum = 0;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), re); it != std::sregex_iterator();
       ++it) {
    sum += std::stol((*it)[1]);
  }
  return sum;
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

// A storm of connect and reset makes no line per client (it made two a
// client, then a count of the others once a second): each is a quiet
// connection, counted in one line at once and one a minute after, or at the
// stop.
TEST_F(Q4serverTest, StormOfConnectAndResetIsCountedInAFewLines) {
  fixture::writeFile(dir_.file("storm.dbf"), config("STORM", "0"));
  Q4server server(dir_.path(), {"storm.dbf"});
  ASSERT_TRUE(server.started());
  uint16_t port = server.port();
  ASSERT_NE(port, 0) << server.err();
  // Clients come as fast as the server takes them (a loaded machine takes
  // fewer), until there are a few hundred.
  int made = 0;
  Clock::time_point begin = Clock::now();
  {
    Storm storm(port, 1);
    server.readUntil([&] { return storm.made() >= 300 || Clock::now() - begin > 8s; }, 10s);
    made = storm.made();
  }
  server.readUntil([] { return false; }, 1500ms);
  ASSERT_GE(made, 100) << "the storm was no storm";
  // The start, and the first count.
  EXPECT_LE(countLines(server.err()), 2) << made << " clients\n" << server.err();
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  int status = server.waitExit(15s);
  ASSERT_TRUE(exitedWith(status, 0)) << server.err();
  const std::regex quiet("q4dll: ([0-9]+) quiet connections? [^\n]*\n");
  EXPECT_LE(countMatches(server.err(), quiet), 2) << server.err();
  // Each client the server took is counted (made counts those whose connect
  // the storm saw complete in time; the server may have taken a few more).
  EXPECT_GT(sumOf(server.err(), quiet), made / 2) << server.err();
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
       "q4dll: port " + p +
           " is already in use (address already in use, WSAEADDRINUSE) (error -1320, detail "
           "80292)",
       1},
      {"missing file",
       {"missing.dbf"},
       false,
       "q4dll: cannot open the configuration file missing.dbf: no such file or directory (error "
       "-60, detail 70200)",
       78},
      {"a file only its owner may read",
       {"secret.dbf"},
       true,
       "q4dll: cannot open the configuration file secret.dbf: permission denied (error -60, "
       "detail 70200)",
       78},
      {"a privileged port",
       {"low.dbf"},
       true,
       "q4dll: port 80 may not be used: it needs rights this user lacks, or is in use by another "
       "program, or reserved (permission denied, WSAEACCES) (error -1320, detail 80275)",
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
  std::vector<SOCKET> clients = talkingClients(port, 63, 0);
  ASSERT_EQ(clients.size(), 63u);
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
    for (int i = 0; i < c.messages; ++i) {
      ASSERT_TRUE(echotest::echoes(s, echotest::nativeMessage(10, i)));
    }
    // Its coming is logged once it has sent a message, or stayed a second.
    EXPECT_TRUE(shows("q4dll: client " + std::to_string(number) +
                      " connected from 127.0.0.1:" + std::to_string(localPort(s))))
        << server.err();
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
// budget, and the log says so. (The server on the tests' fast clock.)
TEST_F(Q4serverTest, EventLogNamesAClientStalledMidMessage) {
  fixture::writeFile(dir_.file("stall.dbf"), configWith("STALL", "", "T"));
  RunAs run;
  run.fastClock = true;
  Q4server server(dir_.path(), {"stall.dbf"}, run);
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

// Fault: an error line gave its codes first and its cause last ("q4dll:
// error -70 (error) detail 70200 \"cannot open ...\" ...: Reading File"), so
// that a status view cut to its width kept only codes; "Reading File" was the
// whole cause given for a 6-byte text file; the port's value had no
// separator; and a FIFO as the file held the start for ever (its reason was
// read by opening it). Each report now begins with the cause in words and
// ends with the codes, and a FIFO or a device is refused without being
// opened.
TEST_F(Q4serverTest, StartFailuresBeginWithTheCauseAndEndWithTheCodes) {
  fixture::writeFile(dir_.file("text.dbf"), "hello\n");
  ASSERT_EQ(mkfifo(dir_.file("fifo.dbf").c_str(), 0644), 0);
  fixture::writeFile(dir_.file("far.dbf"), config("FAR", "70000"));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* line;  // the whole report, after the stamp
  };
  const Case cases[] = {
      {"a text file",
       {"text.dbf"},
       "q4dll: cannot open the configuration file text.dbf: not a data file (it is 6 bytes long) "
       "(error -70, detail 70200)"},
      {"a FIFO",
       {"fifo.dbf", "0"},
       "q4dll: cannot open the configuration file fifo.dbf: not a regular file (a FIFO) (error "
       "-60, "
       "detail 70200)"},
      {"a device",
       {"/dev/null"},
       "q4dll: cannot open the configuration file /dev/null: not a regular file (a device) (error "
       "-60, detail 70200)"},
      {"a port past 65535",
       {"far.dbf"},
       "q4dll: the port is not a number from 0 to 65535: 70000 (error -930, detail 70200)"},
  };
  const std::regex report(" q4(dll|server): ([^\n]*)\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Q4server server(dir_.path(), c.args);
    ASSERT_TRUE(server.started());
    int status = server.waitExit(5s);
    ASSERT_NE(status, -1) << "still running; stderr: " << server.err();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_NE(server.err().find(std::string(" ") + c.line + "\n"), std::string::npos)
        << server.err();
    EXPECT_NE(server.err().find(" q4dll: the server did not start (error -2100, detail 70000)\n"),
              std::string::npos)
        << server.err();
    // Every report begins with words and ends with its codes.
    const std::regex wordsThenCodes("[a-z][^\n]* \\(error -?[0-9]+, detail [0-9]+\\)");
    for (auto it = std::sregex_iterator(server.err().begin(), server.err().end(), report);
         it != std::sregex_iterator(); ++it) {
      std::string text = (*it)[2];
      if (text.find("stopped:") == 0) continue;
      EXPECT_TRUE(std::regex_match(text, wordsThenCodes)) << text;
      EXPECT_EQ(text.find("Reading File"), std::string::npos) << text;
    }
  }
}

// Fault: during a storm of clients that connect and reset, a client that
// had gone before it was accepted was logged as a failure of the server at
// error priority, once a second. It is a client event now, and a storm makes
// no error lines at all.
TEST_F(Q4serverTest, ClientsThatLeaveAtOnceAreClientEventsNotErrors) {
  fixture::writeFile(dir_.file("storm.dbf"), config("STORM", "0"));
  RunAs run;
  run.journal = true;
  Q4server server(dir_.path(), {"storm.dbf"}, run);
  ASSERT_TRUE(server.started());
  uint16_t port = server.port();
  ASSERT_NE(port, 0) << server.err();
  Clock::time_point begin = Clock::now();
  {
    Storm storm(port, 4);
    server.readUntil([&] { return Clock::now() - begin > 3s; }, 4s);
    EXPECT_GT(storm.made(), 100);
  }
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  ASSERT_TRUE(exitedWith(server.waitExit(15s), 0)) << server.err();
  EXPECT_EQ(countOf(server.err(), "<3>"), 0) << server.err();
  EXPECT_EQ(countOf(server.err(), "<4>"), 0) << server.err();
}

// A configuration file with LOGGING T and no TIMEOUT.
std::string loggingConfig(const std::string& id) {
  return configWith(id, "", "T");
}

// Fault: every health check of a balancer made two lines (connected, then
// disconnected: reset), and the rate limit added a line "1 more lines like
// ... left out" about once a second. A connection that closes within a
// second without a message is now only counted, in one line that also says
// how many addresses they came from; real clients keep both their lines,
// one that stays silent for a second too.
TEST_F(Q4serverTest, HealthChecksAreCountedNotLoggedOneByOne) {
  fixture::writeFile(dir_.file("checks.dbf"), loggingConfig("CHECKS"));
  Q4server server(dir_.path(), {"checks.dbf"});
  ASSERT_TRUE(server.started());
  uint16_t port = server.port();
  ASSERT_NE(port, 0) << server.err();
  constexpr int kChecks = 30;
  for (int i = 0; i < kChecks; ++i) {
    SOCKET check = echotest::connectTo(port);
    ASSERT_NE(check, INVALID_SOCKET);
    if (i % 2 == 0) {
      echotest::resetClose(check);  // as a balancer's check closes
    } else {
      closesocket(check);
    }
    std::this_thread::sleep_for(20ms);
  }
  SOCKET real = echotest::connectTo(port);
  ASSERT_NE(real, INVALID_SOCKET);
  ASSERT_TRUE(echotest::echoes(real, echotest::nativeMessage(10, 1)));
  SOCKET silent = echotest::connectTo(port);
  ASSERT_NE(silent, INVALID_SOCKET);
  EXPECT_TRUE(server.readUntil(
      [&] { return countOf(server.err(), " connected from 127.0.0.1:") == 2; }, 5s))
      << server.err();
  closesocket(real);
  closesocket(silent);
  EXPECT_TRUE(server.readUntil(
      [&] { return countOf(server.err(), " disconnected: the client closed") == 2; }, 5s))
      << server.err();
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  ASSERT_TRUE(exitedWith(server.waitExit(15s), 0)) << server.err();
  const std::string& err = server.err();
  EXPECT_EQ(countOf(err, " connected from "), 2) << err;
  EXPECT_EQ(countOf(err, " disconnected: "), 2) << err;
  EXPECT_EQ(countOf(err, "left out"), 0) << err;
  const std::regex quiet(
      "q4dll: ([0-9]+) quiet connections? \\(closed within 1 s without a message\\) from (1 "
      "address|no address known) in [0-9]+ s\n");
  EXPECT_EQ(sumOf(err, quiet), kChecks) << err;
  EXPECT_LE(countMatches(err, quiet), 2) << err;  // the first at once, the rest a minute on
  EXPECT_LE(countLines(err), 8) << err;
}

// Fault: the rate limit wrote "1 more lines like ... left out" for every
// line over its limit, a line of its own for each line it saved. A few lines
// left out now ride on the next line of their kind.
TEST_F(Q4serverTest, AFewLinesLeftOutRideOnTheNextLine) {
  fixture::writeFile(dir_.file("few.dbf"), loggingConfig("FEW"));
  Q4server server(dir_.path(), {"few.dbf"});
  ASSERT_TRUE(server.started());
  uint16_t port = server.port();
  ASSERT_NE(port, 0) << server.err();
  // Seven clients at once: five lines, then one a second; the others wait.
  std::vector<SOCKET> clients = talkingClients(port, 7, 1);
  ASSERT_EQ(clients.size(), 7u);
  // Longer than the second after which a count would be written.
  server.readUntil([] { return false; }, 1800ms);
  EXPECT_EQ(countOf(server.err(), "left out"), 0) << server.err();
  SOCKET late = echotest::connectTo(port);
  ASSERT_NE(late, INVALID_SOCKET);
  ASSERT_TRUE(echotest::echoes(late, echotest::nativeMessage(1, 8)));
  EXPECT_TRUE(server.readUntil(
      [&] {
        return std::regex_search(server.err(),
                                 std::regex("q4dll: client 8 connected from 127.0.0.1:[0-9]+; "
                                            "[12] more like it left out before\n"));
      },
      5s))
      << server.err();
  EXPECT_EQ(countOf(server.err(), "more lines like"), 0) << server.err();
  for (SOCKET c : clients) closesocket(c);
  closesocket(late);
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  EXPECT_NE(server.waitExit(15s), -1);
}

// Fault: with every place taken, refused clients were dropped by the
// transport's own once-a-second gate before the log's limit could count
// them: 47,834 refusals gave 2 lines and one count of 1. Every refusal is
// now counted, and the lines and counts add up to the clients refused.
TEST_F(Q4serverTest, RefusedClientsAllAddUpInTheLog) {
  fixture::writeFile(dir_.file("full.dbf"), config("FULL", "0"));
  Q4server server(dir_.path(), {"full.dbf"});
  ASSERT_TRUE(server.started());
  uint16_t port = server.port();
  ASSERT_NE(port, 0) << server.err();
  std::vector<SOCKET> clients = talkingClients(port, 63, 0);
  ASSERT_EQ(clients.size(), 63u);
  constexpr int kRefused = 40;
  for (int i = 0; i < kRefused; ++i) {
    SOCKET extra = echotest::connectTo(port);
    if (extra == INVALID_SOCKET) {
      // Refused so soon that the connect itself saw the reset.
      ASSERT_EQ(WSAGetLastError(), WSAECONNRESET) << i;
      continue;
    }
    char byte;
    ASSERT_LE(echotest::recvAll(extra, &byte, 1, 5), 0) << "not refused";
    closesocket(extra);
  }
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  ASSERT_NE(server.waitExit(15s), -1);
  const std::string& err = server.err();
  long shown = countOf(err,
                       "all 63 places are taken, the most a server serves at once (error "
                       "-1320, detail 80305)");
  long counted =
      sumOf(err, std::regex("([0-9]+) more lines like \"no place for a client\" left out")) +
      sumOf(err, std::regex("all 63 places[^\n]*; ([0-9]+) more like it left out before"));
  EXPECT_EQ(shown + counted, kRefused) << err;
  for (SOCKET c : clients) closesocket(c);
}

// Fault: the status block's "Clients Connected : K" and its client lines were
// read at two moments, and under churn they disagreed in about one block in
// three. They are read at one moment now.
TEST_F(Q4serverTest, StatusCountAndClientLinesAgreeUnderChurn) {
  fixture::writeFile(dir_.file("churn.dbf"), config("CHURN", "0"));
  Q4server server(dir_.path(), {"churn.dbf"});
  ASSERT_TRUE(server.started());
  uint16_t port = server.port();
  ASSERT_NE(port, 0) << server.err();
  std::atomic<bool> going{true};
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; ++t) {
    churn.emplace_back([&, t] {
      for (uint32_t i = 0; going.load(); ++i) {
        SOCKET c = echotest::connectTo(port);
        if (c == INVALID_SOCKET) continue;
        echotest::echoes(c, echotest::nativeMessage(1, i + t));
        closesocket(c);
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(kill(server.pid(), SIGUSR1), 0);
    server.readUntil([] { return false; }, 5ms);
  }
  going.store(false);
  for (std::thread& t : churn) t.join();
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  ASSERT_NE(server.waitExit(15s), -1);
  const std::string& err = server.err();
  const std::regex block(
      "Clients Connected : ([0-9]+)\nProtocol[^\n]*\nMemory[^\n]*\nSystem "
      "Resources[^\n]*\n((Client [0-9]+ : [^\n]*\n)*)");
  int blocks = 0, differ = 0;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), block); it != std::sregex_iterator();
       ++it) {
    blocks++;
    std::string lines = (*it)[2];
    if (std::stol((*it)[1]) != std::count(lines.begin(), lines.end(), '\n')) differ++;
  }
  EXPECT_GT(blocks, 20);
  EXPECT_EQ(differ, 0) << differ << " of " << blocks << " blocks";
}

// Fault: one status report was queued per SIGUSR1, without limit: a shell
// loop of signals made hundreds of thousands of blocks, and the SIGTERM after
// it waited behind them for seconds. Requests that come while one is pending
// are one request now.
TEST_F(Q4serverTest, AStormOfStatusRequestsHoldsNeitherTheLogNorTheStop) {
  withoutSanitizerExitWait();
  fixture::writeFile(dir_.file("ask.dbf"), config("ASK", "0"));
  Q4server server(dir_.path(), {"ask.dbf"});
  ASSERT_TRUE(server.started());
  ASSERT_NE(server.port(), 0) << server.err();
  constexpr int kRequests = 20000;
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(kill(server.pid(), SIGUSR1), 0);
  Clock::time_point sent = Clock::now();
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  int status = server.waitExit(30s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
  ASSERT_TRUE(exitedWith(status, 0)) << server.err().substr(0, 2000);
  EXPECT_LT(took.count(), 1000) << "took " << took.count() << " ms to stop";
  long blocks = countOf(server.err(), "Server Name : ASK\n");
  EXPECT_GE(blocks, 1);
  EXPECT_LT(blocks, kRequests / 10);
  EXPECT_NE(server.err().find("q4server: stopped: SIGTERM came, 0 clients dropped, exit status 0"),
            std::string::npos);
}

// Fault: a second SIGINT or SIGTERM soon after the first killed q4server by
// the signal (the main window's end put the default actions back while the
// worker was still stopping): no notices, no stop line. SIGHUP's stop was
// logged as "the main window was closed". Now a second signal changes
// nothing, and the stop line names the first.
TEST_F(Q4serverTest, ASecondSignalDuringAStopChangesNothing) {
  fixture::writeFile(dir_.file("twice.dbf"), config("TWICE", "0"));
  withoutSanitizerExitWait();
  struct Case {
    int first, second;
    std::chrono::milliseconds gap;
  };
  const Case cases[] = {{SIGINT, SIGINT, 0ms},    {SIGINT, SIGTERM, 20ms},
                        {SIGTERM, SIGINT, 100ms}, {SIGTERM, SIGTERM, 250ms},
                        {SIGHUP, SIGTERM, 50ms},  {SIGHUP, SIGHUP, 0ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.first)) + ", then " + strsignal(c.second) + " " +
                 std::to_string(c.gap.count()) + " ms later");
    Q4server server(dir_.path(), {"twice.dbf"});
    ASSERT_TRUE(server.started());
    uint16_t port = server.port();
    ASSERT_NE(port, 0) << server.err();
    std::vector<SOCKET> clients = talkingClients(port, 10, 5);
    ASSERT_EQ(clients.size(), 10u);
    ASSERT_EQ(kill(server.pid(), c.first), 0);
    std::this_thread::sleep_for(c.gap);
    kill(server.pid(), c.second);
    ASSERT_TRUE(exitedWith(server.waitExit(15s), 0)) << server.err();
    const char* name = c.first == SIGINT ? "SIGINT" : c.first == SIGTERM ? "SIGTERM" : "SIGHUP";
    EXPECT_NE(server.err().find(std::string("q4server: stopped: ") + name +
                                " came, 10 clients dropped, exit status 0"),
              std::string::npos)
        << server.err();
    expectNotices(clients);
  }
}

// Fault: a start that blocks held the stop for ever (the worker sat in the
// engine's start, the main thread waited for it without a limit; q4echo did
// not read its halt flag during the start). Here the engine's transport
// library is a FIFO, whose load waits for a writer as a file on a hung
// network mount would: the stop leaves the start behind, says so, and ends
// the program within a second.
TEST_F(Q4serverTest, AStartThatHangsIsLeftBehindByTheStop) {
  withoutSanitizerExitWait();
  Dl_info engine;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&echo4liveBlocks), &engine), 0);
  const std::string lib = dir_.file("lib");
  ASSERT_EQ(mkdir(lib.c_str(), 0755), 0);
  ASSERT_EQ(symlink(engine.dli_fname, (lib + "/libq4dll.so").c_str()), 0);
  ASSERT_EQ(mkfifo((lib + "/libq4sock.so").c_str(), 0644), 0);
  fixture::writeFile(dir_.file("hang.dbf"), config("HANG", "0"));
  struct Case {
    const char* program;
    int status;
    const char* line;
  };
  const Case cases[] = {
      {Q4SERVER_PATH, 0,
       "q4server: stopped: SIGTERM came during the engine's start, which did not return within "
       "500 ms and is left behind; exit status 0"},
      {Q4ECHO_PATH, 1,
       "q4echo: stopped during the engine's start, which did not return within 500 ms and is "
       "left behind; exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    RunAs run;
    run.program = c.program;
    run.environment = {"LD_LIBRARY_PATH=" + lib};
    Q4server server(dir_.path(), {"hang.dbf"}, run);
    ASSERT_TRUE(server.started());
    // Long enough to be deep in the start: it never says it listens.
    EXPECT_FALSE(server.readUntil([&] { return !server.out().empty(); }, 300ms));
    Clock::time_point sent = Clock::now();
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    int status = server.waitExit(10s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    ASSERT_TRUE(exitedWith(status, c.status)) << server.err();
    EXPECT_LT(took.count(), 1000) << "took " << took.count() << " ms to stop";
    EXPECT_NE(server.err().find(c.line), std::string::npos) << server.err();
  }
}

// Fault: q4echo died of SIGPIPE, silently, when its standard output had no
// reader (its first line, the port, killed it); q4server ignores SIGPIPE.
// Both now serve on and stop as usual.
TEST_F(Q4serverTest, NoReaderOnStandardOutputKillsNeitherProgram) {
  withoutSanitizerExitWait();
  fixture::writeFile(dir_.file("pipe.dbf"), config("PIPE", "0"));
  for (const char* program : {Q4SERVER_PATH, Q4ECHO_PATH}) {
    SCOPED_TRACE(program);
    RunAs run;
    run.program = program;
    run.outputReaderGone = true;
    Q4server server(dir_.path(), {"pipe.dbf"}, run);
    ASSERT_TRUE(server.started());
    const std::regex started(
        "q4dll: started: server PIPE, configuration file pipe.dbf, port "
        "([0-9]+)");
    std::smatch m;
    ASSERT_TRUE(server.readUntil([&] { return std::regex_search(server.err(), m, started); }, 10s))
        << server.err();
    uint16_t port = static_cast<uint16_t>(std::stoi(m[1]));
    SOCKET client = echotest::connectTo(port);
    ASSERT_NE(client, INVALID_SOCKET);
    EXPECT_TRUE(echotest::echoes(client, echotest::nativeMessage(20, 1)));
    closesocket(client);
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    EXPECT_TRUE(exitedWith(server.waitExit(10s), 0)) << server.err();
  }
}

}  // namespace
