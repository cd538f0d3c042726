// The log writer as a program meets it: standard error a pipe (or a socket
// that keeps each write apart), each text one line whatever it holds, the
// limit of the lines clients cause, and a standard error that takes nothing.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"

namespace {

// Runs `body` in a child process whose standard error is `childError`
// and which ends with body's result as its status (0 expected); reads
// `readEnd` until its write end `writeEnd` is closed in both processes. The
// child's writes as the parent read them, one string per read.
std::vector<std::string> childReads(int childError, int readEnd, int writeEnd,
                                    const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    dup2(childError, 2);
    close(readEnd);
    _exit(body());
  }
  close(writeEnd);
  if (childError != writeEnd) close(childError);
  std::vector<std::string> reads;
  char buffer[65536];
  ssize_t n;
  while ((n = read(readEnd, buffer, sizeof buffer)) > 0) reads.emplace_back(buffer, n);
  close(readEnd);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return reads;
}

// What the child writes on standard error (fds[1]; the parent reads fds[0])
// while it runs `body` and flushes its lines.
std::vector<std::string> readsOf(int fds[2], const std::function<void()>& body) {
  return childReads(fds[1], fds[0], fds[1], [&] {
    body();
    return q4log::flush(5000) ? 0 : 1;
  });
}

// What a child process writes on standard error (a pipe) while it runs `body`.
std::string loggedBy(const std::function<void()>& body) {
  int p[2];
  if (pipe(p) != 0) return "";
  std::string out;
  for (const std::string& r : readsOf(p, body)) out += r;
  return out;
}

// What a child process writes on standard error when it logs `text` once.
std::string loggedBy(const std::string& text) {
  return loggedBy([&] { q4log::write(q4log::notice, text); });
}

std::vector<std::string> linesOf(const std::string& out) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(out.substr(at, end - at));
  }
  return lines;
}

size_t countWith(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(part) != std::string::npos;
  }));
}

// `count` limited lines of one kind, with a burst of `burst`.
void limitedLines(int count, int burst) {
  for (int i = 0; i < count; i++) {
    q4log::limited(q4log::info, "kind", burst, "q4test", "a client line",
                   "a client line " + q4log::number(i));
  }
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

// Twenty limited lines at once: the burst, then one line that counts the
// fifteen left out.
TEST(Log, LimitedLinesGiveTheBurstAndOneCount) {
  std::vector<std::string> lines = linesOf(loggedBy([] { limitedLines(20, 5); }));
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_EQ(countWith(lines, "more lines like"), 1u);
  EXPECT_NE(lines.back().find(" 15 "), std::string::npos) << lines.back();
  for (int i = 0; i < 5; i++) {
    EXPECT_NE(lines[i].find("a client line " + q4log::number(i)), std::string::npos) << lines[i];
  }
}

// A few lines left out make no line of their own: the next line of their
// kind carries their count. At the end a count still held is written.
TEST(Log, AFewLinesLeftOutRideOnTheNextOne) {
  std::vector<std::string> lines = linesOf(loggedBy([] {
    limitedLines(7, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    q4log::limited(q4log::info, "kind", 5, "q4test", "a client line", "a client line late");
    limitedLines(3, 5);
  }));
  ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[5].find("a client line late; 2 more like it left out before"), std::string::npos)
      << lines[5];
  EXPECT_NE(lines[6].find("q4test: 3 more lines like \"a client line\" left out"),
            std::string::npos)
      << lines[6];
}

// A quiet spell tops the allowance up to the burst and no further.
TEST(Log, QuietSpellDoesNotGrowTheBurst) {
  std::vector<std::string> lines = linesOf(loggedBy([] {
    limitedLines(1, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    limitedLines(20, 3);
  }));
  EXPECT_EQ(lines.size() - countWith(lines, "more lines like"), 1u + 3u)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(countWith(lines, "more lines like"), 1u);
}

// Every write ends with a newline and holds at most a pipe's atomic write,
// so that lines of two writers on one pipe never mix: a block of lines
// without its last newline, and more lines than one write takes. (A socket
// of sequenced packets hands the parent each write on its own.)
TEST(Log, EveryWriteEndsWithANewline) {
  int s[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, s), 0);
  std::vector<std::string> writes = readsOf(s, [] {
    q4log::writeLines("status line 1\nstatus line 2");
    for (int i = 0; i < 200; i++) q4log::write(q4log::info, std::string(90, 'a' + i % 26));
  });
  ASSERT_FALSE(writes.empty());
  size_t lines = 0;
  for (const std::string& w : writes) {
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), '\n') << w.substr(w.size() > 40 ? w.size() - 40 : 0);
    EXPECT_LE(w.size(), 4096u);
    lines += static_cast<size_t>(std::count(w.begin(), w.end(), '\n'));
  }
  EXPECT_EQ(lines, 202u);
}

// A flush that found standard error taking nothing gives up; the next one
// does not wait again. The child's standard error is a pipe nobody reads;
// it tells the parent on a second pipe how long the second flush took.
TEST(Log, SecondFlushAfterAStuckStandardErrorReturnsAtOnce) {
  int err[2], answer[2];
  ASSERT_EQ(pipe(err), 0);
  ASSERT_EQ(pipe(answer), 0);
  std::vector<std::string> told = childReads(err[1], answer[0], answer[1], [&] {
    // More than the pipe and the writer's buffer hold.
    for (int i = 0; i < 3000; i++) q4log::write(q4log::info, std::string(100, 'x'));
    bool first = q4log::flush(300);
    auto start = std::chrono::steady_clock::now();
    bool second = q4log::flush(5000);
    long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
    std::string text =
        std::string(first ? "1" : "0") + (second ? "1" : "0") + " " + q4log::number(ms) + "\n";
    return write(answer[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
  });
  close(err[0]);
  std::string text;
  for (const std::string& r : told) text += r;
  int first = -1, second = -1;
  long ms = -1;
  ASSERT_EQ(sscanf(text.c_str(), "%1d%1d %ld", &first, &second, &ms), 3) << text;
  EXPECT_EQ(first, 0) << "a standard error that takes nothing was flushed";
  EXPECT_EQ(second, 0);
  EXPECT_LT(ms, 2500) << "the second flush waited again";
}

}  // namespace
