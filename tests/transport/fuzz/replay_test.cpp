// The receive fuzz's seeds (recorded native and Java sessions) and every
// input that ever broke it, run through the harness in the ordinary build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/transport/fuzz/receive_harness.h"

namespace {

TEST(ReceiveFuzzReplay, SeedsRunClean) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(Q4_RECEIVE_SEEDS)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".bin") continue;
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(q4receiveFuzzOne(bytes.data(), bytes.size()), 0);
    count++;
  }
  EXPECT_GT(count, 0);
}

}  // namespace
