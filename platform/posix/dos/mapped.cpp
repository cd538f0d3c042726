// Mapped reads of the DOS layer's shared handles.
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
#include <errno.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/posix/dos/calls.h"
#include "platform/posix/dos/internal.h"

namespace q4dos {
namespace {

// Reads a shared handle makes with pread before it maps its file, and again
// after a mapping could not be made: a file opened for a few reads (the
// editor's) never pays for a mapping.
constexpr unsigned kReadsBeforeMap = 16;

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
}  // namespace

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

}  // namespace q4dos
