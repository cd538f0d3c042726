// q4echo [port]: runs the echo engine's server loop until SIGINT, SIGTERM or
// SIGHUP, then releases server and context and reports the engine blocks
// still live.
//
// The loop is the one the host runs (loop4run), without a stop flag: the
// signals halt the server instead.
#include <q4/stdhandles.h>
#include <stdio.h>
#include <string.h>
#include <winsock.h>

#include <mutex>

#include <engine.h>
#include <loop.h>
#include <loopback.h>

#include "echo.h"
#include "stop.h"

namespace {

std::mutex runningLock;
EngineServer* running = nullptr;  // the server of the loop, under runningLock

void setRunning(EngineServer* server) {
  std::lock_guard<std::mutex> g(runningLock);
  running = server;
}

// One server's life; returns ENGINE4STEP_RESTART for a restart, 0 after a
// halt, else the failure status (never 0).
int32_t serve(const char* port) {
  EngineContext* context = engine4contextInit(nullptr, nullptr, ENGINE4VERSION);
  if (!context) {
    fprintf(stderr, "q4echo: no engine context\n");
    return -1;
  }
  EngineServer* server = engine4serverAlloc();
  if (!server) {
    fprintf(stderr, "q4echo: no server object\n");
    engine4free(context);
    return -1;
  }
  setRunning(server);
  int32_t status = engine4serverInit(server, context, port);
  if (status >= 0) {
    status = loop4run(server, context, nullptr);
    engine4serverInitUndo(server);
  } else {
    fprintf(stderr, "q4echo: server did not start (%d)\n", static_cast<int>(status));
  }
  setRunning(nullptr);
  engine4serverFree(server);
  engine4free(context);
  return status;
}

}  // namespace

void echoStopNow() {
  std::lock_guard<std::mutex> g(runningLock);
  if (!running) return;
  echo4halt(running);
  // The loop may be waiting for traffic: a connection to its own port wakes it.
  uint16_t port = echo4port(running);
  if (port == 0) return;
  WSADATA data;
  if (WSAStartup(0x0101, &data) != 0) return;
  loopback::wake(port);
  WSACleanup();
}

int main(int argc, char** argv) {
  q4::openStandardHandles();
  const char* port = argc > 1 ? argv[1] : "8090";
  echoCatchStopSignals();
  int32_t status;
  do {
    status = serve(port);
  } while (status == ENGINE4STEP_RESTART);
  int32_t live = echo4liveBlocks();
  fprintf(stderr, "q4echo: stopped, %d engine blocks live\n", static_cast<int>(live));
  return status == 0 && live == 0 ? 0 : 1;
}
