// A scripted engine for the host's tests: the engine operations of
// engine.h, answering from a script and recording what the host called.
//
// The script is set before the host runs and read by the engine calls on
// the worker thread; the record is safe to read from any thread. Servers and
// contexts are real heap objects, so a use after release or a double release
// shows under the sanitizers, and live() tells what was not released.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace scripted {

// One engine4error call.
struct Report {
  bool nullContext;  // the context argument was null
  int32_t code;      // error code
  int32_t detail;    // detail number
  bool operator==(const Report& o) const {
    return nullContext == o.nullContext && code == o.code && detail == o.detail;
  }
};

struct Script {
  bool failContext = false;        // engine4contextInit gives null
  bool failServer = false;         // engine4serverAlloc gives null
  int32_t initResult = 0;          // engine4serverInit's result
  bool initSetsErrorStop = false;  // engine4serverInit sets errorStop
  // Result of the n-th engine4serverStep of the run (from 1); may change
  // the current server (restartHold, errorStop), pendingMessages or
  // restartWanted, or block. Default: 0.
  std::function<int32_t(int n, EngineServer* server)> step;
  // Result of the n-th engine4serverProcessMessage (from 1). Default: 0.
  std::function<int32_t(int n, EngineServer* server)> process;
  // engine4serverHalted's answer on its n-th call (from 1). Default: 0.
  std::function<int32_t(int n)> halted;
  int pendingMessages = 0;         // messages engine4serverNextMessage still hands out
  bool restartWanted = false;      // engine4restartRequest(-1) answers 1 while set
  const char* name = nullptr;      // engine4serverName's text
  const char* protocol = nullptr;  // engine4serverProtocol's text
  int32_t clients = 0;             // engine4serverClientCount's answer
};

// Replaces the script and clears the record; requires no host running.
void reset(const Script& script = Script());

// The script, for tests that change it between runs or from a step.
Script& script();

// Calls in order, one word each: "context", "alloc", "init:<command line>",
// "halted", "next", "process", "restart?", "restart!", "idle", "step",
// "errorSet:<code>", "undo", "serverFree", "free". The dialog's calls
// ("name", "clients", "protocol") are recorded separately.
std::vector<std::string> calls();
std::vector<std::string> dialogCalls();
int count(const std::string& call);

// engine4error calls in order.
std::vector<Report> reports();

// Servers and contexts not yet released.
int liveServers();
int liveContexts();

// The context the n-th engine4contextInit created (from 1), for comparing
// with the window value; null when there was none.
EngineContext* context(int n);

// A step or process script that returns the results in order, then `after`.
inline std::function<int32_t(int, EngineServer*)> results(const std::vector<int32_t>& r,
                                                          int32_t after) {
  return [r, after](int n, EngineServer*) {
    return static_cast<size_t>(n) <= r.size() ? r[n - 1] : after;
  };
}

}  // namespace scripted
