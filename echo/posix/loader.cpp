// POSIX side of the transport loader: libq4sock.so from the directory that
// holds the engine library itself, operations by name.
#include "echo/loader.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <string>

void* openTransportLibrary(char* why, size_t whySize) {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&openTransportLibrary), &info) || !info.dli_fname) {
    snprintf(why, whySize, "cannot find the engine library's own path");
    return nullptr;
  }
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  path = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/libq4sock.so";
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* e = dlerror();
    snprintf(why, whySize, "cannot load %s: %s", path.c_str(), e ? e : "unknown reason");
  }
  return library;
}

void* resolveTransportEntry(void* library, const TransportEntry& entry) {
  return dlsym(library, entry.name);
}

void closeTransportLibrary(void* library) {
  dlclose(library);
}
