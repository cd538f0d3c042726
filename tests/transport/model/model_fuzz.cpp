// libFuzzer target: the model test of engine call orders (call_model.h). A
// finding prints the steps and what broke, then aborts, so that the fuzzer
// keeps the input.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "tests/transport/model/call_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  q4model::Outcome outcome = q4model::runOne(data, size);
  if (outcome.findings.empty()) return 0;
  fprintf(stderr, "%s", outcome.trace.c_str());
  for (const std::string& finding : outcome.findings)
    fprintf(stderr, "FINDING %s\n", finding.c_str());
  abort();
}
