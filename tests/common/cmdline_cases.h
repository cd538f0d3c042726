// Command-line texts and the words a Windows program gets from them, for the
// splitting tests on both sides: tests/cli checks our splitter against them,
// and the Windows build checks the system's CommandLineToArgvW against the
// same rows, so that the rows themselves are the system's behaviour.
#pragma once

#include <random>
#include <string>
#include <vector>

namespace cmdcases {

struct Split {
  const char* what;
  const char* text;  // what follows the program name
  std::vector<std::string> words;
};

inline const std::vector<Split>& splits() {
  static const std::vector<Split> rows = {
      {"nothing", "", {}},
      {"blanks only", " \t ", {}},
      {"words and runs of blanks", "  a  b\tc  ", {"a", "b", "c"}},
      {"a quoted name with blanks", "\"my dir/c.dbf\" 1", {"my dir/c.dbf", "1"}},
      {"quotes inside a word", "d\"e f\"g h", {"de fg", "h"}},
      {"an empty quoted word", "a \"\" b", {"a", "", "b"}},
      {"backslashes not before a quote", "a\\\\b c\\", {"a\\\\b", "c\\"}},
      {"an escaped quote", "a\\\"b c", {"a\"b", "c"}},
      {"three backslashes and a quote", "a\\\\\\\"b", {"a\\\"b"}},
      {"two backslashes and a quote", "a\\\\\"b c\" d", {"a\\b c", "d"}},
      {"a quoted folder ending in a backslash", "\"C:\\q4 dir\\\\\" x", {"C:\\q4 dir\\", "x"}},
      {"two quotes inside a quoted part", "\"a\"\"b\" c", {"a\"b c"}},
      {"three quotes outside", "\"\"\"a b", {"\"a", "b"}},
      {"an unclosed quote runs to the end", "\"a b", {"a b"}},
      {"tabs inside quotes", "\"a\tb\"", {"a\tb"}},
  };
  return rows;
}

// Words that must come back whole from joinCommandLine and a split.
inline const std::vector<std::vector<std::string>>& joins() {
  static const std::vector<std::vector<std::string>> rows = {
      {"CONFIG.DBF", "23165"},
      {"my dir/c.dbf"},
      {""},
      {"a", "", "b"},
      {"quo\"te"},
      {"\"\"\""},
      {"tail\\"},
      {"blank and tail\\"},
      {"\\\"x"},
      {"back\\\\slash"},
      {"C:\\Program Files\\q4\\"},
      {"tab\there"},
      {"-", "./-dash.dbf"},
  };
  return rows;
}

// `count` texts made of the characters that the rules treat specially
// (blank, tab, double quote, backslash) and two ordinary ones, from a fixed
// seed, so that every run meets the same odd combinations.
inline std::vector<std::string> oddTexts(int count) {
  static const char alphabet[] = {' ', '\t', '"', '\\', 'a', '-'};
  std::mt19937 random(19);
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) {
    std::string text;
    int length = static_cast<int>(random() % 12);
    for (int j = 0; j < length; ++j) text += alphabet[random() % sizeof alphabet];
    texts.push_back(text);
  }
  return texts;
}

// `count` lists of words made of the same characters, empty words included.
inline std::vector<std::vector<std::string>> oddWords(int count) {
  std::vector<std::string> texts = oddTexts(4 * count);
  std::vector<std::vector<std::string>> lists;
  for (int i = 0; i < count; ++i) {
    size_t n = 1 + texts[4 * i].size() % 4;
    lists.emplace_back(texts.begin() + 4 * i, texts.begin() + 4 * i + static_cast<long>(n));
  }
  return lists;
}

}  // namespace cmdcases
