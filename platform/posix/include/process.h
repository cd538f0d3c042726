// The run-time library's thread start, for the POSIX build.
#pragma once

#include <stdint.h>

// The thread routine's calling convention; one convention here.
#ifndef __stdcall
#define __stdcall
#endif

extern "C" {

// Starts `start(arg)` on a new thread. initflag 0 runs it at once (the only
// form supported here); stack size 0 takes the default. Returns the thread's
// handle for WaitForSingleObject, GetExitCodeThread and CloseHandle, or 0
// with errno set when the thread cannot be started. The thread id goes to
// *threadId when it is not null.
uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned(__stdcall* start)(void*),
                         void* arg, unsigned initflag, unsigned* threadId);

}  // extern "C"
