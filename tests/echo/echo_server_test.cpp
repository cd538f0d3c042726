// The echo engine end to end: the real engine library loads the real
// transport library and serves real clients on 127.0.0.1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include "loopback/loopback.h"
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "engine/loop.h"
#include <q4/fault.h>
#include <q4/wsaerrors.h>

#include "tests/echo/harness.h"
#include "tests/support/piped_child.h"
#include "transport/wire.h"

namespace {

using echotest::connectTo;
using echotest::echoes;
using echotest::EchoRun;
using echotest::kIdleServerBlocks;
using echotest::nativeMessage;
using echotest::recvAll;
using echotest::sendAll;

class EchoServer : public ::testing::Test {
 protected:
  void SetUp() override {
    live0_ = echo4liveBlocks();
    run_ = std::make_unique<EchoRun>();
    ASSERT_NE(run_->port(), 0) << "the server did not start";
    ASSERT_TRUE(echotest::waitLiveBlocks(live0_ + kIdleServerBlocks));
  }
  void TearDown() override {
    run_->stop();
    EXPECT_EQ(echo4liveBlocks(), live0_) << "engine blocks leaked";
  }
  // Waits until every client that went has been released.
  void expectClientsReleased() {
    EXPECT_TRUE(echotest::waitLiveBlocks(live0_ + kIdleServerBlocks))
        << echo4liveBlocks() - live0_ << " blocks live";
  }
  // Connects a client and makes sure the server has accepted it before
  // going on: the accept queue is 5 deep, and clients that connect faster
  // than the server accepts wait for the SYN retransmission. The server
  // takes waiting clients before it serves traffic, so once an echo on an
  // accepted client (anchor) returns, the new client is accepted too.
  SOCKET join(SOCKET anchor) {
    SOCKET s = connectTo(run_->port());
    EXPECT_NE(s, INVALID_SOCKET);
    EXPECT_TRUE(echoes(anchor == INVALID_SOCKET ? s : anchor, nativeMessage(0, 0)));
    return s;
  }
  int32_t live0_ = 0;
  std::unique_ptr<EchoRun> run_;
};

TEST_F(EchoServer, NativeMessagesOfEverySizeComeBackByteForByte) {
  SOCKET s = connectTo(run_->port());
  ASSERT_NE(s, INVALID_SOCKET);
  uint32_t seed = 1;
  for (size_t body : {0u, 1u, 2u, 43u, 44u, 511u, 512u, 1000u, 4096u, 8105u, 8106u}) {
    EXPECT_TRUE(echoes(s, nativeMessage(body, seed++))) << "body " << body;
  }
  closesocket(s);
  expectClientsReleased();
}

TEST_F(EchoServer, BackToBackMessagesAreAnsweredOneByOneInOrder) {
  SOCKET s = connectTo(run_->port());
  ASSERT_NE(s, INVALID_SOCKET);
  std::vector<char> all;
  for (uint32_t i = 0; i < 5; i++) {
    std::vector<char> m = nativeMessage(i * 300, 100 + i);
    all.insert(all.end(), m.begin(), m.end());
  }
  EXPECT_TRUE(echoes(s, all));  // one send, five messages, five answers
  closesocket(s);
}

TEST_F(EchoServer, JavaClientGetsItsBytesBack) {
  struct Case {
    const char* name;
    bool markerAlone;  // the marker goes out on its own before the bytes
  };
  for (Case c : {Case{"marker with bytes", false}, Case{"marker alone first", true}}) {
    SOCKET s = connectTo(run_->port());
    ASSERT_NE(s, INVALID_SOCKET);
    std::vector<char> bytes(300);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 7 + 1);
    std::vector<char> first = {'\x54', '\xC4'};
    if (c.markerAlone) {
      ASSERT_TRUE(sendAll(s, first.data(), first.size()));
      first.clear();
    }
    first.insert(first.end(), bytes.begin(), bytes.end());
    ASSERT_TRUE(sendAll(s, first.data(), first.size())) << c.name;
    std::vector<char> back(bytes.size());
    ASSERT_EQ(recvAll(s, back.data(), back.size()), 1) << c.name;
    EXPECT_EQ(back, bytes) << c.name;
    EXPECT_TRUE(echoes(s, {'a', 'b', 'c'})) << c.name;
    closesocket(s);
  }
  expectClientsReleased();
}

