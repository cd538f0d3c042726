// The log writer as a program meets it: standard error a pipe, each text one
// line whatever it holds.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "common/log.h"

namespace {

// What a child process writes on standard error when it logs `text` once.
std::string loggedBy(const std::string& text) {
  int p[2];
  if (pipe(p) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 2);
    close(p[0]);
    close(p[1]);
    q4log::write(q4log::notice, text);
    _exit(q4log::flush(5000) ? 0 : 1);
  }
  close(p[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(p[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return out;
}

// A newline or carriage return in a text, short or cut to the longest line
// kept, never starts a line of its own.
TEST(Log, EveryTextIsOneLine) {
  const std::string cases[] = {
      "short\nforged line",
      "cr\rforged line",
      std::string(500, 'a') + "\nforged line" + std::string(1000, 'b'),
      std::string(980, 'a') + "\r\nforged line" + std::string(2000, 'b'),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 20));
    std::string out = loggedBy(text);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(out.find('\r'), std::string::npos);
    EXPECT_NE(out.find("forged line"), std::string::npos);
  }
}

}  // namespace
