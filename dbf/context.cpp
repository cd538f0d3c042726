// The library context: start-up defaults, the stack check and the error
// code.
#include "dbf/context.h"

#include <q4/dosrt.h>
#include <string.h>

#include "dbf/fault.h"
#include "dbf/names.h"

// Prepares a caller-owned context and gives access to its error code. Starting clears the whole
// record first, so a null pointer is refused before anything is written, and a low stack is
// reported without stopping the defaults from being set.
void context4init(Context4* ctx) {
  if (ctx == nullptr) return;
  // Must stay ahead of the stack check and the defaults, since it would wipe whatever they store.
  memset(ctx, 0, sizeof *ctx);
  if (q4dos::freeStack() < context4stackMin)
    fault4raise(ctx, fault4unexpectedResult, "Stack length variable _stklen below minimum.");
  text4copy(ctx->datePicture, "MM/DD/YY", sizeof ctx->datePicture);
  ctx->tableExpandCount = 5;
  ctx->tableStartCount = 5;
  ctx->errFieldName = 1;
  ctx->errMissingRecord = 1;
  ctx->errOpen = 1;
}

int16_t context4error(const Context4* ctx) {
  return ctx ? ctx->errorCode : 0;
}

int16_t context4setError(Context4* ctx, int16_t code) {
  if (ctx == nullptr) return 0;
  int16_t old = ctx->errorCode;
  ctx->errorCode = code;
  return old;
}
