// The server engine Q4DLL as its callers see it: the objects the host and the
// transport touch and the operations they call. The engine itself is an
// outside library; this header is the whole contract.
//
// On Windows the host and the transport import these operations by the
// ordinals of q4dll_exports.h; c4ltoa45 and java4processMessage by name.
//
// Pointer-sized links: the engine's list link is "two 32-bit members" on the
// 32-bit platform the engine was written for; here they are pointers, so
// that the same layout serves 32- and 64-bit builds.
#pragma once

#include <stdint.h>
#include <winsock.h>

#if defined(Q4_ENGINE_BUILD)
#include <q4/export.h>
#define Q4_ENGINE_API Q4_EXPORT
#else
#define Q4_ENGINE_API
#endif

extern "C" {

// Interface version the host asks for and the transport accepts.
enum { ENGINE4VERSION = 6200 };

// Largest message buffer the engine hands out (bytes at EngineMessage::data),
// and so the largest message the transport receives.
enum { ENGINE4MESSAGE_SIZE = 8150 };

// Results of engine4serverStep with a meaning of their own; any other value
// stops the server loop (runServerLoop in loop.h, which also says when a message
// result of 9 leads to a restart).
enum {
  ENGINE4STEP_GO_ON = 0,            // go on with the next pass
  ENGINE4STEP_RESTART = 9,          // release server and context, begin afresh
  ENGINE4STEP_CLEAR_ERROR = -1200,  // engine4errorSet(context, 0), then go on
};

// Report codes (engine4error) that more than one part of the system uses;
// the codes only one part reports are named in its own header (host.h,
// transport.h, the echo engine's internal.h).
enum {
  ENGINE4ERROR_MEMORY = -920,  // an object or buffer cannot be allocated
  // engine4serverInit's result when the configuration can never work as it
  // stands (the file missing, unreadable or not a configuration file, a
  // setting out of range): a host need not try again until it is changed.
  // Any other negative result may pass (a port in use).
  ENGINE4ERROR_CONFIG = -930,
  ENGINE4ERROR_SERVER = -2100,  // the server: its start or its loop
  // Detail of ENGINE4ERROR_SERVER: the engine set the server's errorStop
  // during a loop pass (reported by the server loop).
  ENGINE4DETAIL_ERROR_STOP = 70121,
};

// Opaque engine context.
struct EngineContext;

// The link every EngineList member starts with.
struct EngineLink {
  EngineLink* next;  // following member; the last member's next is the first
  void* engineData;  // kept by the engine, untouched by its callers
};

// A list the engine maintains; members start with an EngineLink.
struct EngineList {
  EngineLink* last;  // last member, null when the list is empty
};

// The engine's server object, as far as its callers read and write it.
// The engine may keep more after these members.
struct EngineServer {
  EngineContext* context;  // the context the server was initialised with
  uint16_t clientCount;    // connected clients (read by the transport)
  uint16_t restartHold;    // non-zero holds off a requested restart
  uint16_t errorStop;      // set by the engine to stop the server loop
};

// One message buffer.
struct EngineMessage {
  char* data;  // at least ENGINE4MESSAGE_SIZE bytes
};

// A new context for the interface version; null on failure. The host
// passes (0, 0, ENGINE4VERSION).
Q4_ENGINE_API EngineContext* engine4contextInit(void* reserved1, void* reserved2, int32_t version);
// Report an error; returns the status the caller returns.
Q4_ENGINE_API int32_t engine4error(EngineContext* context, int32_t code, int32_t detail);
// As engine4error with up to three texts, null after the last.
Q4_ENGINE_API int32_t engine4errorDescribe(EngineContext* context, int32_t code, int32_t detail,
                                           const char* text1, const char* text2, const char* text3);
// Set the error state; 0 clears it. Returns the previous code.
Q4_ENGINE_API int32_t engine4errorSet(EngineContext* context, int32_t code);
// Insert member after anchor (the list's last); the member becomes last.
Q4_ENGINE_API void engine4listAddAfter(EngineList* list, void* anchor, void* member);
// Remove member from list.
Q4_ENGINE_API void engine4listRemove(EngineList* list, void* member);
// A message buffer with size bytes at data; null on failure.
Q4_ENGINE_API EngineMessage* engine4messageAlloc(EngineContext* context, uint32_t size);
// Give back a message buffer.
Q4_ENGINE_API void engine4messageFree(EngineContext* context, EngineMessage* message);
// A new server object; null on failure.
Q4_ENGINE_API EngineServer* engine4serverAlloc(void);
// One server step: ENGINE4STEP_GO_ON, ENGINE4STEP_CLEAR_ERROR (go on
// after engine4errorSet), ENGINE4STEP_RESTART; anything else stops the loop.
Q4_ENGINE_API int32_t engine4serverStep(EngineServer* server);
// 1 when the server has halted.
Q4_ENGINE_API int32_t engine4serverHalted(EngineServer* server);
// Release a server after engine4serverInitUndo.
Q4_ENGINE_API void engine4serverFree(EngineServer* server);
// The next pending message, or null.
Q4_ENGINE_API EngineMessage* engine4serverNextMessage(EngineServer* server);
// Initialise the server with the host's command-line text; negative on
// failure.
Q4_ENGINE_API int32_t engine4serverInit(EngineServer* server, EngineContext* context,
                                        const char* commandLine);
// Undo engine4serverInit.
Q4_ENGINE_API int32_t engine4serverInitUndo(EngineServer* server);
// The server's name, or null.
Q4_ENGINE_API const char* engine4serverName(EngineServer* server);
// Number of connected clients.
Q4_ENGINE_API int32_t engine4serverClientCount(EngineServer* server);
// Process one message; negative stops the loop.
Q4_ENGINE_API int32_t engine4serverProcessMessage(EngineServer* server, EngineMessage* message);
// The protocol's name, or null.
Q4_ENGINE_API const char* engine4serverProtocol(EngineServer* server);
// -1 reads the restart request (1 = restart wanted); 0 clears it.
Q4_ENGINE_API int32_t engine4restartRequest(int32_t request);
// Idle work, called before each engine4serverStep.
Q4_ENGINE_API void engine4serverIdle(EngineServer* server);
// A zero-filled block of size bytes, or null.
Q4_ENGINE_API void* engine4alloc(EngineContext* context, uint32_t size);
// Release a block from engine4alloc, or a context.
Q4_ENGINE_API void engine4free(void* block);

// Write value right-aligned and blank-padded into exactly width characters
// (callers pass 10); no terminator.
Q4_ENGINE_API void c4ltoa45(int32_t value, char* buffer, int16_t width);
// Serve a Java client's traffic on its socket. firstWordRead is 1 when the
// client's two marker bytes were read in this call. Negative: drop the client.
Q4_ENGINE_API int32_t java4processMessage(EngineContext* context, SOCKET socket, uint32_t id,
                                          uint16_t firstWordRead);

}  // extern "C"
