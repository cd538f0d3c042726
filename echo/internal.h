// What the files of the echo engine share.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "engine/engine.h"

struct Connection4net;

// The echo engine's own report codes (the transport's are in transport.h).
enum : int32_t {
  echoErrorSetting = ENGINE4ERROR_CONFIG,  // a setting the engine cannot use
  echoErrorTransport = -1310,              // the transport library cannot be loaded
  echoDetailSetting = 70200,               // detail of the settings reports (config.cpp)
};

// Kinds of engine blocks; every block carries its kind in front of it.
enum EchoKind : uint32_t {
  echoKindBlock = 1,    // engine4alloc
  echoKindContext = 2,  // engine4contextInit
  echoKindServer = 3,   // engine4serverAlloc
  echoKindMessage = 4,  // engine4messageAlloc
};

// A zero-filled block of size bytes of the given kind, counted as live until
// echoRelease; null when memory is short or size is absurd.
void* echoAllocate(EchoKind kind, size_t size);
// As echoAllocate, but only the first `filled` bytes are zero: the rest is
// left as the heap gives it, for buffers that are written before they are
// read.
void* echoAllocatePart(EchoKind kind, size_t size, size_t filled);
// The kind of a block from echoAllocate, 0 for anything else (null included).
uint32_t echoKindOf(const void* block);
// Releases a block from echoAllocate; null does nothing.
void echoRelease(void* block);

// The engine's context.
struct EngineContext {
  int32_t errorCode;  // latest reported code; engine4errorSet clears it
  void* server;       // the server started on this context, null when none
};

// A message buffer as the engine hands it out: the public part first.
struct EchoMessage {
  EngineMessage message;  // what callers see; data points at bytes below
  EchoMessage* next;      // next queued message, null at the end
  Connection4net* from;   // connection the message came from while queued
  const char* label;      // that client's name in reports ("client 3 (...)"), or null
  uint32_t size;          // bytes at message.data
};

// The EchoMessage around a message handed out by engine4messageAlloc.
inline EchoMessage* echoMessageOf(EngineMessage* m) {
  return reinterpret_cast<EchoMessage*>(m);
}

// Writes one report line to standard error (through the log writer, at most
// one line a second for each code and detail) and counts it. The line keeps
// the codes and adds the cause in words: what the engine was doing
// (EchoDoing) and, for a socket failure, the Windows Sockets error's name
// and text.
void echoReport(int32_t code, int32_t detail, const char* const* texts, int count);

// What the engine is doing on this thread, for the words of a report that
// comes meanwhile: set for the length of a transport call by EchoDoing.
enum class EchoStep { nothing, listen, accept, receive, send, close };
struct EchoActivity {
  EchoStep step;
  const char* port;    // the port text, while listening
  const char* client;  // "client 12 (127.0.0.1:50412)" when one client is concerned, or null
};

class EchoDoing {
 public:
  explicit EchoDoing(EchoStep step, const char* port = nullptr, const char* client = nullptr);
  ~EchoDoing();
  EchoDoing(const EchoDoing&) = delete;
  EchoDoing& operator=(const EchoDoing&) = delete;

 private:
  EchoActivity previous_;
};

// The engine's start (engine4serverInit), for the service manager: a start
// that fails tells it why, as STATUS= with the first cause in words that a
// report gave meanwhile ("the server did not start: port 23165 is already
// in use (...)"), which systemctl status shows while the unit waits to be
// restarted or stays failed. Nothing is sent without NOTIFY_SOCKET.
class EchoStarting {
 public:
  EchoStarting();
  ~EchoStarting();  // tells the cause unless succeeded() was called
  EchoStarting(const EchoStarting&) = delete;
  EchoStarting& operator=(const EchoStarting&) = delete;
  void succeeded() { succeeded_ = true; }

 private:
  bool succeeded_ = false;
};

// Writes an event line ("q4dll: ..."): start, a client's connect and
// disconnect. Lines a client causes (`client` true) are rate-limited by
// `kind`.
void echoEvent(bool client, const char* kind, const std::string& text);
