// The heap of the DOS layer on Windows: the C run-time's heap.
#include <q4/dosrt.h>
#include <stdlib.h>

namespace q4dos {

void* heapAlloc(size_t size) {
  return calloc(1, size == 0 ? 1 : size);
}

void heapFree(void* block) {
  free(block);
}

}  // namespace q4dos
