// What the DOS layer's file services share with its console output: _write
// is one function for both, and a handle from _sopen_s writes at its own
// file position.
#pragma once

#include <io.h>
#include <sys/types.h>

namespace q4dos {

// _sopen_s with the permissions a created file gets given as POSIX mode
// bits (before the umask) instead of the run-time's two choices.
errno_t openWithMode(int* handle, const char* name, int oflag, int shflag, mode_t mode);

// When `handle` came from _sopen_s: writes at its position as _write does,
// stores the result (bytes written or -1) in *result and returns true.
// Any other handle: returns false and leaves *result alone.
bool fileWrite(int handle, const void* buf, unsigned int count, int* result);

}  // namespace q4dos
