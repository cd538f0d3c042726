// What the DOS layer's file services share with its console output: _write
// is one function for both, and a handle from _sopen_s writes at its own
// file position.
#pragma once

namespace q4dos {

// When `handle` came from _sopen_s: writes at its position as _write does,
// stores the result (bytes written or -1) in *result and returns true.
// Any other handle: returns false and leaves *result alone.
bool fileWrite(int handle, const void* buf, unsigned int count, int* result);

}  // namespace q4dos
