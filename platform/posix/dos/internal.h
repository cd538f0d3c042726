// What the DOS layer's file services share among their files: the handle
// table (handles.cpp), the mapped reads of shared handles (mapped.cpp) and
// the resolution of DOS names (names.cpp).
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <memory>
#include <string>

namespace q4dos {

// Bytes an exclusive handle reads ahead.
constexpr size_t kReadAhead = size_t{64} * 1024;

// What the layer keeps for each handle that _sopen_s handed out.
struct Handle {
  long long pos = 0;              // file position
  bool exclusive = false;         // opened deny-read-and-write
  bool readable = false;          // opened for reading: a shared handle may map its file
  std::unique_ptr<char[]> cache;  // read-ahead bytes, exclusive handles only
  long long cacheStart = 0;       // file offset of cache[0]
  size_t cacheLen = 0;            // valid bytes in the cache
  unsigned reads = 0;             // pread reads since the last attempt to map
  const char* map = nullptr;      // the file mapped shared, shared handles only
  size_t mapLen = 0;              // bytes of the file in `map`: its size when mapped
};

// ---- The handle table (handles.cpp) ----
Handle* find(int fd);
bool attach(int fd, Handle* h, Handle** old);
Handle* detach(int fd);
void unmap(Handle& h);
void dispose(Handle* h);
bool lookup(int handle, long long* pos);
void setPosition(int handle, long long pos);
void updateCache(int handle, long long at, const char* p, size_t n);
int readAt(int fd, char* p, size_t len, long long pos);

// ---- Mapped reads (mapped.cpp) ----
int readShared(int fd, Handle& h, char* p, size_t len);

// ---- DOS names (names.cpp) ----
bool exists(const std::string& path);
std::string resolve(const char* name, bool* ambiguous = nullptr);
std::string resolveNew(const char* name);

}  // namespace q4dos
