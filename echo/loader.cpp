// Resolves the transport's operations into a Net4api.
#include "echo/loader.h"

#include <stdio.h>
#include <string.h>

// Table and struct expand from the same rows, so each entry's offset matches its member.
#define NET4_ENTRY(ordinal, name, member) {#name, ordinal, offsetof(Net4api, member)},
const Net4entry net4entries[net4entryCount] = {Q4SOCK_EXPORTS(NET4_ENTRY)};
#undef NET4_ENTRY

bool net4load(Net4api* api, char* why, size_t whySize) {
  memset(api, 0, sizeof *api);
  void* library = net4openLibrary(why, whySize);
  if (!library) return false;
  for (const Net4entry& e : net4entries) {
    void* address = net4resolve(library, e);
    if (!address) {
      snprintf(why, whySize, "transport lacks %s (ordinal %d)", e.name, e.ordinal);
      net4closeLibrary(library);
      // Addresses resolved before the failing entry point into the library just closed, so they
      // are wiped too.
      memset(api, 0, sizeof *api);
      return false;
    }
    // Every member after `library` is a function pointer of the same size.
    memcpy(reinterpret_cast<char*>(api) + e.offset, &address, sizeof address);
  }
  api->library = library;
  return true;
}

void net4unload(Net4api* api) {
  // Teardown runs in both engine4serverInitUndo and engine4serverFree; the memset below nulls the
  // handle, so the second call returns here.
  if (!api->library) return;
  net4closeLibrary(api->library);
  memset(api, 0, sizeof *api);
}
