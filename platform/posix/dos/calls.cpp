// The DOS layer's call table, filled with the real system calls.
#include "platform/posix/dos/calls.h"

#include <errno.h>
#include <stdlib.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace q4dos {

namespace {

// pthread_getattr_np, without its cost on the main thread: there glibc reads
// and parses /proc/self/maps to find the stack, which is most of a short
// program's own start-up. The main thread's stack ends at the page above
// the program's file name, which the system puts at its top, and may grow
// down to the stack size limit; with no limit set, the long way is taken.
int stackAttributes(pthread_t thread, pthread_attr_t* attr) {
  struct rlimit limit;
  uintptr_t top = getauxval(AT_EXECFN);
  if (top == 0 || gettid() != getpid() || getrlimit(RLIMIT_STACK, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY) {
    return ::pthread_getattr_np(thread, attr);
  }
  uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  top = (top + strlen(reinterpret_cast<const char*>(top)) + page) & ~(page - 1);
  size_t size = static_cast<size_t>(limit.rlim_cur) & ~(page - 1);
  if (size == 0 || size > top) return ::pthread_getattr_np(thread, attr);
  int r = pthread_attr_init(attr);
  if (r != 0) return r;
  r = pthread_attr_setstack(attr, reinterpret_cast<void*>(top - size), size);
  if (r != 0) pthread_attr_destroy(attr);
  return r;
}

DosCalls realCalls() {
  DosCalls s{};
  s.write = ::write;
  s.read = ::read;
  s.isatty = ::isatty;
  s.tcgetattr = ::tcgetattr;
  s.tcsetattr = ::tcsetattr;
  s.calloc = ::calloc;
  s.free = ::free;
  s.getattr = stackAttributes;
  s.open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); };
  s.close = ::close;
  s.pread = ::pread;
  s.pwrite = ::pwrite;
  s.fstat = ::fstat;
  s.fcntl = [](int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); };
  s.stat = ::stat;
  s.flock = ::flock;
  s.ftruncate = ::ftruncate;
  s.fsync = ::fsync;
  s.fileSizeLimit = [](struct rlimit* limit) { return ::getrlimit(RLIMIT_FSIZE, limit); };
  s.access = ::access;
  s.unlink = ::unlink;
  s.renameat2 = ::renameat2;
  s.fcntlLock = [](int fd, int cmd, struct flock* lock) { return ::fcntl(fd, cmd, lock); };
  s.fchmod = ::fchmod;
  s.fchown = ::fchown;
  s.opendir = ::opendir;
  s.readdir = ::readdir;
  s.closedir = ::closedir;
  s.mmap = ::mmap;
  s.munmap = ::munmap;
  s.sigaction = ::sigaction;
  return s;
}

}  // namespace

DosCalls dosCalls = realCalls();

void resetDosCalls() {
  dosCalls = realCalls();
}

}  // namespace q4dos
