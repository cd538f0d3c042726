// Resolves the transport's 21 operations into a Net4api.
#include "loader.h"

#include <stdio.h>
#include <string.h>

// Example: the row for connectionFree becomes the text "connection4netFree", 5 and that member's
// byte offset, so net4load can fill the struct without naming members.
#define NET4_ENTRY(member, exportName, ordinal) \
  { #exportName, ordinal, offsetof(Net4api, member) }

// The compiler does not check that a member and its export belong together; a mismatched row would
// call through the wrong signature. A missing row would leave a zeroed entry whose offset 0 is
// that of `library`.
const Net4entry net4entries[21] = {
    NET4_ENTRY(connectionAlloc, connection4netAlloc, 1),
    NET4_ENTRY(connectionDestId, connection4netDestId, 2),
    NET4_ENTRY(connectionDisconnect, connection4netDisconnect, 3),
    NET4_ENTRY(connectionDisconnected, connection4netDisconnected, 4),
    NET4_ENTRY(connectionFree, connection4netFree, 5),
    NET4_ENTRY(connectionId, connection4netId, 6),
    NET4_ENTRY(connectionInit, connection4netInit, 7),
    NET4_ENTRY(connectionInitUndo, connection4netInitUndo, 8),
    NET4_ENTRY(connectionMessageLen, connection4netMessageLen, 9),
    NET4_ENTRY(connectionSend, connection4netSend, 10),
    NET4_ENTRY(connectionUserId, connection4netUserId, 11),
    NET4_ENTRY(socketAlloc, socket4netAlloc, 12),
    NET4_ENTRY(socketConnectClient, socket4netConnectClient, 13),
    NET4_ENTRY(socketConnected, socket4netConnected, 14),
    NET4_ENTRY(socketFree, socket4netFree, 15),
    NET4_ENTRY(socketInitServer, socket4netInitServer, 16),
    NET4_ENTRY(socketInitUndo, socket4netInitUndo, 17),
    NET4_ENTRY(socketReceive, socket4netReceive, 18),
    NET4_ENTRY(socketShutdownAdvertising, socket4netShutdownAdvertising, 19),
    NET4_ENTRY(socketYield, socket4netYield, 20),
    NET4_ENTRY(connectionConnected, connection4netConnected, 21),
};

// Overwrites *api without closing a library it already holds, so call net4unload before loading
// again.
bool net4load(Net4api* api, char* why, size_t whySize) {
  memset(api, 0, sizeof *api);
  void* library = net4openLibrary(why, whySize);
  if (!library) return false;
  for (const Net4entry& e : net4entries) {
    void* address = net4resolve(library, e);
    if (!address) {
      snprintf(why, whySize, "transport lacks %s (ordinal %d)", e.name, e.ordinal);
      net4closeLibrary(library);
      // Addresses stored by earlier rows point into the library just closed.
      memset(api, 0, sizeof *api);
      return false;
    }
    // Every member after `library` is a function pointer of the same size.
    memcpy(reinterpret_cast<char*>(api) + e.offset, &address, sizeof address);
  }
  // Set last, so a non-null handle means that all the operations are resolved.
  api->library = library;
  return true;
}

void net4unload(Net4api* api) {
  if (!api->library) return;
  net4closeLibrary(api->library);
  // Nulls the handle too, which makes a second call return early.
  memset(api, 0, sizeof *api);
}
