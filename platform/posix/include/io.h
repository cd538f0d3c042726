// Low-level file handles of the DOS C run-time: our POSIX stand-in for the
// Windows header of this name. Handles are small integers (0 standard
// input, 1 standard output, 2 standard error); failures return -1 with
// errno set. Every call passes through the DOS layer's call table
// (platform/posix/dos/calls.h), where tests inject faults.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Console and handle output --------------------------------------------

// Writes `count` bytes of `buf` to `handle`, unbuffered, completing partial
// transfers; returns the bytes written (fewer only when a short transfer was
// injected or the device filled up after some were written), or -1 with
// errno set. A write to a file that would cross the process's file size
// limit writes nothing and fails with EFBIG. Fault point "dos.write".
int _write(int handle, const void* buf, unsigned int count);

// Sets the handle's translation mode (_O_TEXT or _O_BINARY) and returns the
// previous one. POSIX handles never translate line ends: every handle is
// and stays binary, so this returns _O_BINARY.
int _setmode(int handle, int mode);

// ---- Files ----------------------------------------------------------------
//
// File names are DOS names: a backslash separates directories, and a name
// matches without regard to case. A name that does not exist as given is
// resolved one path component at a time, an exact match first, then the
// one entry that equals it ignoring ASCII case, so that /SRV/CFG/A.DBF
// reaches /srv/cfg/a.dbf; a component that several entries equal ignoring
// case, none exactly, is not guessed at and the name is missing. Handles from _sopen_s hold their
// sharing mode as a lock on the whole file for their lifetime; reads and writes on them are
// positioned at the handle's own file position. Failures return -1 (or an
// errno value where the function returns errno_t) with errno set; a
// sharing conflict is EACCES. Fault points "dos.<function>" without the
// underscore: "dos.sopen", "dos.close", "dos.lseek", "dos.read" (and
// "dos.write" above), "dos.filelength", "dos.chsize", "dos.commit",
// "dos.access", "dos.unlink", "dos.rename".

// Open flags, as the Windows C run-time's fcntl.h gives them.
#define _O_RDONLY 0x0000
#define _O_WRONLY 0x0001
#define _O_RDWR 0x0002
#define _O_APPEND 0x0008
#define _O_CREAT 0x0100
#define _O_TRUNC 0x0200
#define _O_EXCL 0x0400
#define _O_TEXT 0x4000
#define _O_BINARY 0x8000

// Permission flags for a created file (sys/stat.h on Windows).
#define _S_IREAD 0x0100
#define _S_IWRITE 0x0080

typedef int errno_t;

// Opens `name` with `oflag` (access mode and _O_ flags; _O_TEXT is taken as
// binary) and sharing mode `shflag` (share.h): _SH_DENYRW keeps every other
// opener out and fails with EACCES while anyone has the file open;
// _SH_DENYNO fails with EACCES while someone has it open _SH_DENYRW.
// Without _O_CREAT a missing file fails with ENOENT. The open never waits
// (a FIFO without a writer), and anything but a regular file (a directory,
// FIFO, device or socket) fails with EACCES. The handle is never 0, 1 or
// 2: when one of those was closed it is put back onto the null device. Stores the handle, or -1, in
// *handle and returns 0 or the errno.
errno_t _sopen_s(int* handle, const char* name, int oflag, int shflag, int pmode);

// As _sopen_s, returning the handle or -1.
int _sopen(const char* name, int oflag, int shflag, ...);

// Closes a handle; its sharing lock goes with it. 0, or -1.
int _close(int handle);

// Moves the handle's file position (SEEK_SET, SEEK_CUR, SEEK_END of
// <stdio.h>); returns the new position, or -1 (EINVAL for a negative one).
long _lseek(int handle, long offset, int origin);

// Reads up to `count` bytes at the handle's position and advances it;
// returns the bytes read (0 at the end of the file), or -1.
int _read(int handle, void* buf, unsigned int count);

// The file's length in bytes, the position left alone; -1 on failure.
long _filelength(int handle);

// Sets the file's size: growth is zero-filled, a smaller size cuts. The
// position is left alone. Returns 0 or the errno.
errno_t _chsize_s(int handle, long long size);

// Returns once the file's data and size are on the disk: 0, or -1.
int _commit(int handle);

// 0 when `name` exists (mode 0) and the process may read it (mode 4), write
// it (mode 2) or both (6); else -1. A file with no write permission bit for
// anyone counts as read-only even for a privileged process, like a file
// with the DOS read-only attribute.
int _access(const char* name, int mode);

// Deletes the file: 0, or -1.
int _unlink(const char* name);

// Renames `oldName` to `newName` (same folder or another on the same
// disk). As on DOS an existing `newName` is never replaced: EACCES.
// 0, or -1. stdio.h has a rename of its own, which this one takes over.
int q4dos_rename(const char* oldName, const char* newName);

#ifdef __cplusplus
}
#endif

// The C library's rename knows nothing of DOS names: ours takes its place
// in code that sees io.h after <stdio.h>. <cstdio> undefines the macro, so a
// file that calls rename includes io.h after every C++ header.
#include <stdio.h>
#define rename q4dos_rename
