// q4echo [FILE] [PORT]: runs the echo engine's server loop until SIGINT,
// SIGTERM or SIGHUP, then releases server and context and reports the engine
// blocks still live. The words go to the engine as the host's command line
// does (joined as cmdline.h says); with none the engine is given the default port (echo/config.h).
//
// The loop is the one the host runs (runServerLoop), without a stop flag: the
// signals halt the server instead.
#include <q4/stdhandles.h>
#include <q4/version.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <winsock.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/cmdline.h"
#include "engine/engine.h"
#include "engine/loop.h"
#include "common/log.h"
#include "loopback/loopback.h"

#include "echo/echo.h"
#include "echo/config.h"
#include "echo/stop.h"

namespace {

const char kUsage[] =
    "usage: q4echo [FILE] [PORT]\n"
    "       q4echo --help | --version\n"
    "Runs the echo engine's server loop without a window, on the configuration\n"
    "data file FILE (CONFIG.DBF in the working folder when there is one) and the\n"
    "port PORT (" ECHO4DEFAULT_PORT
    " when no word is given). SIGINT, SIGTERM or SIGHUP stops it.\n"
    "\n"
    "Options:\n"
    "  --help     print this text and exit\n"
    "  --version  print the name and version and exit\n"
    "\n"
    "Exit status: 0 when stopped with every engine block released, 1 otherwise,\n"
    "2 for an unknown option.\n";

std::mutex runningLock;
std::condition_variable startEnded;  // starting became false
EngineServer* running = nullptr;     // the server of the loop, under runningLock
bool starting = false;               // engine4serverInit runs, under runningLock

// How long a stop waits for an engine whose start has not returned (a
// configuration file on a network mount that hangs, say) before it leaves
// the start behind and ends the program.
constexpr auto kStartWait = std::chrono::milliseconds(500);

void setRunning(EngineServer* server) {
  std::lock_guard<std::mutex> g(runningLock);
  running = server;
}

void setStarting(bool now) {
  std::lock_guard<std::mutex> g(runningLock);
  starting = now;
  if (!now) startEnded.notify_all();
}

// One server's life; returns ENGINE4STEP_RESTART for a restart, 0 after a
// halt, else the failure status (never 0).
int32_t serve(const char* commandLine) {
  EngineContext* context = engine4contextInit(nullptr, nullptr, ENGINE4VERSION);
  if (!context) {
    q4log::write(q4log::error, "q4echo: no engine context");
    return -1;
  }
  EngineServer* server = engine4serverAlloc();
  if (!server) {
    q4log::write(q4log::error, "q4echo: no server object");
    engine4free(context);
    return -1;
  }
  setRunning(server);
  setStarting(true);
  int32_t status = engine4serverInit(server, context, commandLine);
  setStarting(false);
  if (status >= 0) {
    status = runServerLoop(server, context, nullptr);
    engine4serverInitUndo(server);
  } else {
    q4log::write(q4log::error,
                 "q4echo: the server did not start (error " + std::to_string(status) + ")");
  }
  setRunning(nullptr);
  engine4serverFree(server);
  engine4free(context);
  return status;
}

}  // namespace

void echoStopNow() {
  std::unique_lock<std::mutex> g(runningLock);
  if (!running) return;
  echo4halt(running);
  if (starting && !startEnded.wait_for(g, kStartWait, [] { return !starting; })) {
    // The start holds the main thread and every block it has: the program
    // ends without them, and without the clean-up of a normal exit, which
    // would wait for the locks the start may hold.
    q4log::write(q4log::error,
                 "q4echo: stopped during the engine's start, which did not return within " +
                     std::to_string(kStartWait.count()) + " ms and is left behind; exit status 1");
    q4log::flush(q4log::kEndFlushMs);
    _Exit(1);
  }
  if (!running) return;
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
  std::vector<std::string> words(argv + 1, argv + argc);
  int answered = answerStandardOptions("q4echo", kUsage, Q4_VERSION_TEXT, words);
  if (answered >= 0) return answered;
  q4log::setProgram("q4echo");
  // The stop signals are blocked before any thread starts, so that every
  // thread, the log writer's among them, is born with them blocked and only
  // the waiting thread takes them.
  echoCatchStopSignals();
  q4log::startWriter();
  std::string commandLine = words.empty() ? std::string(ECHO4DEFAULT_PORT) : joinCommandLine(words);
  int32_t status;
  do {
    status = serve(commandLine.c_str());
  } while (status == ENGINE4STEP_RESTART);
  int32_t live = echo4liveBlocks();
  q4log::write(live == 0 ? q4log::notice : q4log::error,
               "q4echo: stopped, " + std::to_string(live) + " engine blocks live");
  return status == 0 && live == 0 ? 0 : 1;
}
