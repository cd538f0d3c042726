// File services of the DOS layer on POSIX: open with a sharing mode, read
// and write at a handle's position, length, size change, commit, delete,
// rename and the write-permission test, with DOS names resolved without
// regard to case.
//
// Sharing modes are whole-file flock locks, taken when the handle is opened
// and held until it is closed. They belong to the open file description, so
// a second open in the same process meets the first one's lock just as an
// open in another process does, and they work on a descriptor opened for
// reading only (an fcntl write lock would need one opened for writing).
//
// Each handle keeps its own file position here; reads and writes are single
// pread and pwrite calls at it, so a seek costs no system call. A handle
// opened deny-read-and-write reads ahead in blocks of 64 KiB, since nobody
// else may change the file under it. A shared handle must see what others
// write at once, as a pread does: after a few reads it maps its file shared
// and copies each read out of the mapping, which the system keeps coherent
// with every writer; "Mapped reads" below says how a file cut or grown by
// another opener is followed.
//
// Handles are descriptors, found in a table indexed by the descriptor and
// read without a lock: seeks and reads are the hot path of a scan. Open and
// close publish and withdraw a handle's slot atomically; the state behind
// one handle is used by one thread at a time, as a DOS handle with its one
// file position is.
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <setjmp.h>
#include <share.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include <q4/dosrt.h>
#include <q4/stdhandles.h>

#include "platform/posix/dos/calls.h"
#include "platform/posix/dos/files.h"

