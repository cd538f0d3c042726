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

}  // namespace q4dos
