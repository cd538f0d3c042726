// libFuzzer target: arbitrary byte streams from several clients into the
// transport's receive path (see receive_harness.h).
#include <stddef.h>
#include <stdint.h>

#include "tests/transport/fuzz/receive_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return q4receiveFuzzOne(data, size);
}