namespace {

// Bytes an exclusive handle reads ahead.
constexpr size_t kReadAhead = size_t{64} * 1024;

// Reads a shared handle makes with pread before it maps its file, and again
// after a mapping could not be made: a file opened for a few reads (the
// editor's) never pays for a mapping.
constexpr unsigned kReadsBeforeMap = 16;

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

// Whether this thread's latest _sopen_s met another opener's sharing lock.
thread_local bool refusedBySharing = false;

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

// ---- Mapped reads ------------------------------------------------------------
//
// Shared opens exclude no other shared opener, so the file under a mapping
// may be cut at any time. A page of the mapping that lies wholly past the
// new end then faults with SIGBUS when it is read: the copy out of the
// mapping runs under a recovery point of the calling thread, to which the
// layer's handler jumps back when the fault lies in the bytes being copied
// (every other SIGBUS goes on to the action that was there before). The read
// is then made with pread, which gives the short read at the new end, and
// the file is mapped again at its new size. The rest of the page that holds
// the new end reads as zero bytes without a fault, so a copy holding a zero
// byte asks for the file's size before it is believed. A read that reaches
// past the mapping asks for the size too, and maps the file again when it
// grew.

// The bytes the calling thread is copying out of a mapping, and where it
// goes on when they fault.
struct Recovery {
  sigjmp_buf env;
  const char* lo;
  const char* hi;
};
thread_local Recovery* volatile recovery = nullptr;

std::mutex guardLock;
std::atomic<bool> guardReady{false};
struct sigaction previousBus;  // the SIGBUS action before the layer's

void onBus(int sig, siginfo_t* info, void* context) {
  Recovery* r = recovery;
  if (r && info) {
    const char* at = static_cast<const char*>(info->si_addr);
    if (at >= r->lo && at < r->hi) {
      recovery = nullptr;
      // The jump does not restore the signal mask (the copy saves none, to
      // spare a system call): put back the interrupted code's, which a
      // wrapper around this handler (a sanitizer's) may have widened.
      if (context)
        pthread_sigmask(SIG_SETMASK, &static_cast<ucontext_t*>(context)->uc_sigmask, nullptr);
      siglongjmp(r->env, 1);
    }
  }
  bool sent = !info || info->si_code <= 0;  // by kill or raise, not by a fault
  if (previousBus.sa_flags & SA_SIGINFO) {
    previousBus.sa_sigaction(sig, info, context);
    return;
  }
  if (previousBus.sa_handler == SIG_IGN && sent) return;
  if (previousBus.sa_handler != SIG_DFL && previousBus.sa_handler != SIG_IGN) {
    previousBus.sa_handler(sig);
    return;
  }
  // The default action: a fault repeats under it when the faulting
  // instruction runs again; a signal that was sent is sent once more.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGBUS, &dfl, nullptr);
  if (sent) raise(SIGBUS);
}

// Installs the SIGBUS handler once; false when it cannot be installed.
bool installGuard() {
  if (guardReady.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> g(guardLock);
  if (guardReady.load(std::memory_order_relaxed)) return true;
  struct sigaction act {};
  act.sa_sigaction = onBus;
  // Not blocked while it runs: the jump back leaves the handler without
  // restoring a signal mask, which would cost a system call on every copy.
  act.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&act.sa_mask);
  if (q4dos::dosCalls.sigaction(SIGBUS, &act, &previousBus) != 0) return false;
  guardReady.store(true, std::memory_order_release);
  return true;
}

// Copies `n` bytes out of a mapping; false when a page of them faulted.
bool copyGuarded(char* to, const char* from, size_t n) {
  Recovery r;
  r.lo = from;
  r.hi = from + n;
  if (sigsetjmp(r.env, 0) != 0) return false;
  recovery = &r;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  memcpy(to, from, n);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  recovery = nullptr;
  return true;
}

// The size of the file of `fd`, or -1.
long long sizeOf(int fd) {
  struct stat st;
  return q4dos::dosCalls.fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Maps the file of shared handle `fd` at `size` bytes in place of any
// mapping it has; false, with the handle left unmapped to read with pread,
// when the file is empty or the mapping fails (fault point "dos.map").
// errno is left as it was: the read this serves has not failed.
bool mapFile(int fd, Handle& h, long long size) {
  int saved = errno;
  unmap(h);
  h.reads = 0;
  bool done = false;
  if (size > 0 && installGuard() && q4fault::hitErrno(q4fault::dos_map) == 0) {
    void* m =
        q4dos::dosCalls.mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    if (m != MAP_FAILED) {
      h.map = static_cast<const char*>(m);
      h.mapLen = static_cast<size_t>(size);
      done = true;
    }
  }
  errno = saved;
  return done;
}

// Copies `n` bytes at `pos` out of the mapping of shared handle `fd`, which
// holds them: the count, short when they reach past a new end of the file,
// or -1 when they are to be read with pread.
int copyOut(int fd, Handle& h, char* p, long long pos, size_t n) {
  if (!copyGuarded(p, h.map + pos, n)) {
    mapFile(fd, h, sizeOf(fd));  // cut under the mapping: what is left of it
    return -1;
  }
  if (!memchr(p, 0, n)) return static_cast<int>(n);
  long long size = sizeOf(fd);  // zero bytes may lie past a new end
  if (size < 0) return -1;
  long long end = pos + static_cast<long long>(n);
  return static_cast<int>(size >= end ? static_cast<long long>(n) : size > pos ? size - pos : 0);
}

// One read of `len` bytes at a shared handle's position, which it moves
// past the bytes read: the count (short at the end of the file), or -1.
int readShared(int fd, Handle& h, char* p, size_t len) {
  long long pos = h.pos;
  if (!h.map && h.readable && ++h.reads > kReadsBeforeMap) mapFile(fd, h, sizeOf(fd));
  int r = -1;
  if (h.map && len > 0) {
    long long end = pos + static_cast<long long>(len);
    long long mapped = static_cast<long long>(h.mapLen);
    if (end <= mapped) {
      r = copyOut(fd, h, p, pos, len);
    } else {
      // Past the mapping: the file grew, or the read reaches its end.
      long long size = sizeOf(fd);
      if (size > mapped && mapFile(fd, h, size)) mapped = size;
      if (size >= 0 && size <= mapped) {
        long long stop = std::min(end, size);
        r = stop > pos ? copyOut(fd, h, p, pos, static_cast<size_t>(stop - pos)) : 0;
      }
    }
  }
  if (r < 0) r = readAt(fd, p, len, pos);
  if (r > 0) h.pos = pos + r;
  return r;
}

char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameIgnoringCase(const char* a, const std::string& b) {
  size_t i = 0;
  for (; a[i] && i < b.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return a[i] == '\0' && i == b.size();
}

bool exists(const std::string& path) {
  struct stat st;
  return q4dos::dosCalls.stat(path.c_str(), &st) == 0;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The POSIX path of a DOS name: backslashes become slashes, and every
// component that does not exist as written is matched without regard to
// case. A component that matches nothing, or several entries that differ
// only in case (which of them was meant cannot be told), is kept as
// written with the components after it, so the caller's call fails as for
// a missing file; `ambiguous`, when given, tells the second case.
std::string resolve(const char* name, bool* ambiguous = nullptr) {
  std::string path(name);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty() || exists(path)) return path;

  std::string out;
  size_t i = 0;
  if (path[0] == '/') {
    out = "/";
    i = 1;
  }
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty()) continue;
    std::string exact = join(out, part);
    if (part == "." || part == ".." || exists(exact)) {
      out = exact;
      continue;
    }
    std::string found;
    int matches = 0;
    if (DIR* d = q4dos::dosCalls.opendir(out.empty() ? "." : out.c_str())) {
      while (struct dirent* e = q4dos::dosCalls.readdir(d)) {
        if (sameIgnoringCase(e->d_name, part)) {
          found = e->d_name;
          ++matches;
        }
      }
      q4dos::dosCalls.closedir(d);
    }
    if (matches > 1 && ambiguous) *ambiguous = true;
    if (matches != 1) {
      out = exact;
      if (i < path.size()) out = join(out, path.substr(i));
      return out;
    }
    out = join(out, found);
  }
  return out;
}

// The path at which a new entry named by `name` goes: its folder resolved,
// its last component as written unless an entry of that name exists.
std::string resolveNew(const char* name) {
  std::string path(name);
  std::replace(path.begin(), path.end(), '\\', '/');
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return resolve(name);
  std::string dir = path.substr(0, slash);
  std::string last = path.substr(slash + 1);
  std::string whole = resolve(path.c_str());
  if (exists(whole)) return whole;
  return join(dir.empty() ? std::string("/") : resolve(dir.c_str()), last);
}

}  // namespace

