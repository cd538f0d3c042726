// Windows side of the transport loader: Q4SOCK.DLL by the system's search
// order, operations by ordinal.
#include "echo/loader.h"

#include <stdio.h>
#include <windows.h>

void* openTransportLibrary(char* why, size_t whySize) {
  HMODULE library = LoadLibraryA("Q4SOCK.DLL");
  if (!library) {
    snprintf(why, whySize, "cannot load Q4SOCK.DLL: error %lu",
             static_cast<unsigned long>(GetLastError()));
  }
  return reinterpret_cast<void*>(library);
}

void* resolveTransportEntry(void* library, const TransportEntry& entry) {
  return reinterpret_cast<void*>(
      GetProcAddress(static_cast<HMODULE>(library), MAKEINTRESOURCEA(entry.ordinal)));
}

void closeTransportLibrary(void* library) {
  FreeLibrary(static_cast<HMODULE>(library));
}
