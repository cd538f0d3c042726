// libFuzzer target: arbitrary bytes opened as a data file.
#include <stddef.h>
#include <stdint.h>

#include "tests/fuzz/dbf_open_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return q4dbfFuzzOne(data, size);
}
