// The model test of engine call orders (call_model.h) in the suite: a fixed
// number of sequences expanded from fixed seeds, and the inputs kept in
// inputs/*.bin: every input a fault was found with (named after the fault),
// and the fuzzer's seeds (seed-N.bin, inputOf(N, 240)).
#include "tests/transport/model/call_model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The trace's last lines, where a finding shows what led to it.
std::string tail(const std::string& trace, size_t lines = 60) {
  size_t at = trace.size();
  for (size_t n = 0; n <= lines && at > 0; n++) at = trace.rfind('\n', at - 1);
  return at == std::string::npos ? trace : trace.substr(at + 1);
}

std::string told(const q4model::Outcome& outcome) {
  std::string all = tail(outcome.trace);
  for (const std::string& finding : outcome.findings) all += "FINDING " + finding + "\n";
  return all;
}

TEST(CallModel, FixedSeedSequences) {
  constexpr uint32_t kFirstSeed = 20270104;
  constexpr uint32_t kSequences = 60;
  constexpr size_t kInputBytes = 240;
  int failed = 0;
  for (uint32_t n = 0; n < kSequences && failed < 3; n++) {
    std::vector<uint8_t> input = q4model::inputOf(kFirstSeed + n, kInputBytes);
    q4model::Outcome outcome = q4model::runOne(input.data(), input.size());
    if (!outcome.findings.empty()) {
      ADD_FAILURE() << "seed " << kFirstSeed + n << ":\n" << told(outcome);
      failed++;
    }
  }
}

TEST(CallModel, KeptInputs) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(Q4_MODEL_INPUTS)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".bin") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    q4model::Outcome outcome = q4model::runOne(bytes.data(), bytes.size());
    EXPECT_TRUE(outcome.findings.empty()) << entry.path().string() << ":\n" << told(outcome);
    count++;
  }
  EXPECT_GT(count, 0);
}

}  // namespace