TEST_F(EchoServer, ClientsAreServedSideBySide) {
  std::vector<SOCKET> clients;
  for (int i = 0; i < 8; i++) {
    clients.push_back(join(clients.empty() ? INVALID_SOCKET : clients[0]));
    ASSERT_NE(clients.back(), INVALID_SOCKET);
  }
  for (int round = 0; round < 20; round++) {
    for (size_t i = 0; i < clients.size(); i++) {
      ASSERT_TRUE(echoes(clients[i], nativeMessage(round * 10 + i, round * 100 + i)));
    }
  }
  for (SOCKET s : clients) closesocket(s);
  expectClientsReleased();
}

// A client's record is its own: clients that come after one that went (the
// connection of one that waited, accepted meanwhile, may take the place of
// the one that went) count only their own messages.
TEST_F(EchoServer, EachClientAfterOneThatWentCountsItsOwnMessages) {
  auto lineOf = [&](int number) {
    std::vector<char> lines(echo4clientLines(run_->server(), nullptr, 0) + 1);
    echo4clientLines(run_->server(), lines.data(), static_cast<uint32_t>(lines.size()));
    const std::string text(lines.data());
    size_t at = text.find("Client " + std::to_string(number) + " : ");
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  };
  auto accepted = [&](int number) {  // at most 2 s
    for (int i = 0; i < 2000 && lineOf(number).empty(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !lineOf(number).empty();
  };
  int number = 0;
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE(round);
    SOCKET gone = join(INVALID_SOCKET);  // one message: its record is the last found
    number++;
    closesocket(gone);
    expectClientsReleased();
    // Two clients accepted without a message between them, then the second
    // sends two.
    SOCKET first = connectTo(run_->port());
    ASSERT_TRUE(accepted(++number));
    SOCKET second = connectTo(run_->port());
    ASSERT_TRUE(accepted(++number));
    ASSERT_TRUE(echoes(second, nativeMessage(1, 1)));
    ASSERT_TRUE(echoes(second, nativeMessage(2, 2)));
    EXPECT_NE(lineOf(number - 1).find(", 0 messages"), std::string::npos) << lineOf(number - 1);
    EXPECT_NE(lineOf(number).find(", 2 messages"), std::string::npos) << lineOf(number);
    closesocket(first);
    closesocket(second);
    expectClientsReleased();
  }
}

// A message that cannot fit the receive buffer ends that client only: it gets
// the disconnect notice and its connection is closed; others go on.
TEST_F(EchoServer, MessageThatCannotFitDropsOnlyItsClient) {
  struct Case {
    const char* name;
    uint16_t len1, len2;
  };
  const Case cases[] = {{"total below the header", 20, 0},
                        {"total above the largest message", 8000, 151},
                        {"lengths that wrap around", 0xFFFF, 0xFFFF}};
  SOCKET good = connectTo(run_->port());
  ASSERT_NE(good, INVALID_SOCKET);
  ASSERT_TRUE(echoes(good, nativeMessage(10, 1)));
  for (const Case& c : cases) {
    SOCKET bad = connectTo(run_->port());
    ASSERT_NE(bad, INVALID_SOCKET);
    std::vector<char> m = nativeMessage(0, 2);
    q4net::put16(&m[NET4OFFSET_LEN1], c.len1);
    q4net::put16(&m[NET4OFFSET_LEN2], c.len2);
    ASSERT_TRUE(sendAll(bad, m.data(), m.size()));
    char notice[NET4HEADER_LEN];
    ASSERT_EQ(recvAll(bad, notice, sizeof notice), 1) << c.name << ": no disconnect notice";
    EXPECT_EQ(q4net::readNotice(notice).code, 1800) << c.name;
    char more;
    EXPECT_LE(recvAll(bad, &more, 1), 0) << c.name << ": the connection stayed open";
    closesocket(bad);
    EXPECT_TRUE(echoes(good, nativeMessage(100, 3))) << c.name;
  }
  closesocket(good);
  expectClientsReleased();
}

TEST_F(EchoServer, UrgentDataDoesNotStallTheOthers) {
  SOCKET good = connectTo(run_->port());
  SOCKET urgent = connectTo(run_->port());
  ASSERT_NE(good, INVALID_SOCKET);
  ASSERT_NE(urgent, INVALID_SOCKET);
  ASSERT_TRUE(echoes(urgent, nativeMessage(5, 1)));
  char flag = '!';
  ASSERT_EQ(send(urgent, &flag, 1, MSG_OOB), 1);
  for (int i = 0; i < 20; i++) ASSERT_TRUE(echoes(good, nativeMessage(50, 10 + i))) << i;
  closesocket(urgent);
  closesocket(good);
  expectClientsReleased();
}

// At shutdown every client gets its notice: a native client 44 bytes with
// code 1800 and its connection id, a Java client exactly 0x55 0x28.
TEST_F(EchoServer, ShutdownSendsEachClientItsDisconnectNotice) {
  SOCKET native = connectTo(run_->port());
  SOCKET java = connectTo(run_->port());
  SOCKET silent = connectTo(run_->port());
  ASSERT_NE(native, INVALID_SOCKET);
  ASSERT_NE(java, INVALID_SOCKET);
  ASSERT_NE(silent, INVALID_SOCKET);
  ASSERT_TRUE(echoes(native, nativeMessage(3, 1)));
  ASSERT_TRUE(sendAll(java, "\x54\xC4xyz", 5));
  char xyz[3];
  ASSERT_EQ(recvAll(java, xyz, 3), 1);
  // Wait until the silent client has been accepted: the others are then
  // served after it.
  SOCKET probe = connectTo(run_->port());
  ASSERT_TRUE(echoes(probe, nativeMessage(0, 9)));
  closesocket(probe);

  run_->stop();

  sockaddr_in local;
  int len = sizeof local;
  ASSERT_EQ(getsockname(native, reinterpret_cast<sockaddr*>(&local), &len), 0);
  uint16_t portField;
  uint32_t addressField;
  memcpy(&portField, &local.sin_port, 2);
  memcpy(&addressField, &local.sin_addr, 4);
  uint32_t id = static_cast<uint32_t>(portField) + addressField;

  for (SOCKET s : {native, silent}) {
    char bytes[NET4HEADER_LEN];
    ASSERT_EQ(recvAll(s, bytes, sizeof bytes), 1);
    q4net::Notice notice = q4net::readNotice(bytes);
    EXPECT_EQ(notice.code, 1800);
    EXPECT_EQ(notice.flag1, 1);
    EXPECT_EQ(notice.flag2, 1);
    EXPECT_EQ(notice.len1, 44);
    if (s == native) {
      EXPECT_EQ(notice.id, id);
    }
  }
  char notice[3];
  ASSERT_EQ(recvAll(java, notice, 2), 1);
  EXPECT_EQ(notice[0], '\x55');
  EXPECT_EQ(notice[1], '\x28');
  EXPECT_LE(recvAll(java, notice + 2, 1), 0) << "more than the two notice bytes";
  for (SOCKET s : {native, java, silent}) closesocket(s);
}

// The clients' lines cut to a short buffer: as many bytes as fit before
// the terminator, and nothing written past the buffer; the result is the
// length of all the lines whatever the buffer.
TEST_F(EchoServer, ClientLinesNeverWritePastTheBuffer) {
  SOCKET a = join(INVALID_SOCKET);
  SOCKET b = join(a);
  const uint32_t full = echo4clientLines(run_->server(), nullptr, 0);
  std::vector<char> whole(full + 1);
  ASSERT_EQ(echo4clientLines(run_->server(), whole.data(), full + 1), full);
  ASSERT_EQ(std::string(whole.data()).rfind("Client ", 0), 0u) << whole.data();
  ASSERT_GT(full, 40u);  // two lines
  for (uint32_t size : {0u, 1u, 2u, 10u, full, full + 1, full + 50}) {
    SCOPED_TRACE(size);
    std::vector<char> out(full + 100, 'Z');
    EXPECT_EQ(echo4clientLines(run_->server(), out.data(), size), full);
    size_t kept = size == 0 ? 0 : std::min<size_t>(size - 1, full);
    EXPECT_EQ(std::string(out.data(), kept), std::string(whole.data(), kept));
    if (size > 0) {
      EXPECT_EQ(out[kept], '\0');
    }
    size_t written = size == 0 ? 0 : kept + 1;
    EXPECT_EQ(std::string(out.begin() + static_cast<long>(written), out.end()),
              std::string(out.size() - written, 'Z'))
        << "bytes written past " << written;
  }
  closesocket(a);
  closesocket(b);
  expectClientsReleased();
}

// Arbitrary byte streams from clients never crash the server; it goes on
// serving a well-behaved client and releases every connection.
// A restart request ends the loop with status 9 and is cleared there: left
// set, it would end the loop of every server started after it at once.
TEST_F(EchoServer, RestartRequestEndsTheLoopAndIsCleared) {
  engine4restartRequest(1);
  bool cleared = false;
  // An idle server waits up to a second in each step for a client.
  for (int i = 0; i < 10000 && !cleared; ++i) {
    cleared = engine4restartRequest(-1) == 0;
    if (!cleared) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!cleared) engine4restartRequest(0);  // nothing left over for the next tests
  EXPECT_TRUE(cleared) << "the loop left the restart request set";
  EXPECT_EQ(run_->stop(), 9);
}

TEST_F(EchoServer, ArbitraryByteStreamsNeverBreakTheServer) {
  std::mt19937 random(20261222);
  SOCKET good = connectTo(run_->port());
  ASSERT_NE(good, INVALID_SOCKET);
  for (int round = 0; round < 300; round++) {
    SOCKET s = join(good);
    ASSERT_NE(s, INVALID_SOCKET);
    std::vector<char> bytes(random() % 9000);
    for (char& b : bytes) b = static_cast<char>(random());
    if (round % 3 == 0 && bytes.size() >= 16) {
      // A plausible header with random lengths, then random bytes.
      bytes[0] = 1;
      bytes[1] = 0;
    } else if (round % 5 == 1 && bytes.size() >= 2) {
      bytes[0] = '\x54';  // a Java client sending noise
      bytes[1] = '\xC4';
    }
    sendAll(s, bytes.data(), bytes.size());
    if (random() % 2) {
      echotest::resetClose(s);
    } else {
      closesocket(s);
    }
    if (round % 10 == 9) {
      ASSERT_TRUE(echoes(good, nativeMessage(round, round))) << round;
    }
  }
  ASSERT_TRUE(echoes(good, nativeMessage(8106, 77)));
  closesocket(good);
  expectClientsReleased();
}

// q4echo as a program: it prints the port it listens on, serves, and ends
// cleanly on SIGTERM with nothing of the engine left.
class Program : public testproc::PipedChild {
 public:
  explicit Program(const char* port) : Program(std::vector<std::string>{Q4ECHO_PATH, port}) {}
  explicit Program(const std::vector<std::string>& args) { spawn(args); }
  // The first line of standard output, without its newline ("" when none
  // comes within 10 s).
  std::string firstLine() {
    readUntil([&] { return out().find('\n', read_) != std::string::npos; },
              std::chrono::seconds(10));
    size_t end = out().find('\n', read_);
    if (end == std::string::npos) return "";
    std::string line = out().substr(read_, end - read_);
    read_ = end + 1;
    return line;
  }
  // Waits (at most `seconds`) for the exit status; -1 when still running.
  int wait(int seconds) {
    int status = waitExit(std::chrono::seconds(seconds));
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Everything the program wrote to standard output (after the first line, if
  // that was read), up to its end.
  std::string output() {
    waitExit(std::chrono::seconds(10));
    return out().substr(read_);
  }
  std::string errors() {
    waitExit(std::chrono::seconds(10));
    return err();
  }

 private:
  size_t read_ = 0;  // what firstLine() has taken of out()
};

// A context and a server object of the engine, not started yet.
struct EngineObjects {
  EngineContext* context = engine4contextInit(nullptr, nullptr, ENGINE4VERSION);
  EngineServer* server = engine4serverAlloc();
};

// A second engine4serverInit on a server that is listening is refused: it
// would load the transport again and listen anew, leaving the first
// listening socket open with nobody to serve its clients. The first one
// keeps listening and serving.
TEST(EchoServerInit, SecondInitOfALiveServerIsRefused) {
  int32_t live0 = echo4liveBlocks();
  auto [context, server] = EngineObjects();
  ASSERT_NE(context, nullptr);
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(engine4serverInit(server, context, "0"), 0);
  uint16_t port = echo4port(server);
  ASSERT_NE(port, 0);
  int32_t live1 = echo4liveBlocks();
  EXPECT_LT(engine4serverInit(server, context, "0"), 0);
  EXPECT_EQ(echo4port(server), port);
  EXPECT_EQ(echo4liveBlocks(), live1) << "the refused start kept something";

  std::thread loop(
      [server = server, context = context] { runServerLoop(server, context, nullptr); });
  SOCKET s = connectTo(port);
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_TRUE(echoes(s, nativeMessage(100, 7))) << "the first start no longer serves";
  closesocket(s);
  echo4halt(server);
  loopback::wake(port);
  loop.join();
  engine4serverInitUndo(server);
  engine4serverFree(server);
  engine4free(context);
  EXPECT_EQ(echo4liveBlocks(), live0);
}

// The engine's own socket calls are reported as the transport's are: the
// error folded into the detail and put into words, never a raw code read as
// "an unknown Windows Sockets error".
TEST(EchoServerInit, ItsOwnSocketFailuresAreReportedInWords) {
  struct Case {
    const char* point;
    int error;
    const char* words;
  } cases[] = {
      {"winsock.WSAStartup", WSASYSNOTREADY, "network subsystem is unavailable, WSASYSNOTREADY"},
      {"winsock.getsockname", WSAEOPNOTSUPP,
       "cannot listen on port 0 (operation not supported, WSAEOPNOTSUPP)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.point);
    int32_t live0 = echo4liveBlocks();
    auto [context, server] = EngineObjects();
    ASSERT_NE(context, nullptr);
    ASSERT_NE(server, nullptr);
    testing::internal::CaptureStderr();
    q4fault::arm(k.point, 1, k.error);
    EXPECT_EQ(engine4serverInit(server, context, "0"), -1320);
    EXPECT_TRUE(q4fault::fired());
    q4fault::disarm();
    engine4serverFree(server);  // writes the engine's lines out
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(std::to_string(q4wsa::detailOf(k.error))), std::string::npos) << log;
    EXPECT_NE(log.find(k.words), std::string::npos) << log;
    EXPECT_EQ(log.find("unknown Windows Sockets error"), std::string::npos) << log;
    engine4free(context);
    EXPECT_EQ(echo4liveBlocks(), live0);
  }
}

// A failed clean-up of Windows Sockets at the end (the transport's, whose
// free then keeps its object allocated, or the engine's own) is reported
// and leaves no engine block live.
TEST(EchoServerTeardown, AFailedCleanupLeavesNoBlockLive) {
  for (int nth : {1, 2}) {
    SCOPED_TRACE(nth == 1 ? "the transport's WSACleanup" : "the engine's WSACleanup");
    int32_t live0 = echo4liveBlocks();
    auto [context, server] = EngineObjects();
    ASSERT_NE(context, nullptr);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(engine4serverInit(server, context, "0"), 0);
    int32_t reports = echo4reportCount();
    q4fault::arm("winsock.WSACleanup", nth, WSAEINPROGRESS);
    engine4serverInitUndo(server);
    EXPECT_TRUE(q4fault::fired());
    q4fault::disarm();
    if (nth == 1) {
      EXPECT_EQ(echo4reportCount(), reports + 1) << "the failed free was not reported";
    }
    engine4serverFree(server);
    engine4free(context);
    EXPECT_EQ(echo4liveBlocks(), live0);
  }
}

// q4echo's stop wakes the loop with a connect to its own port. That connect
// is no client: the log names none, and a client that did come is the only
// one it names.
TEST(EchoProgram, AStopLogsNoClientThatNeverCame) {
  for (int clients : {0, 0, 0, 1}) {
    SCOPED_TRACE(clients);
    Program p("0");
    unsigned port = 0;
    ASSERT_EQ(sscanf(p.firstLine().c_str(), "listening on port %u", &port), 1);
    SOCKET s = INVALID_SOCKET;
    if (clients) {
      s = connectTo(static_cast<uint16_t>(port));
      ASSERT_NE(s, INVALID_SOCKET);
      EXPECT_TRUE(echoes(s, nativeMessage(10, 3)));
    }
    // The loop waits for a client to accept when nobody is connected.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(p.pid(), SIGINT);
    EXPECT_EQ(p.wait(10), 0);
    if (s != INVALID_SOCKET) closesocket(s);
    std::string errors = p.errors();
    size_t connects = 0;
    for (size_t at = errors.find("connected from"); at != std::string::npos;
         at = errors.find("connected from", at + 1)) {
      connects++;
    }
    EXPECT_EQ(connects, static_cast<size_t>(clients)) << errors;
    EXPECT_EQ(errors.find("client 2"), std::string::npos) << errors;
  }
}

TEST(EchoProgram, ListensServesAndStopsOnSigterm) {
  Program p("0");
  std::string line = p.firstLine();
  unsigned port = 0;
  ASSERT_EQ(sscanf(line.c_str(), "listening on port %u", &port), 1) << line;
  ASSERT_GT(port, 0u);
  SOCKET s = connectTo(static_cast<uint16_t>(port));
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_TRUE(echoes(s, nativeMessage(200, 5)));
  kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.wait(10), 0);
  char notice[NET4HEADER_LEN];
  EXPECT_EQ(recvAll(s, notice, sizeof notice), 1) << "no disconnect notice at the end";
  closesocket(s);
  EXPECT_NE(p.errors().find("0 engine blocks live"), std::string::npos);
}

TEST(EchoProgram, PortInUseIsReportedAndTheProgramFails) {
  SOCKET taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any;
  memset(&any, 0, sizeof any);
  any.sin_family = AF_INET;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  int len = sizeof any;
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&any), &len), 0);
  std::string port = std::to_string(ntohs(any.sin_port));

  Program p(port.c_str());
  EXPECT_EQ(p.firstLine(), "");
  EXPECT_EQ(p.wait(10), 1);
  std::string errors = p.errors();
  // WSAEADDRINUSE (10048) folds to 80292.
  EXPECT_NE(errors.find("error -1320"), std::string::npos) << errors;
  EXPECT_NE(errors.find("detail 80292"), std::string::npos) << errors;
  EXPECT_NE(errors.find("0 engine blocks live"), std::string::npos) << errors;
  closesocket(taken);
}

