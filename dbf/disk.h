// Low-level file access: the library's record around one open file handle.
//
// Every file the library touches goes through a Disk4, which also keeps the
// file's name (the caller's text or a private copy), the context whose
// settings and error code it uses, and how the file was opened. Reads and
// writes are at absolute 32-bit positions with no buffering, a read one seek
// and one call, a write one seek, a read of the bytes it replaces (and the
// file's length when that read reaches the end) and one call; one call moves
// at most 65,535 bytes. The library takes no byte-range locks: the sharing
// mode chosen at open decides what others may do. Nothing here creates a
// file.
//
// Failures are raised through the error report with a code of the file
// group (-10 closing, -30 length, -40 setting the length, -60 opening, -70
// reading, -120 writing, -630 committing, -930 a read-only file) and, as a
// rule, the file's name as a detail line.
#pragma once

#include <stdint.h>

struct Context4;

// The cause beside a report about a position past the format's reach.
inline constexpr char table4past2GB[] =
    "The position lies past 2 GB, where the format's 32-bit positions end.";

// The condition, not an error, that disk4open stores and returns when the
// file cannot be opened while the context's open errors setting is off.
inline constexpr int16_t disk4notOpenedCode = 70;

struct Disk4 {
  char* name;             // file name: the caller's text or a private copy; null when closed
  Context4* context;      // context for settings and errors; null when closed
  int16_t handle;         // DOS file handle; -1 when not open
  uint8_t isTemporary;    // nonzero: closing deletes the file by name
  uint8_t isReadOnly;     // nonzero: writes, length changes and replacing are refused (-930)
  uint8_t ownsName;       // nonzero: `name` is a private copy that closing frees
  uint8_t commitAllowed;  // nonzero: disk4flush commits the file
};

// Opens the existing file `name` in `disk` under `ctx`: for reading only
// when the file is read-only or the context's read-only open is 1, else for
// reading and writing; exclusive (deny read and write) when the context's
// exclusive open is on, else shared. With `copyName` the name is copied,
// otherwise the caller's text must outlive the open file. Clears a
// non-negative error code first. Returns 0; -1 (disk untouched) when an
// error is pending; -60 raised, or 70 stored silently with open errors off,
// when the file cannot be opened; -920 when the name cannot be copied.
int16_t disk4open(Disk4* disk, Context4* ctx, const char* name, int16_t copyName);

// As disk4open, but the file opened is the one `path` names, while `name`
// is the name the Disk4 keeps and every report shows. The data file open
// passes the name as the caller spelled it for `path` (on a file system
// where case matters it picks the file) and the upper-cased name for
// `name`.
int16_t openDiskAs(Disk4* disk, Context4* ctx, const char* path, const char* name,
                   int16_t copyName);

// Closes the file (null: returns 0). A refused close raises -10 with the
// name ("Unknown Name" without one) and goes on; a temporary file is then
// deleted and a private name freed; every member is cleared. Returns -1
// when the context's error code is negative afterwards, else 0.
int16_t disk4close(Disk4* disk);

// 1 when the file is open, else 0.
int16_t disk4isOpen(const Disk4* disk);

// Reads up to `len` bytes at `pos`; returns the number read (fewer at the
// end of the file), or 0 after a failure (-70 raised) or while an error is
// pending.
uint16_t disk4read(Disk4* disk, int32_t pos, void* buf, uint16_t len);

// Reads exactly `len` bytes at `pos`: 0; -70 raised when fewer came or the
// seek or read failed; -1 while an error is pending.
int16_t disk4readAll(Disk4* disk, int32_t pos, void* buf, uint16_t len);

// Raises -70 with "File Name:" and the name; returns -70.
int16_t disk4readError(Disk4* disk);

// Writes `len` bytes at `pos`: 0; -930 on a read-only file; -120 when the
// seek or the write failed or fell short; -1 while an error is pending.
// The bytes the write replaces are read first, and a write that falls
// short puts them back, so a failed write leaves the old bytes and the
// old length. With commit after write on, a successful write is committed.
int16_t disk4write(Disk4* disk, int32_t pos, const void* buf, uint16_t len);

// The file's length (the position stays); negative, with -30 raised, after
// a failure. A pending error does not stop it.
int32_t disk4length(Disk4* disk);

// Sets the file's length: growth is zero-filled, a shorter length cuts.
// 0; -930 on a read-only file; -1 after a failure (-40 raised) or while
// the context holds a condition from 1 to 199. A pending negative code
// does not stop it.
int16_t disk4setLength(Disk4* disk, int32_t newLen);

// Commits the file to disk when it is open and commits are allowed: 0;
// -630 raised when the commit fails.
int16_t disk4flush(Disk4* disk);

// disk4flush run with the error code cleared; a code pending before it is
// put back afterwards.
int16_t disk4flushKeep(Disk4* disk);

// Gives the file of `keep` the contents of the file of `other`: keep's
// file is deleted, other's file takes its name and is reopened in keep;
// other ends closed. 0; -930 when either is read-only; -1 when a close,
// the rename or the reopen fails.
int16_t disk4replace(Disk4* keep, Disk4* other);

// Deletes the file: 0, or -1 when refused. Nothing is raised.
int16_t disk4remove(const char* name);

// Renames the file: 0, or -1 when refused. Nothing is raised.
int16_t disk4rename(const char* oldName, const char* newName);

// Today's local date as the data file header stores it: years since 1900,
// month 1 to 12, day 1 to 31.
void disk4dateBytes(uint8_t* area);
