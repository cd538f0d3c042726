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

// ---- Updating a data file in place --------------------------------------------
//
// An update writes the changed bytes into the file that was opened, under an
// update lock that makes editors take turns, after the bytes it overwrites
// are kept in a journal beside the file: a run stopped half way leaves the
// journal, and the next run puts the old bytes back from it. These calls
// take handles from _sopen_s and DOS names as the file services do.

namespace q4dos {

// What a file was when it was looked at: which file (volume and index) and
// its contents' size and last change.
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
// goes with the handle's close or unlockUpdate. 0; EBUSY when another still
// held it at the end of the wait; another errno value when the lock cannot
// be taken. The handle must be open for writing. POSIX fault point
// "dos.lock".
int lockForUpdate(int handle, int waitMs);

// Lets go of the update lock that `handle` holds: 0, or an errno value.
// POSIX fault point "dos.lock".
int unlockUpdate(int handle);

// Whether another handle holds the update lock of the file open as
// `handle` (for reading only will do): 0 when none does, 1 when one does,
// or an errno value when it cannot be told. POSIX fault point "dos.lock".
int updateLockHeld(int handle);

// The journal of the data file `name`: the file's own name with
// "-journal" added, in the folder of the file (of a symbolic link's target
// on POSIX), stored in `journal` (at most `size` bytes, terminated).
// 0 when that journal exists, ENOENT when it does not (its name is stored
// either way), or another errno value. POSIX fault point "dos.journal".
int findJournal(const char* name, char* journal, size_t size);

// Creates the journal of the data file `name`, open as `dataHandle`: a new
// file (EEXIST when one is there) opened for reading and writing and for
// exclusive use, readable and writable by no one the data file does not
// let read and write it (on POSIX its mode bits, and its owner and group
// where they can be given). Stores its name as findJournal does and its
// handle in *handle. 0, or an errno value (EACCES or EPERM: the folder
// does not let the journal be made); nothing is left behind on failure.
// POSIX fault point "dos.journal".
int createJournal(const char* name, int dataHandle, char* journal, size_t size, int* handle);

// 1 where removing a file and then committing its folder (commitFolder)
// makes the removal survive a power cut (POSIX); 0 where it may not
// (Windows), so that a journal is first made invalid by a committed write
// of its own.
int folderCommitsRemoval();

// Commits the folder of the file `name` names (a symbolic link's target's
// folder; the folder the name lies in when the file is gone), so that a
// file made or removed in it stays made or removed after a power cut. 0,
// or an errno value. Windows has nothing to do here. POSIX fault point
// "dos.commitdir".
int commitFolder(const char* name);

}  // namespace q4dos
