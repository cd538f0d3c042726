// DOS run-time services that have no C run-time name of their own, declared
// once for both sides: platform/posix/dos and platform/win/dos implement
// them.
#pragma once

#include <stddef.h>

namespace q4dos {

// Bytes of stack still free on the calling thread below the caller's
// frame. When the platform cannot tell, a very large value (LONG_MAX), so a
// minimum-stack check passes. POSIX fault point "dos.stack".
long freeStack();

// A zero-filled block of `size` bytes from the heap (at least one byte is
// taken for a size of 0), or null when the heap has none. POSIX fault point
// "dos.alloc".
void* heapAlloc(size_t size);

// Gives a block from heapAlloc back; null is ignored.
void heapFree(void* block);

// Lets the program outlive output that cannot be written: a write to a pipe
// whose reader has gone, or one past the process's file size limit, fails
// with an error the caller sees instead of ending the program. POSIX
// ignores SIGPIPE and SIGXFSZ; Windows has neither and does nothing.
void keepRunningOnFailedWrites();

// 1 when the file name `name` matches no entry exactly and several entries
// of one folder that differ only in case, so that the file it means cannot
// be told; the file services refuse such a name as a missing one. Always 0
// where names never differ only in case (Windows).
int nameIsAmbiguous(const char* name);

// 1 when the latest _sopen_s of this thread failed because another
// opener's sharing mode keeps it out (the file is in use by another
// program), else 0. The run-time says EACCES for this as for other causes.
int openRefusedBySharing();

}  // namespace q4dos

// ---- Replacing a data file whole ---------------------------------------------
//
// An update that must leave a file old or new whatever happens writes the
// new contents beside it, commits them and puts them in the file's place
// with one rename; editors take turns through an update lock. These calls
// take handles from _sopen_s and DOS names as the file services do.

namespace q4dos {

// What a file was when it was looked at: which file (volume and index) and
// its contents' size and last change. Any write, cut or replacement by
// another program changes one of them.
struct FileStamp {
  unsigned long long volume;  // device or volume serial number
  unsigned long long index;   // inode or file index on the volume
  long long size;             // bytes
  long long modified;         // time of the last change, in the system's finest unit
  unsigned long links;        // names (hard links) the file has
};

// The stamp of the open file `handle`: 0, or an errno value. POSIX fault
// point "dos.stamp".
int stampHandle(int handle, FileStamp* stamp);

// The stamp of the file the DOS name `name` names now (a symbolic link
// followed): 0, or an errno value (ENOENT when nothing has that name any
// more). POSIX fault point "dos.stamp".
int stampName(const char* name, FileStamp* stamp);

// Takes the update lock of the open file `handle`, waiting up to `waitMs`
// milliseconds while another handle holds it. The lock is one byte past
// anything the data file format can address, so readers never meet it; it
// goes with the handle's close. 0; EBUSY when another still held it at the
// end of the wait; another errno value when the lock cannot be taken. The
// handle must be open for writing. POSIX fault point "dos.lock".
int lockForUpdate(int handle, int waitMs);

// Creates a new, empty file beside the file `name` names (in the folder of
// a symbolic link's target), with that file's permissions, owner and group,
// opened for reading and writing and for exclusive use. The caller holds
// the file's update lock; on POSIX the copies that killed updates of the
// same file left beside it are removed first (Windows names its copies
// with GetTempFileName and leaves such leftovers). Stores its name
// (at most `size` bytes, terminated) in `temp` and its handle in *handle.
// 0, or an errno value (nothing is left behind then). POSIX fault point
// "dos.beside".
int createBeside(const char* name, char* temp, size_t size, int* handle);

// 1 where a file cannot be replaced while this program holds it open
// (Windows: the run-time opens files without delete sharing), so that the
// caller closes its handle on the old file, and with it the update lock,
// before replaceWith; 0 where the old file stays open and locked to the end.
int replaceNeedsClosedFile();

// Puts the file `temp` (from createBeside, committed and closed by the
// caller) in the place of the file `name` names, in one step that leaves
// either the old or the new file under the name. 0, or an errno value; on
// failure `temp` is left for the caller to delete. POSIX fault point
// "dos.replace".
int replaceWith(const char* temp, const char* name);

// Commits the folder of the file `name` names, so that a replacement made
// in it survives a power cut. 0, or an errno value. Windows has nothing to
// do here (replaceWith writes through). POSIX fault point "dos.commitdir".
int commitFolder(const char* name);

}  // namespace q4dos
