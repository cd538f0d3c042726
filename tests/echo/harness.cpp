// In-process echo server and blocking clients for the echo tests.
#include <gtest/gtest.h>

#include "tests/echo/harness.h"

#include "engine/loop.h"

#include <dirent.h>
#include "loopback/loopback.h"
#include <string.h>

#include "transport/wire.h"

#include <chrono>

namespace echotest {

namespace {

// The tests' own clients need Windows Sockets started for the whole run.
class SocketsStarted : public ::testing::Environment {
 public:
  void SetUp() override {
    WSADATA data;
    // The low byte is the major version and the high byte the minor, so 0x0101 asks for Windows
    // Sockets 1.1.
    ASSERT_EQ(WSAStartup(0x0101, &data), 0);
  }
  void TearDown() override { WSACleanup(); }
};

// GoogleTest takes ownership of the environment and deletes it, so nothing here may.
[[maybe_unused]] ::testing::Environment* const socketsStarted =
    ::testing::AddGlobalTestEnvironment(new SocketsStarted);

}  // namespace

EchoRun::EchoRun(const std::string& commandLine) {
  context_ = engine4contextInit(nullptr, nullptr, ENGINE4VERSION);
  server_ = engine4serverAlloc();
  // An early return leaves port_ at 0 and thread_ not started; stop() still releases whatever was
  // allocated.
  if (!context_ || !server_) return;
  if (engine4serverInit(server_, context_, commandLine.c_str()) != 0) return;
  // Read before the loop thread starts, so port() needs no locking.
  port_ = echo4port(server_);
  // The host's loop, stopped by echo4halt.
  thread_ = std::thread([this] { status_ = runServerLoop(server_, context_, nullptr); });
}

EchoRun::~EchoRun() {
  stop();
}

int32_t EchoRun::stop() {
  // The destructor calls stop() again after an explicit stop; the repeat only returns the saved
  // status.
  if (stopped_) return status_;
  stopped_ = true;
  if (thread_.joinable()) {
    echo4halt(server_);
    // Wake the loop should it wait for traffic.
    loopback::wake(port_);
    // The join must come before the release, as the loop uses both objects, and before status_ is
    // read, as the loop's thread writes it.
    thread_.join();
  }
  if (server_) {
    engine4serverInitUndo(server_);
    engine4serverFree(server_);
    server_ = nullptr;
  }
  if (context_) {
    engine4free(context_);
    context_ = nullptr;
  }
  return status_;
}

SOCKET connectTo(uint16_t port) {
  return loopback::connectTo(port, {.noDelay = true});
}

void resetClose(SOCKET s) {
  // Linger on with time 0 makes closesocket drop unsent data and reset the connection.
  linger l = {1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  closesocket(s);
}

std::vector<char> nativeMessage(size_t body, uint32_t seed) {
  std::vector<char> m(NET4HEADER_LEN + body, 0);
  // The body length is cast to 16 bits, so body must stay within 65535; 65536 would be written as
  // 0.
  q4net::putHeader(m.data(), 7, NET4HEADER_LEN, static_cast<uint16_t>(body));
  q4net::put32(&m[16], seed);  // in the engine's part: each message unlike the others
  // The multiplier is odd, so different seeds stay different after 32-bit wrap-around; seed 0
  // gives 1.
  loopback::fillPattern(m.data() + NET4HEADER_LEN, body, seed * 2654435761u + 1);
  return m;
}

::testing::AssertionResult echoes(SOCKET s, const std::vector<char>& message) {
  if (!sendAll(s, message.data(), message.size())) {
    return ::testing::AssertionFailure() << "send failed, error " << WSAGetLastError();
  }
  std::vector<char> back(message.size());
  int rc = recvAll(s, back.data(), back.size());
  if (rc != 1) {
    return ::testing::AssertionFailure()
           << (rc == 0 ? "server closed the connection" : "no echo in time");
  }
  for (size_t i = 0; i < back.size(); i++) {
    if (back[i] != message[i]) return ::testing::AssertionFailure() << "echo differs at byte " << i;
  }
  return ::testing::AssertionSuccess();
}

bool waitLiveBlocks(int32_t blocks, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The count is tested before the clock, so even a wait of 0 seconds succeeds when it already
  // matches.
  while (echo4liveBlocks() != blocks) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int openDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  // With 0, 1 and 2 open, the listing also shows opendir's own descriptor: n is 4 and the result
  // 3.
  return n - 1;  // the directory's own descriptor
}

}  // namespace echotest