namespace q4dos {

int openRefusedBySharing() {
  return refusedBySharing ? 1 : 0;
}

int nameIsAmbiguous(const char* name) {
  if (!name) return 0;
  bool ambiguous = false;
  resolve(name, &ambiguous);
  return ambiguous ? 1 : 0;
}

bool fileWrite(int handle, const void* buf, unsigned int count, int* result) {
  long long pos = 0;
  if (!lookup(handle, &pos)) return false;
  if (q4fault::hitErrno(q4fault::dos_write) != 0) {
    *result = -1;
    return true;
  }
  size_t len = q4fault::cap(q4fault::dos_write, count);
  // A write that would cross the process's file size limit is refused
  // whole: the system would cut it short at the limit, leaving part of it.
  struct rlimit limit;
  if (len > 0 && dosCalls.fileSizeLimit(&limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<unsigned long long>(pos) + len > limit.rlim_cur) {
    errno = EFBIG;
    *result = -1;
    return true;
  }
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t r = dosCalls.pwrite(handle, p + done, len - done,
                                static_cast<off_t>(pos + static_cast<long long>(done)));
    if (r < 0) {
      if (errno == EINTR) continue;
      if (done == 0) {
        *result = -1;
        return true;
      }
      break;
    }
    if (r == 0) {
      if (done == 0) {
        errno = ENOSPC;
        *result = -1;
        return true;
      }
      break;
    }
    done += static_cast<size_t>(r);
  }
  updateCache(handle, pos, p, done);
  setPosition(handle, pos + static_cast<long long>(done));
  *result = static_cast<int>(done);
  return true;
}

}  // namespace q4dos

