// The DOS layer's call table, filled with the real system calls.
#include "calls.h"

#include <errno.h>
#include <q4/fault.h>
#include <stdlib.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace q4dos {

namespace {

DosCalls realCalls() {
  DosCalls s{};
  s.write = ::write;
  s.read = ::read;
  s.isatty = ::isatty;
  s.tcgetattr = ::tcgetattr;
  s.tcsetattr = ::tcsetattr;
  s.calloc = ::calloc;
  s.free = ::free;
  s.getattr = ::pthread_getattr_np;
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
  return s;
}

}  // namespace

DosCalls dosCalls = realCalls();

void resetDosCalls() {
  dosCalls = realCalls();
}

int faultHit(const char* name) {
  int e = q4fault::hit(name);
  if (e != 0) errno = e;
  return e;
}

size_t faultCap(const char* name, size_t len) {
  return q4fault::cap(name, len);
}

}  // namespace q4dos
