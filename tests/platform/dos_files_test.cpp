// The DOS layer's file services on POSIX: case-blind DOS names, the
// read-only test, opens that never create, sharing modes between handles
// and processes, positioned transfers, length and size change, delete and
// rename.
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <q4/dosrt.h>
#include <q4/fault.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>

#include "tests/dbf/fixture.h"

namespace {

using fixture::upper;

std::string backslashed(std::string s) {
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

int openFile(const std::string& name, int oflag, int share) {
  int h = -1;
  errno_t e = _sopen_s(&h, name.c_str(), oflag | _O_BINARY, share, _S_IREAD | _S_IWRITE);
  if (e != 0) {
    EXPECT_EQ(h, -1);
    errno = e;
    return -1;
  }
  return h;
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    q4fault::disarm();
    mkdir(dir.file("sub").c_str(), 0700);
    fixture::writeFile(dir.file("sub/server.dbf"), "0123456789");
  }
  void TearDown() override { q4fault::disarm(); }
  fixture::TempDir dir;
};

TEST_F(Files, UpperCaseDosNameFindsLowerCaseFile) {
  for (const std::string& name :
       {upper(dir.file("sub/server.dbf")), backslashed(upper(dir.file("sub/server.dbf"))),
        dir.file("SUB/Server.Dbf")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(_access(name.c_str(), 0), 0);
    int h = openFile(name, _O_RDONLY, _SH_DENYNO);
    ASSERT_GE(h, 0);
    char buf[4] = {};
    EXPECT_EQ(_read(h, buf, 3), 3);
    EXPECT_STREQ(buf, "012");
    EXPECT_EQ(_close(h), 0);
  }
}

TEST_F(Files, ExactNameWinsOverCaseVariants) {
  fixture::writeFile(dir.file("sub/Server.dbf"), "exact");
  fixture::writeFile(dir.file("sub/SERVER.dbf"), "other");
  int h = openFile(dir.file("sub/Server.dbf"), _O_RDONLY, _SH_DENYNO);
  ASSERT_GE(h, 0);
  char buf[6] = {};
  EXPECT_EQ(_read(h, buf, 5), 5);
  EXPECT_STREQ(buf, "exact");
  _close(h);
}

TEST_F(Files, OpenNeverCreatesAndRefusesFolders) {
  std::string missing = dir.file("sub/missing.dbf");
  EXPECT_EQ(openFile(missing, _O_RDWR, _SH_DENYNO), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_NE(access(missing.c_str(), F_OK), 0);
  EXPECT_EQ(_access(missing.c_str(), 0), -1);
  EXPECT_EQ(openFile(dir.file("SUB"), _O_RDONLY, _SH_DENYNO), -1);
  EXPECT_EQ(errno, EACCES);
}

TEST_F(Files, FileWithoutWritePermissionIsReadOnly) {
  std::string name = upper(dir.file("sub/server.dbf"));
  EXPECT_EQ(_access(name.c_str(), 2), 0);
  chmod(dir.file("sub/server.dbf").c_str(), 0444);
  EXPECT_EQ(_access(name.c_str(), 0), 0);
  EXPECT_EQ(_access(name.c_str(), 4), 0);
  EXPECT_EQ(_access(name.c_str(), 2), -1);
  EXPECT_EQ(_access(name.c_str(), 6), -1);
}

struct ShareCase {
  int first;
  int second;
  bool secondOpens;
};

class Sharing : public Files, public ::testing::WithParamInterface<ShareCase> {};

// The second open, in this process and in a child, meets the first's mode.
TEST_P(Sharing, SecondOpenMeetsTheFirstsMode) {
  const ShareCase& c = GetParam();
  std::string name = dir.file("sub/server.dbf");
  int first = openFile(name, _O_RDONLY, c.first);
  ASSERT_GE(first, 0);

  int second = openFile(upper(name), _O_RDWR, c.second);
  EXPECT_EQ(second >= 0, c.secondOpens);
  if (second >= 0) {
    _close(second);
  } else {
    EXPECT_EQ(errno, EACCES);
  }

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int h = openFile(name, _O_RDONLY, c.second);
    _exit(h >= 0 ? 0 : (errno == EACCES ? 1 : 2));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), c.secondOpens ? 0 : 1);

  // Closing the first handle lets the second mode in.
  EXPECT_EQ(_close(first), 0);
  int later = openFile(name, _O_RDONLY, c.second);
  EXPECT_GE(later, 0);
  _close(later);
}

INSTANTIATE_TEST_SUITE_P(Modes, Sharing,
                         ::testing::Values(ShareCase{_SH_DENYNO, _SH_DENYNO, true},
                                           ShareCase{_SH_DENYNO, _SH_DENYRW, false},
                                           ShareCase{_SH_DENYRW, _SH_DENYNO, false},
                                           ShareCase{_SH_DENYRW, _SH_DENYRW, false}));

TEST_F(Files, PositionedTransfersLengthAndSize) {
  int h = openFile(dir.file("sub/server.dbf"), _O_RDWR, _SH_DENYRW);
  ASSERT_GE(h, 0);
  EXPECT_EQ(_lseek(h, 8, SEEK_SET), 8);
  EXPECT_EQ(_write(h, "XYZW", 4), 4);
  EXPECT_EQ(_filelength(h), 12);
  EXPECT_EQ(_lseek(h, 0, SEEK_CUR), 12);  // the length left the position alone
  EXPECT_EQ(_lseek(h, -5, SEEK_END), 7);
  char buf[8] = {};
  EXPECT_EQ(_read(h, buf, 8), 5);  // up to the end
  EXPECT_STREQ(buf, "7XYZW");
  EXPECT_EQ(_read(h, buf, 8), 0);
  EXPECT_EQ(_lseek(h, -1, SEEK_SET), -1);
  EXPECT_EQ(errno, EINVAL);

  EXPECT_EQ(_chsize_s(h, 16), 0);
  EXPECT_EQ(_commit(h), 0);
  EXPECT_EQ(fixture::readFile(dir.file("sub/server.dbf")),
            std::string("01234567XYZW") + std::string(4, '\0'));
  EXPECT_EQ(_chsize_s(h, 3), 0);
  EXPECT_EQ(_filelength(h), 3);
  EXPECT_EQ(_close(h), 0);
  EXPECT_EQ(fixture::readFile(dir.file("sub/server.dbf")), "012");
}

// An exclusive handle reads ahead; what it writes and cuts shows at once.
TEST_F(Files, ExclusiveReadAheadFollowsItsOwnChanges) {
  int h = openFile(dir.file("sub/server.dbf"), _O_RDWR, _SH_DENYRW);
  ASSERT_GE(h, 0);
  char buf[11] = {};
  EXPECT_EQ(_read(h, buf, 4), 4);
  EXPECT_EQ(_lseek(h, 2, SEEK_SET), 2);
  EXPECT_EQ(_write(h, "ab", 2), 2);
  EXPECT_EQ(_lseek(h, 0, SEEK_SET), 0);
  EXPECT_EQ(_read(h, buf, 10), 10);
  EXPECT_STREQ(buf, "01ab456789");
  EXPECT_EQ(_lseek(h, 10, SEEK_SET), 10);
  EXPECT_EQ(_write(h, "XY", 2), 2);  // past what was read ahead
  EXPECT_EQ(_lseek(h, 8, SEEK_SET), 8);
  EXPECT_EQ(_read(h, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "89XY");
  EXPECT_EQ(_chsize_s(h, 9), 0);
  EXPECT_EQ(_lseek(h, 8, SEEK_SET), 8);
  EXPECT_EQ(_read(h, buf, 4), 1);
  q4fault::arm("dos.read", 1, EIO);  // faults still reach a read served ahead
  EXPECT_EQ(_lseek(h, 0, SEEK_SET), 0);
  EXPECT_EQ(_read(h, buf, 1), -1);
  EXPECT_EQ(_close(h), 0);
}

// rename itself is q4dos_rename only where <cstdio> has not undone the
// macro, which gtest's headers do; the data file tests reach it through
// disk4rename.
TEST_F(Files, DeleteAndRenameByDosNames) {
  fixture::writeFile(dir.file("sub/other.dbf"), "x");
  std::string from = upper(dir.file("sub/server.dbf"));
  std::string taken = upper(dir.file("sub/other.dbf"));
  EXPECT_EQ(q4dos_rename(from.c_str(), taken.c_str()), -1);  // never replaces
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(fixture::readFile(dir.file("sub/other.dbf")), "x");

  std::string to = upper(dir.file("sub/new.dbf"));
  EXPECT_EQ(q4dos_rename(from.c_str(), to.c_str()), 0);
  EXPECT_EQ(fixture::readFile(dir.file("sub/NEW.DBF")), "0123456789");
  EXPECT_EQ(_unlink(to.c_str()), 0);
  EXPECT_EQ(_unlink(to.c_str()), -1);
  EXPECT_EQ(access(dir.file("sub/NEW.DBF").c_str(), F_OK), -1);
}

TEST_F(Files, InjectedFaultsAndShortTransfers) {
  std::string name = dir.file("sub/server.dbf");
  q4fault::arm("dos.sopen", 1, EMFILE);
  EXPECT_EQ(openFile(name, _O_RDWR, _SH_DENYNO), -1);
  EXPECT_EQ(errno, EMFILE);
  int h = openFile(name, _O_RDWR, _SH_DENYNO);
  ASSERT_GE(h, 0);
  char buf[10];
  q4fault::armShort("dos.read", 1, 2);
  EXPECT_EQ(_read(h, buf, 10), 2);
  q4fault::armShort("dos.write", 1, 3);
  EXPECT_EQ(_write(h, "abcdef", 6), 3);
  q4fault::arm("dos.read", 1, EIO);
  EXPECT_EQ(_read(h, buf, 10), -1);
  EXPECT_EQ(errno, EIO);
  // A refused close still gives the handle and its lock up.
  q4fault::arm("dos.close", 1, EIO);
  EXPECT_EQ(_close(h), -1);
  int again = openFile(name, _O_RDWR, _SH_DENYRW);
  EXPECT_GE(again, 0);
  _close(again);
  EXPECT_EQ(fixture::readFile(name), "01abc56789");
}

// ---- Names several entries match only without regard to case --------------

TEST_F(Files, NameOnlySeveralMatchIgnoringCaseIsMissing) {
  fixture::writeFile(dir.file("sub/SERVER.DBF"), "upper");
  // sub/server.dbf and sub/SERVER.DBF: Server.Dbf matches both, neither exactly.
  for (const std::string& name : {dir.file("sub/Server.Dbf"), dir.file("SUB/Server.Dbf")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(q4dos::nameIsAmbiguous(name.c_str()), 1);
    EXPECT_EQ(_access(name.c_str(), 0), -1);
    EXPECT_EQ(openFile(name, _O_RDONLY, _SH_DENYNO), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(_unlink(name.c_str()), -1);
  }
  for (const std::string& name : {dir.file("sub/server.dbf"), dir.file("sub/SERVER.DBF")}) {
    EXPECT_EQ(q4dos::nameIsAmbiguous(name.c_str()), 0);
    int h = openFile(name, _O_RDONLY, _SH_DENYNO);
    EXPECT_GE(h, 0) << name;
    _close(h);
  }
  EXPECT_EQ(q4dos::nameIsAmbiguous(dir.file("sub/missing.dbf").c_str()), 0);
  EXPECT_EQ(fixture::readFile(dir.file("sub/server.dbf")), "0123456789");
}

// ---- Anything but a regular file --------------------------------------------

TEST_F(Files, OpenNeverWaitsAndTakesOnlyRegularFiles) {
  std::string fifo = dir.file("sub/pipe.dbf");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::string device = dir.file("sub/null.dbf");
  ASSERT_EQ(symlink("/dev/null", device.c_str()), 0);
  // A read-only open of a FIFO without a writer would wait for one: the
  // child is killed by its alarm if it does.
  for (const std::string& name : {fifo, device}) {
    for (int oflag : {_O_RDONLY, _O_RDWR}) {
      pid_t pid = fork();
      if (pid == 0) {
        alarm(5);
        int h = -1;
        errno_t e = _sopen_s(&h, name.c_str(), oflag | _O_BINARY, _SH_DENYNO, 0);
        _exit(e == EACCES && h == -1 ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << " " << oflag;
    }
  }
  // A regular file's handle does not keep the non-blocking mode.
  int h = openFile(dir.file("sub/server.dbf"), _O_RDWR, _SH_DENYNO);
  ASSERT_GE(h, 0);
  EXPECT_EQ(fcntl(h, F_GETFL) & O_NONBLOCK, 0);
  _close(h);
}

// ---- The standard handles -----------------------------------------------------

TEST_F(Files, HandleIsNeverAStandardOne) {
  // In a child with handles 0, 1 and 2 closed, the file gets a handle above
  // them and 0-2 are the null device again.
  std::string name = dir.file("sub/server.dbf");
  pid_t pid = fork();
  if (pid == 0) {
    close(0);
    close(1);
    close(2);
    int h = -1;
    if (_sopen_s(&h, name.c_str(), _O_RDWR | _O_BINARY, _SH_DENYNO, 0) != 0) _exit(2);
    if (h <= 2) _exit(3);
    struct stat null, st;
    if (stat("/dev/null", &null) != 0) _exit(4);
    for (int fd = 0; fd <= 2; ++fd) {
      if (fstat(fd, &st) != 0 || st.st_rdev != null.st_rdev || !S_ISCHR(st.st_mode)) _exit(5);
    }
    if (_write(1, "x", 1) != 1 || _write(h, "AB", 2) != 2) _exit(6);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fixture::readFile(name), "AB23456789");
}

// ---- The file size limit --------------------------------------------------------

TEST_F(Files, WriteCrossingFileSizeLimitWritesNothing) {
  std::string name = dir.file("sub/server.dbf");
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_DFL);  // the write must not reach the limit at all
    struct rlimit limit = {12, 12};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    int h = -1;
    if (_sopen_s(&h, name.c_str(), _O_RDWR | _O_BINARY, _SH_DENYNO, 0) != 0) _exit(3);
    if (_lseek(h, 8, SEEK_SET) != 8) _exit(4);
    errno = 0;
    if (_write(h, "abcdef", 6) != -1 || errno != EFBIG) _exit(5);
    if (_lseek(h, 6, SEEK_SET) != 6 || _write(h, "uvwxyz", 6) != 6) _exit(6);  // up to it
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fixture::readFile(name), "012345uvwxyz");
}

}  // namespace
