// Resolves the transport's operations into a TransportApi.
#include "echo/loader.h"

#include <stdio.h>
#include <string.h>

// Each row becomes a name, an ordinal and its member's byte offset, so one loop can fill the
// struct.
#define NET4_ENTRY(ordinal, name, member) {#name, ordinal, offsetof(TransportApi, member)},
const TransportEntry kTransportEntries[kTransportEntryCount] = {Q4SOCK_EXPORTS(NET4_ENTRY)};
#undef NET4_ENTRY

bool loadTransport(TransportApi* api, char* why, size_t whySize) {
  memset(api, 0, sizeof *api);
  void* library = openTransportLibrary(why, whySize);
  if (!library) return false;
  for (const TransportEntry& e : kTransportEntries) {
    void* address = resolveTransportEntry(library, e);
    if (!address) {
      snprintf(why, whySize, "transport lacks %s (ordinal %d)", e.name, e.ordinal);
      closeTransportLibrary(library);
      // Drops addresses already stored, which may dangle once the library is closed.
      memset(api, 0, sizeof *api);
      return false;
    }
    // Every member after `library` is a function pointer of the same size.
    memcpy(reinterpret_cast<char*>(api) + e.offset, &address, sizeof address);
  }
  // Stored last, so a non-null handle means every operation was resolved.
  api->library = library;
  return true;
}

void unloadTransport(TransportApi* api) {
  if (!api->library) return;
  closeTransportLibrary(api->library);
  // Server teardown runs in both engine4serverInitUndo and engine4serverFree; the cleared handle
  // makes the second unload return early.
  memset(api, 0, sizeof *api);
}
