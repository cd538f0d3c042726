// The scripted engine of fake_engine.h.
#include "tests/engine/scripted_engine.h"

#include <stdlib.h>

#include <algorithm>
#include <mutex>

// Answers the engine calls from a Script and logs them by name, so a test can compare what the
// host or loop did with what it expected. reset() installs the script; each call then checks its
// handle, logs itself and takes its result from the script, often through a callback given the
// call's number. Handles carry a magic number, and a wrong one aborts the process instead of
// returning an error. The lock guards the logs, the reports and the live counts, but not the
// script or the call counters.
struct EngineContext {
  uint32_t magic;  // kContextMagic while alive
};

namespace scripted {
namespace {

constexpr uint32_t kContextMagic = 0xC0C0C0C0;
constexpr uint32_t kServerMagic = 0x5E5E5E5E;

struct Server {
  EngineServer base;  // what the host sees; first, so the pointers agree
  uint32_t magic;     // kServerMagic while alive
  bool initialised;   // engine4serverInit was called and not undone
};

// Not recursive: note() takes it, so a function here calls note() before it locks for itself.
// Script callbacks run without it and may therefore call count() or calls().
std::mutex lock;
Script current;
std::vector<std::string> log;
// Kept apart from log, so the name, clients and protocol queries do not show up in calls() or
// count().
std::vector<std::string> dialogLog;
std::vector<Report> errors;
std::vector<EngineContext*> contexts;
int servers = 0;
int liveCtx = 0;
int steps = 0, processed = 0, haltedCalls = 0;
// The one message handed out, again and again; engine4serverProcessMessage accepts no other.
EngineMessage message = {nullptr};
char messageData[ENGINE4MESSAGE_SIZE];

void note(const std::string& call) {
  std::lock_guard<std::mutex> g(lock);
  log.push_back(call);
}

Server* check(EngineServer* s) {
  Server* server = reinterpret_cast<Server*>(s);
  if (!server || server->magic != kServerMagic) abort();  // released or foreign
  return server;
}

}  // namespace

// Sets the live counts to 0 without freeing anything. A server or context released only afterwards
// would take its count to -1, so release first.
void reset(const Script& script) {
  std::lock_guard<std::mutex> g(lock);
  current = script;
  log.clear();
  dialogLog.clear();
  errors.clear();
  contexts.clear();
  servers = liveCtx = 0;
  steps = processed = haltedCalls = 0;
}

// Gives the engine's own copy, which the calls change: pendingMessages runs down and restartWanted
// is cleared there, not in the Script passed to reset().
Script& script() {
  return current;
}

std::vector<std::string> calls() {
  std::lock_guard<std::mutex> g(lock);
  return log;
}

std::vector<std::string> dialogCalls() {
  std::lock_guard<std::mutex> g(lock);
  return dialogLog;
}

int count(const std::string& call) {
  std::lock_guard<std::mutex> g(lock);
  return static_cast<int>(std::count(log.begin(), log.end(), call));
}

std::vector<Report> reports() {
  std::lock_guard<std::mutex> g(lock);
  return errors;
}

int liveServers() {
  std::lock_guard<std::mutex> g(lock);
  return servers;
}

int liveContexts() {
  std::lock_guard<std::mutex> g(lock);
  return liveCtx;
}

// Counts from 1 in order of creation since reset(); 0 or a number too high gives null. A context
// stays listed after it is freed, so use the pointer for comparing only.
EngineContext* context(int n) {
  std::lock_guard<std::mutex> g(lock);
  return n >= 1 && static_cast<size_t>(n) <= contexts.size() ? contexts[n - 1] : nullptr;
}

}  // namespace scripted

using namespace scripted;

