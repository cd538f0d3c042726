// The echo engine run in-process as the host runs it, and small blocking
// clients, for the integration and soak tests.
//
// EchoRun loads the real engine library (linked) and, through it, the real
// transport library; the server loop runs on a thread of its own. Clients
// are real sockets on 127.0.0.1 through the Windows Sockets layer.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <winsock.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"

#include "echo/echo.h"
#include "loopback/loopback.h"

namespace echotest {

// A running echo server on a port the system chose.
class EchoRun {
 public:
  // Starts context, server and loop with the engine's command line (a
  // free port by default); port() is 0 when the start failed.
  explicit EchoRun(const std::string& commandLine = "0");
  // Stops the loop (if still running) and releases everything.
  ~EchoRun();
  // Halts the loop, waits for its thread and releases server and context.
  // Returns the loop's final status.
  int32_t stop();
  uint16_t port() const { return port_; }
  // The engine's server while it runs; null once stop() has returned.
  EngineServer* server() const { return server_; }

 private:
  EngineContext* context_ = nullptr;
  EngineServer* server_ = nullptr;
  uint16_t port_ = 0;
  int32_t status_ = 0;
  bool stopped_ = false;
  std::thread thread_;
};

// A blocking client socket connected to 127.0.0.1:port with TCP_NODELAY
// on, INVALID_SOCKET on failure.
SOCKET connectTo(uint16_t port);
// Sends all bytes; false on failure.
using loopback::sendAll;
// Reads exactly len bytes within `seconds`: 1 done, 0 the peer closed,
// -1 failure or time-out.
inline int recvAll(SOCKET s, void* data, size_t len, int seconds = 10) {
  return loopback::recvAllWithin(s, data, len, seconds * 1000L);
}
// Closes with a reset (linger on, time 0) instead of an orderly close.
void resetClose(SOCKET s);

// A native message: 44-byte header whose lengths give 44 + body bytes, the
// body filled from seed.
std::vector<char> nativeMessage(size_t body, uint32_t seed);
// Sends message and checks that exactly the same bytes come back.
::testing::AssertionResult echoes(SOCKET s, const std::vector<char>& message);

// Waits up to `seconds` until the engine holds exactly `blocks` live blocks.
bool waitLiveBlocks(int32_t blocks, int seconds = 10);
// Descriptors open in this process now.
int openDescriptors();

// Blocks an idle server holds: context, server, transport and the
// connection prepared for the next client.
constexpr int32_t kIdleServerBlocks = 4;

}  // namespace echotest
