// The library context: the settings that decide how files are opened and
// which failures are reported, the pending error code, the open data files,
// the pool their Table4 records come from and the field text buffer.
//
// Nearly every operation given a table or context first looks at the error
// code and returns at once while it is negative, so an error stays pending
// until the caller clears it with context4setError. The library shutdown,
// context4shutdown, is declared with the data files in dbf/table.h; a
// context on the heap comes from context4alloc (dbf/pool.h).
//
// One thread per context; the context takes no lock.
#pragma once

#include <stdint.h>

#include "dbf/chain.h"

struct Pool4;

// Bytes of the default date picture, terminator included.
inline constexpr int context4datePictureSize = 20;
// Free stack below which the start-up reports -950.
inline constexpr long context4stackMin = 5000;

// Flags are 16-bit: 0 is off, anything else on (read-only open excepted).
struct Context4 {
  Chain4 dataFiles;                           // every open Table4, in order of opening
  char datePicture[context4datePictureSize];  // default date picture, "MM/DD/YY"
  int16_t tableExpandCount;                   // Table4 units added when the table pool runs out
  int16_t tableStartCount;                    // Table4 units the table pool starts with
  int16_t errDisplayOff;                      // on: errors are stored, nothing is shown
  int16_t exclusiveOpen;                      // on: files opened exclusive, else shared
  int16_t commitWrites;                       // on: every file write is followed by a commit
  int16_t errFieldName;                       // on: a failed field lookup by name reports -210
  int16_t errMissingRecord;  // on: reading a missing record reports -70, off: returns 5
  int16_t errOpen;           // on: a failed open reports -60, off: stores 70 silently
  int16_t readOnly;          // exactly 1: data files are opened for reading only
  Pool4* tablePool;          // pool of Table4 records; made by the first open
  int16_t errorCode;         // last error code; negative = pending
  char* fieldBuffer;         // growable buffer for a field's text
  uint16_t fieldBufferLen;   // bytes allocated for fieldBuffer
};

// Starts the context in the caller's storage: clears it, checks the free
// stack (below 5000 bytes it reports -950 "Stack length variable _stklen
// below minimum.", shown and waiting for a key, and goes on) and sets the
// defaults: date picture "MM/DD/YY", table pool counts 5 and 5, field name,
// missing record and open errors on, everything else zero. Null does
// nothing.
void context4init(Context4* ctx);

// The context's error code; 0 for a null context.
int16_t context4error(const Context4* ctx);

// Whether an error is pending: the error code is negative, which makes
// nearly every operation return at once. False for a null context.
inline bool errorPending(const Context4* ctx) {
  return ctx != nullptr && ctx->errorCode < 0;
}

// Stores `code` without showing anything and returns the code it replaced.
// 0 clears a pending error. A null context stores nothing and gives 0.
int16_t context4setError(Context4* ctx, int16_t code);