extern "C" {

EngineContext* engine4contextInit(void*, void*, int32_t version) {
  note("context");
  if (current.failContext || version != ENGINE4VERSION) return nullptr;
  EngineContext* c = new EngineContext{kContextMagic};
  std::lock_guard<std::mutex> g(lock);
  contexts.push_back(c);
  ++liveCtx;
  return c;
}

int32_t engine4error(EngineContext* context, int32_t code, int32_t detail) {
  std::lock_guard<std::mutex> g(lock);
  // The first field records whether the context was null, which is how a test tells reports made
  // without one.
  errors.push_back(Report{context == nullptr, code, detail});
  return code;
}

int32_t engine4errorDescribe(EngineContext* context, int32_t code, int32_t detail, const char*,
                             const char*, const char*) {
  return engine4error(context, code, detail);
}

int32_t engine4errorSet(EngineContext* context, int32_t code) {
  if (!context || context->magic != kContextMagic) abort();
  note("errorSet:" + std::to_string(code));
  return 0;
}

// These two leave the list as it is, so a member added through them will not be found in it.
void engine4listAddAfter(EngineList*, void*, void*) {}
void engine4listRemove(EngineList*, void*) {}

EngineMessage* engine4messageAlloc(EngineContext*, uint32_t) {
  return nullptr;
}

void engine4messageFree(EngineContext*, EngineMessage*) {}

EngineServer* engine4serverAlloc(void) {
  note("alloc");
  if (current.failServer) return nullptr;
  Server* s = new Server{};
  s->magic = kServerMagic;
  std::lock_guard<std::mutex> g(lock);
  ++servers;
  return &s->base;
}

int32_t engine4serverStep(EngineServer* server) {
  check(server);
  note("step");
  // Counted before the callback, so the first step since reset() is number 1.
  int n = ++steps;
  return current.step ? current.step(n, server) : 0;
}

int32_t engine4serverHalted(EngineServer* server) {
  check(server);
  note("halted");
  int n = ++haltedCalls;
  return current.halted ? current.halted(n) : 0;
}

void engine4serverFree(EngineServer* s) {
  Server* server = check(s);
  note("serverFree");
  // Undo must come first, even after an engine4serverInit that returned a failure, since that
  // marks the server initialised too.
  if (server->initialised) abort();  // freed without engine4serverInitUndo
  server->magic = 0;
  delete server;
  std::lock_guard<std::mutex> g(lock);
  --servers;
}

EngineMessage* engine4serverNextMessage(EngineServer* server) {
  check(server);
  note("next");
  // With pendingMessages at 1, the first call returns the message and the next returns null.
  if (current.pendingMessages <= 0) return nullptr;
  --current.pendingMessages;
  message.data = messageData;
  return &message;
}

int32_t engine4serverInit(EngineServer* s, EngineContext* context, const char* commandLine) {
  Server* server = check(s);
  if (!context || context->magic != kContextMagic) abort();
  note(std::string("init:") + (commandLine ? commandLine : "(null)"));
  server->base.context = context;
  // Set whatever initResult says, so a scripted failure still leaves a server that needs
  // engine4serverInitUndo.
  server->initialised = true;
  if (current.initSetsErrorStop) server->base.errorStop = 1;
  return current.initResult;
}

int32_t engine4serverInitUndo(EngineServer* s) {
  Server* server = check(s);
  note("undo");
  server->initialised = false;
  return 0;
}

const char* engine4serverName(EngineServer* server) {
  check(server);
  std::lock_guard<std::mutex> g(lock);
  dialogLog.push_back("name");
  return current.name;
}

int32_t engine4serverClientCount(EngineServer* server) {
  check(server);
  std::lock_guard<std::mutex> g(lock);
  dialogLog.push_back("clients");
  return current.clients;
}

int32_t engine4serverProcessMessage(EngineServer* server, EngineMessage* m) {
  check(server);
  if (m != &message) abort();
  note("process");
  int n = ++processed;
  return current.process ? current.process(n, server) : 0;
}

const char* engine4serverProtocol(EngineServer* server) {
  check(server);
  std::lock_guard<std::mutex> g(lock);
  dialogLog.push_back("protocol");
  return current.protocol;
}

int32_t engine4restartRequest(int32_t request) {
  // -1 only asks and leaves the request standing; any other value clears it. The two are logged
  // under different names, so a test can tell asking from clearing.
  if (request == -1) {
    note("restart?");
    return current.restartWanted ? 1 : 0;
  }
  note("restart!");
  current.restartWanted = false;
  return 0;
}

void engine4serverIdle(EngineServer* server) {
  check(server);
  note("idle");
}

void* engine4alloc(EngineContext*, uint32_t size) {
  return calloc(1, size);
}

// Takes contexts only: a block from engine4alloc starts zeroed, without the magic number, and
// handing it back here aborts.
void engine4free(void* block) {
  EngineContext* c = static_cast<EngineContext*>(block);
  if (!c || c->magic != kContextMagic) abort();  // only contexts come back here
  note("free");
  c->magic = 0;
  delete c;
  std::lock_guard<std::mutex> g(lock);
  --liveCtx;
}

void c4ltoa45(int32_t, char*, int16_t) {}

int32_t java4processMessage(EngineContext*, SOCKET, uint32_t, uint16_t) {
  return 0;
}

}  // extern "C"
