// The splitting rows of tests/cli held against the system's own
// CommandLineToArgvW, so that they are what Windows programs really get; and
// what joinCommandLine makes of words, split back by the system.
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "common/cmdline.h"
#include "tests/common/cmdline_cases.h"

namespace {

// The words after the program name that CommandLineToArgvW finds in
// "PROGRAM.EXE " + text (ASCII only).
std::vector<std::string> systemSplit(const std::string& text) {
  std::wstring line = L"PROGRAM.EXE " + std::wstring(text.begin(), text.end());
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::string> words;
  if (argv == nullptr) return {"(CommandLineToArgvW failed)"};
  for (int i = 1; i < count; ++i) {
    std::wstring w = argv[i];
    words.emplace_back(w.begin(), w.end());
  }
  LocalFree(argv);
  return words;
}

TEST(SystemCmdline, RowsAreTheSystemsOwnSplit) {
  for (const cmdcases::Split& row : cmdcases::splits()) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(systemSplit(row.text), row.words) << row.text;
  }
}

// Texts of nothing but blanks, tabs, quotes and backslashes: our split is
// the system's.
TEST(SystemCmdline, OddTextsSplitAsTheSystemSplitsThem) {
  for (const std::string& text : cmdcases::oddTexts(3000)) {
    ASSERT_EQ(splitCommandLine(text.c_str()), systemSplit(text)) << "[" << text << "]";
  }
}

TEST(SystemCmdline, JoinedWordsSplitBackWholeBySystem) {
  for (const std::vector<std::string>& words : cmdcases::joins()) {
    std::string text = joinCommandLine(words);
    EXPECT_EQ(systemSplit(text), words) << text;
  }
  for (const std::vector<std::string>& words : cmdcases::oddWords(2000)) {
    std::string text = joinCommandLine(words);
    ASSERT_EQ(systemSplit(text), words) << "[" << text << "]";
  }
}

}  // namespace
