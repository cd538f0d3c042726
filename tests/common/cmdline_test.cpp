// The one splitter of the host's command-line text, and the join the POSIX
// entry makes of its arguments: the rows of cmdline_cases.h, which the
// Windows build also checks against the system's own CommandLineToArgvW.
#include <gtest/gtest.h>

#include "common/cmdline.h"
#include "tests/common/cmdline_cases.h"

namespace {

TEST(Cmdline, SplitsAsWindowsProgramsDo) {
  for (const cmdcases::Split& row : cmdcases::splits()) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(splitCommandLine(row.text), row.words) << row.text;
  }
  EXPECT_TRUE(splitCommandLine(nullptr).empty());
}

TEST(Cmdline, JoinedWordsSplitBackWhole) {
  for (const std::vector<std::string>& words : cmdcases::joins()) {
    std::string text = joinCommandLine(words);
    EXPECT_EQ(splitCommandLine(text.c_str()), words) << text;
  }
  // Plain words stay as they are, so the text the engine sees is the one a
  // Windows user would type.
  EXPECT_EQ(joinCommandLine({"CONFIG.DBF", "23165"}), "CONFIG.DBF 23165");
  // Words of nothing but blanks, quotes and backslashes.
  for (const std::vector<std::string>& words : cmdcases::oddWords(2000)) {
    std::string text = joinCommandLine(words);
    ASSERT_EQ(splitCommandLine(text.c_str()), words) << text;
  }
}

// A lone "-" is a word (a file name, a value), not an option: beside other
// words it neither answers nor is refused, and an option after it is still
// seen.
TEST(Cmdline, LoneDashIsAWord) {
  const struct {
    std::vector<std::string> words;
    int status;
  } cases[] = {
      {{"-"}, -1},
      {{"CONFIG.DBF", "-", "23165"}, -1},
      {{"-", "-z"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joinCommandLine(c.words));
    EXPECT_EQ(answerStandardOptions("q4test", "usage: q4test\n", "1.0", c.words), c.status);
  }
}

}  // namespace
