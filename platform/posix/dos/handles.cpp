// Handles are descriptors, found in a table indexed by the descriptor and
// read without a lock: seeks and reads are the hot path of a scan. Open and
// close publish and withdraw a handle's slot atomically; the state behind
// one handle is used by one thread at a time, as a DOS handle with its one
// file position is.
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

#include "platform/posix/dos/calls.h"
#include "platform/posix/dos/internal.h"

namespace q4dos {
namespace {

// The table of handles: blocks of slots, made on first use and kept for the
// life of the process. Its reach is the system's default ceiling of
// descriptors (2^20); an open that gets a descriptor beyond it fails.
constexpr int kSlotsPerBlock = 1024;
constexpr int kBlockCount = 1024;
struct Block {
  std::atomic<Handle*> slot[kSlotsPerBlock];
};
std::atomic<Block*> blocks[kBlockCount];
std::mutex blocksLock;  // taken only to add a block

}  // namespace

// The handle of descriptor `fd`, or null when _sopen_s did not hand it out.
Handle* find(int fd) {
  if (fd < 0 || fd >= kSlotsPerBlock * kBlockCount) return nullptr;
  Block* b = blocks[fd / kSlotsPerBlock].load(std::memory_order_acquire);
  return b ? b->slot[fd % kSlotsPerBlock].load(std::memory_order_acquire) : nullptr;
}

// Makes `h` the handle of `fd` and returns the one that was there (a
// descriptor closed behind the layer's back), or null. False, with nothing
// changed, when `fd` lies beyond the table or a block cannot be made.
bool attach(int fd, Handle* h, Handle** old) {
  if (fd < 0 || fd >= kSlotsPerBlock * kBlockCount) return false;
  std::atomic<Block*>& at = blocks[fd / kSlotsPerBlock];
  Block* b = at.load(std::memory_order_acquire);
  if (!b) {
    std::lock_guard<std::mutex> g(blocksLock);
    b = at.load(std::memory_order_acquire);
    if (!b) {
      b = new (std::nothrow) Block{};
      if (!b) return false;
      at.store(b, std::memory_order_release);
    }
  }
  *old = b->slot[fd % kSlotsPerBlock].exchange(h, std::memory_order_acq_rel);
  return true;
}

// Withdraws the handle of `fd` and returns it, or null.
Handle* detach(int fd) {
  if (fd < 0 || fd >= kSlotsPerBlock * kBlockCount) return nullptr;
  Block* b = blocks[fd / kSlotsPerBlock].load(std::memory_order_acquire);
  return b ? b->slot[fd % kSlotsPerBlock].exchange(nullptr, std::memory_order_acq_rel) : nullptr;
}

void unmap(Handle& h) {
  if (h.map) q4dos::dosCalls.munmap(const_cast<char*>(h.map), h.mapLen);
  h.map = nullptr;
  h.mapLen = 0;
}

// Ends a handle that has left the table.
void dispose(Handle* h) {
  unmap(*h);
  delete h;
}

bool lookup(int handle, long long* pos) {
  Handle* h = find(handle);
  if (!h) return false;
  *pos = h->pos;
  return true;
}

void setPosition(int handle, long long pos) {
  if (Handle* h = find(handle)) h->pos = pos;
}

// Puts the bytes just written at `at` into the handle's read-ahead, where
// it holds them, so that it never serves stale bytes.
void updateCache(int handle, long long at, const char* p, size_t n) {
  Handle* found = find(handle);
  if (!found || found->cacheLen == 0) return;
  Handle& h = *found;
  long long lo = std::max(at, h.cacheStart);
  long long hi =
      std::min(at + static_cast<long long>(n), h.cacheStart + static_cast<long long>(h.cacheLen));
  if (lo < hi)
    memcpy(h.cache.get() + (lo - h.cacheStart), p + (lo - at), static_cast<size_t>(hi - lo));
}

// Up to `len` bytes at `pos` with pread, going on after a short transfer
// until the end of the file: the count read, or -1 when nothing could be.
int readAt(int fd, char* p, size_t len, long long pos) {
  size_t done = 0;
  while (done < len) {
    ssize_t r = q4dos::dosCalls.pread(fd, p + done, len - done,
                                      static_cast<off_t>(pos + static_cast<long long>(done)));
    if (r < 0) {
      if (errno == EINTR) continue;
      if (done == 0) return -1;
      break;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<int>(done);
}

}  // namespace q4dos