extern "C" {

errno_t _sopen_s(int* handle, const char* name, int oflag, int shflag, int pmode) {
  return q4dos::openWithMode(handle, name, oflag, shflag, (pmode & _S_IWRITE) ? 0666 : 0444);
}

}  // extern "C"

namespace q4dos {

errno_t openWithMode(int* handle, const char* name, int oflag, int shflag, mode_t mode) {
  refusedBySharing = false;
  if (!handle) return errno = EINVAL;
  *handle = -1;
  if (!name) return errno = EINVAL;
  if (q4fault::hitErrno(q4fault::dos_sopen) != 0) return errno;

  // Never blocks: a FIFO opened for reading would wait for a writer here.
  // Anything but a regular file is refused below.
  int flags = O_CLOEXEC | O_NONBLOCK;
  switch (oflag & (_O_RDONLY | _O_WRONLY | _O_RDWR)) {
    case _O_RDONLY:
      flags |= O_RDONLY;
      break;
    case _O_WRONLY:
      flags |= O_WRONLY;
      break;
    case _O_RDWR:
      flags |= O_RDWR;
      break;
    default:
      return errno = EINVAL;
  }
  if (oflag & _O_APPEND) flags |= O_APPEND;
  if (oflag & _O_CREAT) flags |= O_CREAT;
  if (oflag & _O_TRUNC) flags |= O_TRUNC;
  if (oflag & _O_EXCL) flags |= O_EXCL;

  int lockOp = 0;
  switch (shflag) {
    case _SH_DENYNO:
      lockOp = LOCK_SH;
      break;
    case _SH_DENYRW:
    case _SH_DENYWR:
    case _SH_DENYRD:
      lockOp = LOCK_EX;
      break;
    default:
      return errno = EINVAL;
  }

  std::string path = (oflag & _O_CREAT) ? resolveNew(name) : resolve(name);
  int fd = q4dos::dosCalls.open(path.c_str(), flags, mode);
  if (fd < 0) return errno;
  if (fd <= 2) {
    // A standard handle was closed: the file moves above them, and the
    // handle goes back onto the null device, so that console output never
    // lands in the file.
    int high = q4dos::dosCalls.fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    q4dos::dosCalls.close(fd);
    q4::openStandardHandles();
    if (high < 0) return errno = err;
    fd = high;
  }

  struct stat st;
  int err = 0;
  // Each test runs only after those above it passed; two of them report
  // errno, as meant. NOLINTNEXTLINE(bugprone-branch-clone)
  if (q4dos::dosCalls.fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EACCES;  // a directory, FIFO, device or socket is no data file
  } else if (q4dos::dosCalls.fcntl(fd, F_SETFL, flags & O_APPEND) != 0) {
    err = errno;
  } else {
    while (q4dos::dosCalls.flock(fd, lockOp | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      err = (errno == EWOULDBLOCK) ? EACCES : errno;
      refusedBySharing = errno == EWOULDBLOCK;
      break;
    }
  }
  if (err != 0) {
    q4dos::dosCalls.close(fd);
    return errno = err;
  }
  Handle* h = new (std::nothrow) Handle();
  Handle* old = nullptr;
  if (!h || !attach(fd, h, &old)) {
    err = h ? EMFILE : ENOMEM;  // a descriptor beyond the table, or no memory
    delete h;
    q4dos::dosCalls.close(fd);
    return errno = err;
  }
  h->exclusive = lockOp == LOCK_EX;
  h->readable = (flags & O_ACCMODE) != O_WRONLY;
  if (old) dispose(old);
  *handle = fd;
  return 0;
}

}  // namespace q4dos

extern "C" {

int _sopen(const char* name, int oflag, int shflag, ...) {
  int pmode = 0;
  if (oflag & _O_CREAT) {
    va_list ap;
    va_start(ap, shflag);
    pmode = va_arg(ap, int);
    va_end(ap);
  }
  int handle = -1;
  return _sopen_s(&handle, name, oflag, shflag, pmode) == 0 ? handle : -1;
}

int _close(int handle) {
  if (Handle* h = detach(handle)) dispose(h);
  // A refused close still lets go of the descriptor, as close(2) does.
  int injected = q4fault::hitErrno(q4fault::dos_close);
  int r = q4dos::dosCalls.close(handle);
  if (injected != 0) {
    errno = injected;
    return -1;
  }
  return r == 0 ? 0 : -1;
}

long _lseek(int handle, long offset, int origin) {
  if (q4fault::hitErrno(q4fault::dos_lseek) != 0) return -1;
  long long pos = 0;
  if (!lookup(handle, &pos)) {
    errno = EBADF;
    return -1;
  }
  long long base = 0;
  switch (origin) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = pos;
      break;
    case SEEK_END: {
      struct stat st;
      if (q4dos::dosCalls.fstat(handle, &st) != 0) return -1;
      base = st.st_size;
      break;
    }
    default:
      errno = EINVAL;
      return -1;
  }
  long long next = base + offset;
  if (next < 0) {
    errno = EINVAL;
    return -1;
  }
  setPosition(handle, next);
  return static_cast<long>(next);
}

int _read(int handle, void* buf, unsigned int count) {
  if (q4fault::hitErrno(q4fault::dos_read) != 0) return -1;
  size_t len = q4fault::cap(q4fault::dos_read, count);
  char* p = static_cast<char*>(buf);
  Handle* found = find(handle);
  if (!found) {
    for (;;) {
      ssize_t r = q4dos::dosCalls.read(handle, buf, len);
      if (r < 0 && errno == EINTR) continue;
      return static_cast<int>(r);
    }
  }
  Handle& h = *found;
  if (!h.exclusive) return readShared(handle, h, p, len);
  long long pos = h.pos;
  if (len > 0 && len <= kReadAhead) {
    // An exclusive handle reads ahead: nobody else may change the file
    // while it is open, and its own writes update what was read ahead.
    long long end = h.cacheStart + static_cast<long long>(h.cacheLen);
    if (pos < h.cacheStart || pos + static_cast<long long>(len) > end) {
      if (!h.cache) h.cache.reset(new char[kReadAhead]);
      ssize_t r;
      do {
        r = q4dos::dosCalls.pread(handle, h.cache.get(), kReadAhead, static_cast<off_t>(pos));
      } while (r < 0 && errno == EINTR);
      if (r < 0) {
        h.cacheLen = 0;
        return -1;
      }
      h.cacheStart = pos;
      h.cacheLen = static_cast<size_t>(r);
      end = pos + r;
    }
    size_t n = std::min(len, static_cast<size_t>(end - pos));
    memcpy(p, h.cache.get() + (pos - h.cacheStart), n);
    h.pos = pos + static_cast<long long>(n);
    return static_cast<int>(n);
  }
  int r = readAt(handle, p, len, pos);
  if (r > 0) h.pos = pos + r;
  return r;
}

long _filelength(int handle) {
  if (q4fault::hitErrno(q4fault::dos_filelength) != 0) return -1;
  struct stat st;
  if (q4dos::dosCalls.fstat(handle, &st) != 0) return -1;
  return static_cast<long>(st.st_size);
}

errno_t _chsize_s(int handle, long long size) {
  if (q4fault::hitErrno(q4fault::dos_chsize) != 0) return errno;
  if (size < 0) return errno = EINVAL;
  Handle* h = find(handle);
  if (!h) return errno = EBADF;
  if (q4dos::dosCalls.ftruncate(handle, static_cast<off_t>(size)) != 0) return errno;
  h->cacheLen = 0;
  return 0;
}

int _commit(int handle) {
  if (q4fault::hitErrno(q4fault::dos_commit) != 0) return -1;
  return q4dos::dosCalls.fsync(handle) == 0 ? 0 : -1;
}

int _access(const char* name, int mode) {
  if (!name) {
    errno = EINVAL;
    return -1;
  }
  if (q4fault::hitErrno(q4fault::dos_access) != 0) return -1;
  std::string path = resolve(name);
  struct stat st;
  if (q4dos::dosCalls.stat(path.c_str(), &st) != 0) return -1;
  if (mode & 4) {
    if (q4dos::dosCalls.access(path.c_str(), R_OK) != 0) return -1;
  }
  if (mode & 2) {
    if (q4dos::dosCalls.access(path.c_str(), W_OK) != 0) return -1;
    if (!S_ISDIR(st.st_mode) && (st.st_mode & 0222) == 0) {
      errno = EACCES;
      return -1;
    }
  }
  return 0;
}

int _unlink(const char* name) {
  if (!name) {
    errno = EINVAL;
    return -1;
  }
  if (q4fault::hitErrno(q4fault::dos_unlink) != 0) return -1;
  std::string path = resolve(name);
  return q4dos::dosCalls.unlink(path.c_str()) == 0 ? 0 : -1;
}

int q4dos_rename(const char* oldName, const char* newName) {
  if (!oldName || !newName) {
    errno = EINVAL;
    return -1;
  }
  if (q4fault::hitErrno(q4fault::dos_rename) != 0) return -1;
  std::string from = resolve(oldName);
  std::string to = resolveNew(newName);
  if (q4dos::dosCalls.renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) ==
      0) {
    return 0;
  }
  if (errno == EINVAL || errno == ENOSYS) {  // a file system without no-replace renames
    if (exists(to)) {
      errno = EACCES;
      return -1;
    }
    if (q4dos::dosCalls.renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) return 0;
  }
  if (errno == EEXIST) errno = EACCES;
  return -1;
}

}  // extern "C"

