// The echo engine's binding to the transport library, loaded at run time.
//
// The engine does not link against the transport: it loads the library when
// a server starts and resolves its operations (transport/q4sock_exports.h),
// by name on POSIX (posix/loader.cpp, from the engine library's own
// directory) and by ordinal on Windows (win/loader.cpp, Q4SOCK.DLL).
#pragma once

#include <stddef.h>

#include "transport/q4sock_exports.h"
#include "transport/transport.h"

// The transport's operations, resolved from the loaded library: one member
// per row of transport/q4sock_exports.h.
struct TransportApi {
  void* library;  // handle of the loaded library; null when not loaded
  // A name and a declarator, which parentheses would break.
  // NOLINTNEXTLINE(bugprone-macro-parentheses)
#define NET4_MEMBER(ordinal, name, member) decltype(&name) member;
  Q4SOCK_EXPORTS(NET4_MEMBER)
#undef NET4_MEMBER
};

// One operation: its export name, its ordinal in the Windows build and where
// its address goes in TransportApi.
struct TransportEntry {
  const char* name;
  int ordinal;
  size_t offset;
};

// The number of the transport's operations.
// A bare +1 per row, summed after the 0. NOLINTNEXTLINE(bugprone-macro-parentheses)
#define NET4_COUNT(ordinal, name, member) +1
enum { kTransportEntryCount = 0 Q4SOCK_EXPORTS(NET4_COUNT) };
#undef NET4_COUNT

// The operations in ordinal order.
extern const TransportEntry kTransportEntries[kTransportEntryCount];

// Loads the transport library and resolves every operation into *api.
// Returns true on success; on failure *api is left unloaded and why holds a
// one-line reason.
bool loadTransport(TransportApi* api, char* why, size_t whySize);

// Unloads a library loaded by loadTransport; an unloaded api is left alone.
void unloadTransport(TransportApi* api);

// System side of the loader (posix/loader.cpp or win/loader.cpp).
void* openTransportLibrary(char* why, size_t whySize);
void* resolveTransportEntry(void* library, const TransportEntry& entry);
void closeTransportLibrary(void* library);
