// Every input that ever broke the data file library under the fuzzer, and
// every corpus file, run again through the fuzz harness in the ordinary
// build; the sanitizer build catches what the fuzzer caught.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/dbf_open_harness.h"

namespace {

void replayFolder(const std::string& dir, int* count) {
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().filename().string();
    if (name == "README.md" || name.rfind("LICENSE", 0) == 0) continue;
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(q4dbfFuzzOne(bytes.data(), bytes.size()), 0);
    ++*count;
  }
}

TEST(FuzzReplay, RegressionsAndCorpusRunClean) {
  int count = 0;
  replayFolder(Q4_FUZZ_REGRESSIONS, &count);
  replayFolder(Q4_CORPUS_DIR, &count);
  EXPECT_GT(count, 0);
}

}  // namespace
