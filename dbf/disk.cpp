// Low-level file access through the DOS C run-time: open with an access and
// a sharing mode, positioned reads and writes, length, size change, commit,
// close, delete, rename and replace.
#include "dbf/disk.h"

#include "dbf/context.h"
#include "dbf/fault.h"
#include "dbf/names.h"
#include "dbf/pool.h"

#include <q4/dosrt.h>

#include <errno.h>
#include <fcntl.h>
#include <share.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
// Last: its rename must not meet a later <cstdio>.
#include <io.h>

namespace {

// Access test modes of _access.
constexpr int kAccessExists = 0;
constexpr int kAccessWrite = 2;

// Largest handle a Disk4 can hold.
constexpr int kHandleMax = 32767;

// Raises `code` in the disk's context with the file name as the detail
// line; returns the code.
int16_t raiseWithName(Disk4* disk, int16_t code) {
  if (disk->context) fault4raise(disk->context, code, disk->name);
  return code;
}

// Raises `code` with "File Name:" and the file name; returns the code.
int16_t raiseWithFileName(Disk4* disk, int16_t code) {
  if (disk->context) fault4raiseLines(disk->context, code, "File Name:", disk->name, nullptr);
  return code;
}

// Refuses a change to a read-only file: raises -930 with `line` in the
// disk's context, when it has one; returns the code.
int16_t refuseReadOnly(Disk4* disk, const char* line) {
  if (disk->context) fault4raise(disk->context, fault4unexpectedParameter, line);
  return fault4unexpectedParameter;
}

// The cause of a failed open, in words, for the causes the report's code
// does not tell: another program's exclusive use (refused although the
// file may be read; asked only of the open's own error, `fromOpen`: the
// flag tells of the thread's latest open), a loop of symbolic links. Null
// for the rest.
const char* openCause(int error, bool fromOpen) {
  if (error == ELOOP) return "The name leads into a loop of symbolic links.";
  if (error == EACCES && fromOpen && q4dos::openRefusedBySharing())
    return "The file is in use by another program.";
  return nullptr;
}

// Bytes that disk4write keeps on its stack while writing; longer writes
// keep the bytes they replace on the heap.
constexpr size_t kSmallWrite = 1024;

// Reads up to `len` bytes at the handle's position, going on after a short
// read until the end of the file: the count of bytes there, or -1.
int readWhole(int handle, char* buf, uint16_t len) {
  int had = 0;
  while (had < len) {
    int got = _read(handle, buf + had, static_cast<unsigned>(len - had));
    if (got < 0) return -1;
    if (got == 0) break;
    had += got;
  }
  return had;
}

// After a write at `pos` that stored `wrote` bytes of a longer buffer:
// writes back the `had` bytes that were there before, as far as the write
// reached, and cuts the file back to `oldLength` when the write lengthened
// it (a write that began past the end lengthened it from the old end, not
// from `pos`). Best effort: its own failures are not reported.
void putBack(Disk4* disk, int32_t pos, const char* old, int had, int wrote, long oldLength) {
  int restore = wrote < had ? wrote : had;
  if (_lseek(disk->handle, pos, SEEK_SET) != pos) return;
  if (restore > 0 && _write(disk->handle, old, static_cast<unsigned>(restore)) != restore) return;
  if (wrote > had) _chsize_s(disk->handle, oldLength);
}

}  // namespace

int16_t disk4open(Disk4* disk, Context4* ctx, const char* name, int16_t copyName) {
  return openDiskAs(disk, ctx, name, name, copyName);
}

