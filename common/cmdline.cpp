// Splitting and joining command-line text by the rules Windows programs use.
#include "common/cmdline.h"

#include <stdio.h>

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

std::vector<std::string> splitCommandLine(const char* text) {
  std::vector<std::string> words;
  if (text == nullptr) return words;
  const char* p = text;
  while (isBlank(*p)) ++p;
  while (*p != '\0') {
    std::string word;
    // 0 outside a quoted part, 1 inside; a run of quotes counts on from
    // there, and a count of 3 gives a literal quote and starts again at 0
    // (so inside a quoted part "" is a quote and leaves it).
    int quotes = 0;
    size_t backslashes = 0;
    while (*p != '\0' && !(quotes == 0 && isBlank(*p))) {
      if (*p == '\\') {
        ++backslashes;
        word += '\\';
        ++p;
      } else if (*p == '"') {
        // Half of the backslashes before a quote stay; an odd one escapes it.
        word.resize(word.size() - backslashes / 2);
        if (backslashes % 2 != 0) {
          word.back() = '"';
        } else {
          ++quotes;
        }
        backslashes = 0;
        ++p;
        while (*p == '"') {
          if (++quotes == 3) {
            word += '"';
            quotes = 0;
          }
          ++p;
        }
        if (quotes == 2) quotes = 0;
      } else {
        backslashes = 0;
        word += *p;
        ++p;
      }
    }
    words.push_back(word);
    while (isBlank(*p)) ++p;
  }
  return words;
}

std::string joinCommandLine(const std::vector<std::string>& words) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (i > 0) text += ' ';
    if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos) {
      text += word;
      continue;
    }
    text += '"';
    size_t backslashes = 0;
    for (char c : word) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes before a quote are doubled, and the quote escaped.
      text.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
      text += c;
      backslashes = 0;
    }
    // Before the closing quote they are doubled too.
    text.append(2 * backslashes, '\\');
    text += '"';
  }
  return text;
}

int answerStandardOptions(const char* program, const char* usage, const char* version,
                          const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    if (word == "--help") {
      fputs(usage, stdout);
      return fflush(stdout) == 0 ? 0 : 1;
    }
    if (word == "--version") {
      printf("%s %s\n", program, version);
      return fflush(stdout) == 0 ? 0 : 1;
    }
    if (word.size() > 1 && word[0] == '-') {
      fprintf(stderr, "%s: unknown option '%s'\nTry '%s --help' for more information.\n", program,
              word.c_str(), program);
      return 2;
    }
  }
  return -1;
}
