// The rate limit of the log's limited lines on a clock of the test's own:
// the burst, the refill of one line a second and no more than the burst,
// and how the lines left out are told.
#include "common/line_limit.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using q4log::Admitted;
using namespace std::chrono;

const q4log::Clock::time_point kStart{};

// A run of lines of one kind, each at its own time (ms from the start), and
// what each must become; `before` is the count a shown line ends.
struct Line {
  long ms;
  Admitted admitted;
  uint64_t before = 0;
};

struct Case {
  const char* what;
  int burst;
  std::vector<Line> lines;
};

std::vector<Line> burstThenLeftOut(int burst, int count, long ms) {
  std::vector<Line> lines;
  for (int i = 0; i < count; i++) {
    Admitted a = i < burst    ? Admitted::shown
                 : i == burst ? Admitted::firstLeftOut
                              : Admitted::leftOut;
    lines.push_back({ms, a});
  }
  return lines;
}

std::vector<Line> operator+(std::vector<Line> a, const std::vector<Line>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(LineLimit, EachLineBecomesWhatTheRulesSay) {
  const Case cases[] = {
      {"the burst at once, then every line left out", 5, burstThenLeftOut(5, 20, 0)},
      {"one line a second after the burst", 2,
       burstThenLeftOut(2, 2, 0) + std::vector<Line>{{500, Admitted::firstLeftOut},
                                                     {1000, Admitted::shownFolded, 1},
                                                     {1400, Admitted::firstLeftOut},
                                                     {2000, Admitted::shownFolded, 1}}},
      {"a handful left out: the count on a line of its own first", 1,
       burstThenLeftOut(1, 6, 0) + std::vector<Line>{{1000, Admitted::shownAfterCount, 5}}},
      {"four left out ride on the next line", 1,
       burstThenLeftOut(1, 5, 0) + std::vector<Line>{{1000, Admitted::shownFolded, 4}}},
      {"a quiet spell fills the allowance to the burst, no further", 3,
       std::vector<Line>{{0, Admitted::shown}} + burstThenLeftOut(3, 5, 10000)},
      {"half a second gives no line", 1,
       std::vector<Line>{{0, Admitted::shown},
                         {500, Admitted::firstLeftOut},
                         {999, Admitted::leftOut},
                         {1001, Admitted::shownFolded, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    q4log::LineAllowance a = q4log::freshAllowance(c.burst, kStart);
    for (size_t i = 0; i < c.lines.size(); i++) {
      const Line& line = c.lines[i];
      uint64_t before = 0;
      EXPECT_EQ(q4log::admitLine(a, c.burst, kStart + milliseconds(line.ms), &before),
                line.admitted)
          << "line " << i << " at " << line.ms << " ms";
      if (line.admitted == Admitted::shownFolded || line.admitted == Admitted::shownAfterCount) {
        EXPECT_EQ(before, line.before) << "line " << i;
        EXPECT_EQ(a.leftOut, 0u);
      }
    }
  }
}

// A count larger than kFoldMax is due on its own a second after the last
// line shown, not before; a smaller one never is (it waits for the next
// line, or the end). Once told, it starts again from nothing.
TEST(LineLimit, ALargeCountIsDueASecondAfterTheLastLineShown) {
  for (uint64_t leftOut : {q4log::kFoldMax, q4log::kFoldMax + 1, uint64_t{1000}}) {
    SCOPED_TRACE(leftOut);
    q4log::LineAllowance a = q4log::freshAllowance(1, kStart);
    uint64_t before = 0;
    ASSERT_EQ(q4log::admitLine(a, 1, kStart, &before), Admitted::shown);
    for (uint64_t i = 0; i < leftOut; i++)
      q4log::admitLine(a, 1, kStart + milliseconds(10), &before);
    ASSERT_EQ(a.leftOut, leftOut);
    bool large = leftOut > q4log::kFoldMax;
    EXPECT_FALSE(q4log::countDue(a, kStart + milliseconds(999)));
    EXPECT_EQ(q4log::countDue(a, kStart + milliseconds(1000)), large);
    EXPECT_EQ(q4log::countDue(a, kStart + seconds(60)), large);
    q4log::countTold(a, kStart + seconds(2));
    EXPECT_EQ(a.leftOut, 0u);
    EXPECT_FALSE(q4log::countDue(a, kStart + seconds(60)));
  }
}

}  // namespace
