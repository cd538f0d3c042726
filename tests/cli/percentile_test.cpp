// q4ping's percentile: the rank rounded to the nearest sample.
#include "tools/q4ping/percentile.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(Q4pingPercentile, RankRoundsToTheNearestSample) {
  const std::vector<uint32_t> sorted{10, 20, 30, 40, 50};
  struct Row {
    double p;
    uint32_t want;
  };
  for (Row row : {Row{0.0, 10}, Row{0.5, 30}, Row{0.9, 50}, Row{1.0, 50}, Row{0.12, 10},
                  Row{0.13, 20}, Row{2.0, 50}, Row{-1.0, 10}}) {
    EXPECT_EQ(q4ping::percentile(sorted, row.p), row.want) << "p " << row.p;
  }
  EXPECT_EQ(q4ping::percentile({}, 0.5), 0u);
}

// A rank just short of a half is rounded down: adding 0.5 in doubles makes
// it 1.0 and took the second sample.
TEST(Q4pingPercentile, RankJustBelowAHalfRoundsDown) {
  const double justBelowHalf = std::nextafter(0.5, 0.0);
  EXPECT_EQ(q4ping::percentile({7, 9}, justBelowHalf), 7u);
}

}  // namespace
