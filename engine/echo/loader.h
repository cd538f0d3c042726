// The echo engine's binding to the transport library, loaded at run time.
//
// The engine does not link against the transport: it loads the library when
// a server starts and resolves the 21 operations, by name on POSIX
// (loader_posix.cpp, from the engine library's own directory) and by ordinal
// on Windows (loader_win.cpp, Q4SOCK.DLL).
#pragma once

#include <stddef.h>

#include <transport.h>

// The transport's operations, resolved from the loaded library.
struct Net4api {
  void* library;  // handle of the loaded library; null when not loaded
  decltype(&connection4netAlloc) connectionAlloc;
  decltype(&connection4netDestId) connectionDestId;
  decltype(&connection4netDisconnect) connectionDisconnect;
  decltype(&connection4netDisconnected) connectionDisconnected;
  decltype(&connection4netFree) connectionFree;
  decltype(&connection4netId) connectionId;
  decltype(&connection4netInit) connectionInit;
  decltype(&connection4netInitUndo) connectionInitUndo;
  decltype(&connection4netMessageLen) connectionMessageLen;
  decltype(&connection4netSend) connectionSend;
  decltype(&connection4netUserId) connectionUserId;
  decltype(&socket4netAlloc) socketAlloc;
  decltype(&socket4netConnectClient) socketConnectClient;
  decltype(&socket4netConnected) socketConnected;
  decltype(&socket4netFree) socketFree;
  decltype(&socket4netInitServer) socketInitServer;
  decltype(&socket4netInitUndo) socketInitUndo;
  decltype(&socket4netReceive) socketReceive;
  decltype(&socket4netShutdownAdvertising) socketShutdownAdvertising;
  decltype(&socket4netYield) socketYield;
  decltype(&connection4netConnected) connectionConnected;
};

// One operation: its export name, its ordinal in the Windows build and where
// its address goes in Net4api.
struct Net4entry {
  const char* name;
  int ordinal;
  size_t offset;
};

// The 21 operations in ordinal order.
extern const Net4entry net4entries[21];

// Loads the transport library and resolves every operation into *api.
// Returns true on success; on failure *api is left unloaded and why holds a
// one-line reason.
bool net4load(Net4api* api, char* why, size_t whySize);

// Unloads a library loaded by net4load; an unloaded api is left alone.
void net4unload(Net4api* api);

// System side of the loader (loader_posix.cpp or loader_win.cpp).
void* net4openLibrary(char* why, size_t whySize);
void* net4resolve(void* library, const Net4entry& entry);
void net4closeLibrary(void* library);
