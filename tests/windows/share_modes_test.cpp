// The data file library's file access on the system's own C run-time: the
// sharing mode of an open file against a second opener (another handle,
// opened as another program would), the read-only attribute, commit.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "dbf/context.h"
#include "dbf/disk.h"
#include <gtest/gtest.h>
#include "dbf/table.h"

namespace {

class ShareModes : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof dir, dir), 0u);
    char file[MAX_PATH];
    ASSERT_NE(GetTempFileNameA(dir, "q4s", 0, file), 0u);
    name = file;
    FILE* f = fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("0123456789", f);
    fclose(f);
    context4init(&ctx);
    ctx.errDisplayOff = 1;  // stored, not shown: no key wait in a test
  }

  void TearDown() override {
    if (disk4isOpen(&disk)) disk4close(&disk);
    context4shutdown(&ctx);
    SetFileAttributesA(name.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(name.c_str());
  }

  // A second opener through the run-time library: its handle, or -1.
  int openAgain(int oflag, int share) {
    int h = -1;
    if (_sopen_s(&h, name.c_str(), oflag | _O_BINARY, share, _S_IREAD | _S_IWRITE) != 0) return -1;
    return h;
  }

  std::string name;
  Context4 ctx;
  Disk4 disk = {};
};

TEST_F(ShareModes, ExclusiveOpenKeepsEveryoneElseOut) {
  ctx.exclusiveOpen = 1;
  ASSERT_EQ(disk4open(&disk, &ctx, name.c_str(), 1), 0);
  EXPECT_EQ(openAgain(_O_RDONLY, _SH_DENYNO), -1);
  EXPECT_EQ(openAgain(_O_RDWR, _SH_DENYNO), -1);
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);

  ASSERT_EQ(disk4close(&disk), 0);
  const int again = openAgain(_O_RDONLY, _SH_DENYNO);
  EXPECT_GE(again, 0) << "closing gives the file free";
  if (again >= 0) _close(again);
}

TEST_F(ShareModes, SharedOpenLetsASecondOpenerReadAndWrite) {
  ASSERT_EQ(disk4open(&disk, &ctx, name.c_str(), 1), 0);
  EXPECT_EQ(disk.isReadOnly, 0);
  const int other = openAgain(_O_RDWR, _SH_DENYNO);
  ASSERT_GE(other, 0);
  // The library does not buffer: what the other writes is read at once,
  // and the other reads what the library wrote.
  ASSERT_EQ(_lseek(other, 2, SEEK_SET), 2);
  ASSERT_EQ(_write(other, "ab", 2), 2);
  char buf[4] = {};
  EXPECT_EQ(disk4read(&disk, 2, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "ab");
  EXPECT_EQ(disk4write(&disk, 6, "XY", 2), 0);
  EXPECT_EQ(disk4flush(&disk), 0);
  ASSERT_EQ(_lseek(other, 6, SEEK_SET), 6);
  ASSERT_EQ(_read(other, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "XY");
  // A second opener that wants the file to itself is refused.
  EXPECT_EQ(openAgain(_O_RDONLY, _SH_DENYRW), -1);
  _close(other);
  EXPECT_EQ(context4error(&ctx), 0);
}

TEST_F(ShareModes, FileHeldExclusivelyElsewhereFailsTheOpen) {
  const int holder = openAgain(_O_RDWR, _SH_DENYRW);
  ASSERT_GE(holder, 0);
  EXPECT_EQ(disk4open(&disk, &ctx, name.c_str(), 1), -60);
  EXPECT_EQ(context4error(&ctx), -60);
  context4setError(&ctx, 0);
  ctx.errOpen = 0;
  EXPECT_EQ(disk4open(&disk, &ctx, name.c_str(), 1), 70);
  _close(holder);
  context4setError(&ctx, 0);
  EXPECT_EQ(disk4open(&disk, &ctx, name.c_str(), 1), 0);
}

TEST_F(ShareModes, ReadOnlyAttributeOpensForReading) {
  ASSERT_TRUE(SetFileAttributesA(name.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_EQ(disk4open(&disk, &ctx, name.c_str(), 1), 0);
  EXPECT_EQ(disk.isReadOnly, 1);
  char buf[3] = {};
  EXPECT_EQ(disk4read(&disk, 0, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "012");
  EXPECT_EQ(disk4write(&disk, 0, "z", 1), -930);
  context4setError(&ctx, 0);
}

}  // namespace