// q4ping, the load client, checks every echo and says so in its status.
TEST(Q4ping, CountsRoundTripsAgainstTheEchoEngine) {
  EchoRun run;
  ASSERT_NE(run.port(), 0);
  std::string port = std::to_string(run.port());
  {
    Program p(
        {Q4PING_PATH, "-c", "3", "-n", "50", "-b", "300", "--per-connection", "127.0.0.1", port});
    EXPECT_EQ(p.wait(30), 0) << p.errors();
    std::string out = p.output();
    EXPECT_NE(out.find("round trips: 150 in"), std::string::npos) << out;
    EXPECT_NE(out.find("per connection: 50 50 50"), std::string::npos) << out;
    EXPECT_NE(out.find("latency us: p50"), std::string::npos) << out;
  }
  {
    Program p({Q4PING_PATH, "-c", "2", "-n", "20", "-b", "10", "--java", "127.0.0.1", port});
    EXPECT_EQ(p.wait(30), 0) << p.errors();
    EXPECT_NE(p.output().find("round trips: 40 in"), std::string::npos);
  }
  {
    Program p({Q4PING_PATH, "-b", "8107", "127.0.0.1", port});  // no room for such a body
    EXPECT_EQ(p.wait(30), 2);
  }
}

// Fault: q4ping closed its connections only at the end of the run, so that
// behind a balancer that queues connections beyond its limit the queued ones
// waited for ever. Here a server that serves one connection at a time, as
// such a balancer with a limit of one does: each connection must go once its
// round trips are done for the next to be served.
TEST(Q4ping, ClosesEachConnectionWhenItsRoundTripsAreDone) {
  SOCKET listener = loopback::listenLocal(4);
  ASSERT_NE(listener, INVALID_SOCKET);
  u_short port = loopback::portOf(listener);
  ASSERT_NE(port, 0);
  constexpr int kConnections = 3;
  int served = 0;
  std::thread oneAtATime([&] {
    for (int i = 0; i < kConnections; i++) {
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(listener, &ready);
      timeval limit = {20, 0};
      if (select(0, &ready, nullptr, nullptr, &limit) != 1) return;
      SOCKET s = accept(listener, nullptr, nullptr);
      if (s == INVALID_SOCKET) return;
      char m[NET4HEADER_LEN + 10];
      while (recvAll(s, m, sizeof m, 20) == 1 && sendAll(s, m, sizeof m)) {
      }
      closesocket(s);
      served++;
    }
  });
  Program p({Q4PING_PATH, "-c", std::to_string(kConnections), "-n", "5", "-b", "10", "-w", "20",
             "127.0.0.1", std::to_string(port)});
  EXPECT_EQ(p.wait(30), 0) << p.errors();
  EXPECT_NE(p.output().find("round trips: 15 in"), std::string::npos);
  oneAtATime.join();
  EXPECT_EQ(served, kConnections);
  closesocket(listener);
}

}  // namespace
