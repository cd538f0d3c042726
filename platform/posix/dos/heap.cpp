// The heap of the DOS layer on POSIX.
#include <q4/dosrt.h>

#include "platform/posix/dos/calls.h"

namespace q4dos {

void* heapAlloc(size_t size) {
  if (q4fault::hitErrno(q4fault::dos_alloc) != 0) return nullptr;
  return dosCalls.calloc(1, size == 0 ? 1 : size);
}

void heapFree(void* block) {
  if (block != nullptr) dosCalls.free(block);
}

}  // namespace q4dos