int16_t openDiskAs(Disk4* disk, Context4* ctx, const char* path, const char* name,
                   int16_t copyName) {
  if (!disk || !ctx || !path || !name) return -1;
  if (errorPending(ctx)) return -1;

  memset(disk, 0, sizeof *disk);
  disk->context = ctx;
  disk->handle = -1;
  context4setError(ctx, 0);

  int handle = -1;
  int openError = 0;
  bool fromOpen = false;  // openError is the open's, not the existence test's
  if (_access(path, kAccessExists) != 0) {
    openError = errno;
  } else {
    int oflag = _O_RDWR;
    if (_access(path, kAccessWrite) != 0 || ctx->readOnly == 1) {
      disk->isReadOnly = 1;
      oflag = _O_RDONLY;
    }
    int share = ctx->exclusiveOpen ? _SH_DENYRW : _SH_DENYNO;
    errno_t e = _sopen_s(&handle, path, oflag | _O_BINARY, share, _S_IREAD | _S_IWRITE);
    if (e != 0) {
      openError = e;
      fromOpen = true;
      handle = -1;
    } else if (handle > kHandleMax) {
      _close(handle);
      handle = -1;
    }
  }
  if (handle < 0) {
    disk->isReadOnly = 0;
    if (ctx->errOpen) {
      // The detail line shows the name even when it is not kept.
      fault4raiseLines(ctx, fault4fileOpen, "File Name:", name, openCause(openError, fromOpen));
      return fault4fileOpen;
    }
    context4setError(ctx, disk4notOpenedCode);
    return disk4notOpenedCode;
  }
  disk->handle = static_cast<int16_t>(handle);

  if (copyName) {
    size_t size = strlen(name) + 1;
    char* copy = static_cast<char*>(heap4allocFor(ctx, static_cast<uint32_t>(size)));
    if (!copy) {
      disk4close(disk);
      fault4raise(ctx, fault4outOfMemory, nullptr);
      return fault4outOfMemory;
    }
    text4copy(copy, name, static_cast<uint16_t>(size));
    disk->name = copy;
    disk->ownsName = 1;
  } else {
    disk->name = const_cast<char*>(name);
  }
  disk->commitAllowed = 1;
  return 0;
}

int16_t disk4close(Disk4* disk) {
  if (!disk) return 0;
  Context4* ctx = disk->context;
  if (disk->handle < 0) return errorPending(ctx) ? -1 : 0;

  if (_close(disk->handle) != 0 && ctx) {
    fault4raise(ctx, fault4fileClose, disk->name ? disk->name : "Unknown Name");
  }
  if (disk->isTemporary && disk->name) disk4remove(disk->name);
  if (disk->ownsName) heap4free(disk->name);
  memset(disk, 0, sizeof *disk);
  disk->handle = -1;
  return errorPending(ctx) ? -1 : 0;
}

int16_t disk4isOpen(const Disk4* disk) {
  return (disk && disk->handle >= 0) ? 1 : 0;
}

uint16_t disk4read(Disk4* disk, int32_t pos, void* buf, uint16_t len) {
  if (!disk || !disk->context || errorPending(disk->context)) return 0;
  if (pos < 0 || _lseek(disk->handle, pos, SEEK_SET) != pos) {
    disk4readError(disk);
    return 0;
  }
  int got = _read(disk->handle, buf, len);
  if (got < 0) {
    disk4readError(disk);
    return 0;
  }
  return static_cast<uint16_t>(got);
}

int16_t disk4readAll(Disk4* disk, int32_t pos, void* buf, uint16_t len) {
  if (!disk || !disk->context || errorPending(disk->context)) return -1;
  if (pos < 0 || _lseek(disk->handle, pos, SEEK_SET) != pos) return disk4readError(disk);
  int got = _read(disk->handle, buf, len);
  if (got != static_cast<int>(len)) return disk4readError(disk);
  return 0;
}

int16_t disk4readError(Disk4* disk) {
  return raiseWithFileName(disk, fault4fileRead);
}

int16_t disk4write(Disk4* disk, int32_t pos, const void* buf, uint16_t len) {
  if (!disk || !disk->context || errorPending(disk->context)) return -1;
  if (disk->isReadOnly) {
    return refuseReadOnly(disk, "Attempt to write to a read-only file");
  }
  if (pos < 0 || _lseek(disk->handle, pos, SEEK_SET) != pos)
    return raiseWithName(disk, fault4fileWrite);
  // The bytes about to be replaced are read first, so that a write which
  // comes back short can put them back: what was written either lands
  // whole or leaves the old bytes (and the old length) in place.
  char small[kSmallWrite];
  char* old = small;
  if (len > sizeof small) {
    old = static_cast<char*>(q4dos::heapAlloc(len));
    if (!old) return raiseWithName(disk, fault4fileWrite);
  }
  int had = readWhole(disk->handle, old, len);
  // A read that reached the end tells the old length only when the write
  // starts inside the file; it is asked for whenever the write may
  // lengthen the file.
  long oldLength = static_cast<long>(pos) + had;
  if (had >= 0 && had < static_cast<int>(len)) oldLength = _filelength(disk->handle);
  int wrote = -1;
  if (had >= 0 && oldLength >= 0 && _lseek(disk->handle, pos, SEEK_SET) == pos) {
    wrote = _write(disk->handle, buf, len);
    if (wrote > 0 && wrote < static_cast<int>(len)) putBack(disk, pos, old, had, wrote, oldLength);
  }
  if (old != small) q4dos::heapFree(old);
  if (wrote != static_cast<int>(len)) return raiseWithName(disk, fault4fileWrite);
  if (disk->context->commitWrites) disk4flushKeep(disk);
  return 0;
}