// ---- Updating a data file in place ----------------------------------------------
//
// The update lock is an open-file-description lock (F_OFD_SETLK) on one byte
// at 4 GiB: it belongs to the handle, as the sharing modes' flock locks do,
// but the two kinds never meet, so a shared reader's flock neither blocks an
// editor nor is blocked by one. Nothing the format addresses lies there.

namespace {

// Byte the update lock covers: past the format's 32-bit positions.
constexpr off_t kUpdateLockByte = 1LL << 32;
// Pause between two tries of a held update lock.
constexpr int kLockPollMs = 20;
// Added to the data file's name to name its journal.
constexpr char kJournalSuffix[] = "-journal";

void fillStamp(const struct stat& st, q4dos::FileStamp* stamp) {
  stamp->volume = static_cast<unsigned long long>(st.st_dev);
  stamp->index = static_cast<unsigned long long>(st.st_ino);
  stamp->size = static_cast<long long>(st.st_size);
  stamp->modified = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  stamp->links = static_cast<unsigned long>(st.st_nlink);
}

// The file a DOS name names, with every symbolic link followed, so that
// each name of a linked file finds the one journal beside its target.
// Empty, with errno set, when it cannot be told (a loop of links, a
// missing file).
std::string finalPath(const char* name) {
  std::string path = resolve(name);
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::string();
  std::string out(real);
  ::free(real);
  return out;
}

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The journal's name for the data file `name` into `journal`: 0, or an
// errno value.
int journalPath(const char* name, char* journal, size_t size) {
  if (!name || !journal) return errno = EINVAL;
  std::string target = finalPath(name);
  if (target.empty()) return errno;
  target += kJournalSuffix;
  if (target.size() + 1 > size) return errno = ENAMETOOLONG;
  memcpy(journal, target.c_str(), target.size() + 1);
  return 0;
}

struct flock updateLockRecord(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kUpdateLockByte;
  lock.l_len = 1;
  return lock;
}

}  // namespace

