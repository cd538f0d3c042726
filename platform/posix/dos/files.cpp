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
// with every writer; mapped.cpp says how a file cut or grown by another
// opener is followed. The table of handles is handles.cpp, the resolution of
// DOS names names.cpp.
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <time.h>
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
#include "platform/posix/dos/internal.h"

using q4dos::attach;
using q4dos::detach;
using q4dos::dispose;
using q4dos::exists;
using q4dos::find;
using q4dos::Handle;
using q4dos::kReadAhead;
using q4dos::lookup;
using q4dos::readAt;
using q4dos::readShared;
using q4dos::resolve;
using q4dos::resolveNew;
using q4dos::setPosition;
using q4dos::updateCache;

namespace {

// Whether this thread's latest _sopen_s met another opener's sharing lock.
thread_local bool refusedBySharing = false;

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
