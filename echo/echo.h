// The echo engine's own additions to the engine operations of engine.h.
//
// The echo engine answers every native message with one message of the same
// length and bytes and echoes a Java client's bytes back to it. These extra
// operations serve its driver (q4echo) and the tests; the host does not use
// them.
#pragma once

#include <stdint.h>

#include "engine/engine.h"

extern "C" {

// Asks the server loop to end: engine4serverHalted answers 1 from now on.
// Safe to call from a signal handler or from another thread.
Q4_ENGINE_API void echo4halt(EngineServer* server);

// The port the server listens on (host byte order), 0 before it listens.
Q4_ENGINE_API uint16_t echo4port(EngineServer* server);

// Number of engine blocks alive now: contexts, servers, blocks from
// engine4alloc and message buffers. 0 once everything has been released.
Q4_ENGINE_API int32_t echo4liveBlocks(void);

// Number of reports (engine4error, engine4errorDescribe) since the library
// was loaded.
Q4_ENGINE_API int32_t echo4reportCount(void);

// One line per connected client, in order of acceptance, each ending in a
// newline: "Client 12 : 127.0.0.1:50412, 30 s connected, 1200 messages".
// Writes at most size - 1 bytes and a terminator into out (nothing when size
// is 0); returns the length of all the lines. Safe on any thread while the
// server runs; a host that finds this operation in its engine adds the lines
// to its status.
Q4_ENGINE_API uint32_t echo4clientLines(EngineServer* server, char* out, uint32_t size);

}  // extern "C"