namespace q4dos {

int stampHandle(int handle, FileStamp* stamp) {
  if (!stamp) return errno = EINVAL;
  if (q4fault::hitErrno(q4fault::dos_stamp) != 0) return errno;
  struct stat st;
  if (dosCalls.fstat(handle, &st) != 0) return errno;
  fillStamp(st, stamp);
  return 0;
}

int stampName(const char* name, FileStamp* stamp) {
  if (!name || !stamp) return errno = EINVAL;
  if (q4fault::hitErrno(q4fault::dos_stamp) != 0) return errno;
  std::string path = resolve(name);
  struct stat st;
  if (dosCalls.stat(path.c_str(), &st) != 0) return errno;
  fillStamp(st, stamp);
  return 0;
}

int lockForUpdate(int handle, int waitMs) {
  if (q4fault::hitErrno(q4fault::dos_lock) != 0) return errno;
  struct flock lock = updateLockRecord(F_WRLCK);
  int waited = 0;
  for (;;) {
    if (dosCalls.fcntlLock(handle, F_OFD_SETLK, &lock) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) return errno;
    if (waited >= waitMs) return errno = EBUSY;
    struct timespec pause = {0, kLockPollMs * 1000000L};
    nanosleep(&pause, nullptr);
    waited += kLockPollMs;
  }
}

int unlockUpdate(int handle) {
  if (q4fault::hitErrno(q4fault::dos_lock) != 0) return errno;
  struct flock lock = updateLockRecord(F_UNLCK);
  while (dosCalls.fcntlLock(handle, F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int updateLockHeld(int handle) {
  if (q4fault::hitErrno(q4fault::dos_lock) != 0) return errno;
  // Asking needs no write access: a reader can tell a live update.
  struct flock lock = updateLockRecord(F_WRLCK);
  while (dosCalls.fcntlLock(handle, F_OFD_GETLK, &lock) != 0) {
    if (errno != EINTR) return errno;
  }
  return lock.l_type == F_UNLCK ? 0 : 1;
}

int findJournal(const char* name, char* journal, size_t size) {
  if (q4fault::hitErrno(q4fault::dos_journal) != 0) return errno;
  if (journalPath(name, journal, size) != 0) return errno;
  // The name was made here, exactly: no other spelling is looked for.
  struct stat st;
  if (dosCalls.stat(journal, &st) != 0) return errno;
  return 0;
}

int createJournal(const char* name, int dataHandle, char* journal, size_t size, int* handle) {
  if (!handle) return errno = EINVAL;
  *handle = -1;
  if (q4fault::hitErrno(q4fault::dos_journal) != 0) return errno;
  struct stat data;
  if (dosCalls.fstat(dataHandle, &data) != 0) return errno;
  if (journalPath(name, journal, size) != 0) return errno;
  // It holds the data file's bytes: made readable by its owner only, then
  // given the data file's rights, never more than those.
  int h = -1;
  errno_t e = openWithMode(&h, journal, _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _SH_DENYRW, 0600);
  if (e != 0) return errno = e;
  // The owner and group where this process may give them (root editing
  // another user's file), so that the file's owner can undo a stopped
  // update; otherwise they stay this process's.
  (void)dosCalls.fchown(h, data.st_uid, data.st_gid);
  int err = 0;
  if (dosCalls.fchmod(h, data.st_mode & 0666) != 0) err = errno;
  if (err != 0) {
    _close(h);
    dosCalls.unlink(journal);
    return errno = err;
  }
  *handle = h;
  return 0;
}

int folderCommitsRemoval() {
  return 1;
}

int commitFolder(const char* name) {
  if (!name) return errno = EINVAL;
  if (q4fault::hitErrno(q4fault::dos_commitdir) != 0) return errno;
  // The name of a file just removed names its folder still.
  std::string target = finalPath(name);
  if (target.empty()) target = resolveNew(name);
  int dir = dosCalls.open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir < 0) return errno;
  int r = dosCalls.fsync(dir);
  int err = errno;
  dosCalls.close(dir);
  return r == 0 ? 0 : (errno = err);
}

}  // namespace q4dos