int32_t disk4length(Disk4* disk) {
  if (!disk) return -1;
  long len = _filelength(disk->handle);
  if (len > INT32_MAX) {  // a length past 32 bits cannot be told
    if (disk->context) {
      fault4raiseLines(disk->context, fault4fileLength, disk->name, table4past2GB, nullptr);
    }
    return -1;
  }
  if (len < 0) {
    raiseWithName(disk, fault4fileLength);
    return -1;
  }
  return static_cast<int32_t>(len);
}

int16_t disk4setLength(Disk4* disk, int32_t newLen) {
  if (!disk || !disk->context) return -1;
  int16_t code = disk->context->errorCode;
  if (code >= 1 && code <= 199) return -1;
  if (disk->isReadOnly) {
    return refuseReadOnly(disk, "Attempt to change file length of a read-only file");
  }
  if (newLen < 0 || _chsize_s(disk->handle, newLen) != 0) {
    raiseWithFileName(disk, fault4fileSetLength);
    return -1;
  }
  return 0;
}

int16_t disk4flush(Disk4* disk) {
  if (!disk || disk->handle < 0 || !disk->commitAllowed) return 0;
  if (_commit(disk->handle) != 0) {
    if (disk->context) fault4raise(disk->context, fault4commit, nullptr);
    return fault4commit;
  }
  return 0;
}

int16_t disk4flushKeep(Disk4* disk) {
  if (!disk) return 0;
  Context4* ctx = disk->context;
  int16_t before = context4setError(ctx, 0);
  int16_t r = disk4flush(disk);
  if (before != 0) context4setError(ctx, before);
  return r;
}

int16_t disk4replace(Disk4* keep, Disk4* other) {
  if (!keep || !other) return -1;
  if (keep->isReadOnly || other->isReadOnly) {
    return refuseReadOnly(other, "Attempt to replace to a read-only file");
  }
  Disk4 saved = *keep;

  int16_t h = keep->handle;
  keep->handle = other->handle;
  other->handle = h;

  uint8_t otherOwned = other->ownsName;
  keep->ownsName = 0;
  other->ownsName = 0;
  char* otherName = other->name;
  other->name = keep->name;
  other->isTemporary = 1;

  // On a failure nothing is left owning a name that nobody frees.
  if (disk4close(other) != 0) {
    keep->ownsName = saved.ownsName;  // keep is still open under its own name
    if (otherOwned) heap4free(otherName);
    return -1;
  }
  bool failed = disk4close(keep) != 0 || disk4rename(otherName, saved.name) != 0;
  if (otherOwned) heap4free(otherName);
  if (failed || disk4open(keep, saved.context, saved.name, 0) != 0) {
    if (saved.ownsName) heap4free(saved.name);
    return -1;
  }
  keep->isTemporary = saved.isTemporary;
  keep->ownsName = saved.ownsName;
  return 0;
}

int16_t disk4remove(const char* name) {
  if (!name) return -1;
  return _unlink(name) == 0 ? 0 : -1;
}

int16_t disk4rename(const char* oldName, const char* newName) {
  if (!oldName || !newName) return -1;
  return rename(oldName, newName) == 0 ? 0 : -1;
}

void disk4dateBytes(uint8_t* area) {
  time_t now = time(nullptr);
  struct tm* t = localtime(&now);
  if (!t) {
    area[0] = 0;
    area[1] = 1;
    area[2] = 1;
    return;
  }
  area[0] = static_cast<uint8_t>(t->tm_year);
  area[1] = static_cast<uint8_t>(t->tm_mon + 1);
  area[2] = static_cast<uint8_t>(t->tm_mday);
}
