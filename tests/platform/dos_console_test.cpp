// The DOS layer's console services on POSIX: unbuffered handle output with
// its faults, the key read from a file, at end of input and from a real
// terminal, the free stack and the start-up stack check built on it.
#include <conio.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <q4/dosrt.h>
#include <q4/fault.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "dbf/context.h"
#include "platform/posix/dos/calls.h"

namespace {

// Handle `fd` replaced by `with` for the lifetime of the object.
class Redirect {
 public:
  Redirect(int fd, int with) : fd_(fd), saved_(dup(fd)) { dup2(with, fd); }
  ~Redirect() {
    dup2(saved_, fd_);
    close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

class Console : public ::testing::Test {
 protected:
  void TearDown() override {
    q4fault::disarm();
    q4dos::resetDosCalls();
  }
};

int tempWith(const std::string& bytes) {
  char path[] = "/tmp/q4conXXXXXX";
  int fd = mkstemp(path);
  unlink(path);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string contents(int fd) {
  std::string s(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(pread(fd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
  return s;
}

TEST_F(Console, WriteGoesOutWholeAndUnbuffered) {
  int fd = tempWith("");
  EXPECT_EQ(_write(fd, "abc", 3), 3);
  EXPECT_EQ(contents(fd), "abc");  // no buffer to flush
  EXPECT_EQ(_write(fd, "", 0), 0);
  close(fd);
  EXPECT_EQ(_write(fd, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(Console, WriteCompletesPartialTransfers) {
  // A pipe smaller than the text: the reader drains it while we write.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  std::string text(200000, 'q');
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(_write(fds[1], text.data(), static_cast<unsigned>(text.size())),
            static_cast<int>(text.size()));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(got, text);
}

TEST_F(Console, WriteFaults) {
  int fd = tempWith("");
  q4fault::arm("dos.write", 1, ENOSPC);
  EXPECT_EQ(_write(fd, "abc", 3), -1);
  EXPECT_EQ(errno, ENOSPC);
  q4fault::armShort("dos.write", 1, 2);
  EXPECT_EQ(_write(fd, "abcd", 4), 2);  // a short write is reported as such
  EXPECT_EQ(_write(fd, "ef", 2), 2);
  EXPECT_EQ(contents(fd), "abef");
  close(fd);
}

TEST_F(Console, KeyFromFileAndEndOfInput) {
  int fd = tempWith("xy");
  {
    Redirect in(0, fd);
    EXPECT_EQ(_getch(), 'x');
    EXPECT_EQ(_getch(), 'y');
    EXPECT_EQ(_getch(), -1);  // end of input: back at once
    EXPECT_EQ(_getch(), -1);
  }
  close(fd);
  int empty = tempWith("\xff");
  {
    Redirect in(0, empty);
    EXPECT_EQ(_getch(), 0xff);
    lseek(empty, 0, SEEK_SET);
    q4fault::arm("dos.getch", 1, EIO);
    EXPECT_EQ(_getch(), -1);
    EXPECT_EQ(lseek(empty, 0, SEEK_CUR), 0);  // nothing was read
  }
  close(empty);
}

// Raw no-echo mode holds for exactly one key on a terminal and is undone;
// Ctrl-C is read as a key rather than ending the program with the terminal
// left raw.
TEST_F(Console, TerminalKeyWithoutEchoAndRestored) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ECHO);
  ASSERT_TRUE(before.c_lflag & ICANON);
  int key = 0;
  bool rawSeen = false;
  {
    Redirect in(0, slave);
    std::thread reader([&] { key = _getch(); });
    // The key goes in once the terminal is raw, so that an echo, if any,
    // would come from our mode and not from the time before it.
    for (int i = 0; i < 400 && !rawSeen; ++i) {
      termios now{};
      rawSeen = tcgetattr(slave, &now) == 0 && !(now.c_lflag & (ECHO | ICANON | ISIG));
      if (!rawSeen) usleep(5000);
    }
    EXPECT_TRUE(rawSeen) << "the terminal never went raw";
    // No line end: a canonical terminal would keep the reader waiting, so
    // one is added only when raw mode was never seen.
    EXPECT_EQ(write(master, rawSeen ? "\x03" : "\x03\n", rawSeen ? 1 : 2), rawSeen ? 1 : 2);
    reader.join();
  }
  EXPECT_EQ(key, 3);  // Ctrl-C arrives as a key, no signal
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
  pollfd p{master, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 50), 0) << "the key was echoed";
  close(slave);
  close(master);
}

TEST_F(Console, TerminalModeFailureStillReadsTheKey) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(write(master, "z\n", 2), 2);
  q4fault::arm("dos.termios", 1, EIO);
  int key = 0;
  {
    Redirect in(0, slave);
    key = _getch();
  }
  EXPECT_EQ(key, 'z');
  close(slave);
  close(master);
}

TEST_F(Console, FreeStackOfThisAndOtherThreads) {
  long here = q4dos::freeStack();
  EXPECT_GT(here, 64 * 1024);  // the main thread has megabytes
  long small = 0;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* out) -> void* {
                  *static_cast<long*>(out) = q4dos::freeStack();
                  return nullptr;
                },
                &small),
            0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_GT(small, 0);
  EXPECT_LE(small, 256 * 1024);
  q4fault::arm("dos.stack", 1, ENOSYS);
  EXPECT_EQ(q4dos::freeStack(), LONG_MAX);  // cannot tell: plenty
}

// Stands in for pthread_getattr_np: the thread's real attributes, with a
// stack that ends about 1000 bytes below the caller's frame.
int tightStack(pthread_t thread, pthread_attr_t* attr) {
  int r = pthread_getattr_np(thread, attr);
  if (r != 0) return r;
  volatile char here = 0;
  uintptr_t low = reinterpret_cast<uintptr_t>(&here) - 1000;
  return pthread_attr_setstack(attr, reinterpret_cast<void*>(low), 64 * 1024);
}

TEST_F(Console, StartUpReportsTooLittleStack) {
  q4dos::dosCalls.getattr = tightStack;
  long free = q4dos::freeStack();
  EXPECT_GT(free, 0);
  EXPECT_LT(free, 5000);

  int out = tempWith("");
  int in = tempWith("k");
  Context4 ctx;
  {
    Redirect o(1, out);
    Redirect i(0, in);
    context4init(&ctx);
  }
  EXPECT_EQ(context4error(&ctx), -950);
  EXPECT_EQ(contents(out),
            "\r\n\r\nError Number  -950\r\nUnexpected Result\r\nStack length variable _stklen "
            "below minimum.\r\nPress a key ...");
  EXPECT_EQ(lseek(in, 0, SEEK_CUR), 1);       // the key was waited for
  EXPECT_STREQ(ctx.datePicture, "MM/DD/YY");  // and the start-up went on
  EXPECT_EQ(ctx.errOpen, 1);
  close(out);
  close(in);

  q4dos::resetDosCalls();
  context4init(&ctx);
  EXPECT_EQ(context4error(&ctx), 0);
}

}  // namespace
