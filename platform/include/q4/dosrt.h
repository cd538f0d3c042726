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

}  // namespace q4dos
