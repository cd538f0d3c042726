// Low-level file access: open with the context's settings, reads and
// writes, length, size change, commit, close and replace, and every code of
// the file group reached through a failing system call.
#include "dbf/disk.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <q4/fault.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "tests/dbf/capture.h"
#include "dbf/context.h"
#include "tests/dbf/fixture.h"

namespace {

using fixture::upper;

class Disk : public ::testing::Test {
 protected:
  void SetUp() override {
    q4fault::disarm();
    context4init(&ctx);
    ctx.errDisplayOff = 1;
    path = dir.file("data.dbf");
    fixture::writeFile(path, "0123456789");
    name = upper(path);
  }
  void TearDown() override {
    q4fault::disarm();
    disk4close(&disk);
  }
  int16_t open() { return disk4open(&disk, &ctx, name.c_str(), 1); }

  fixture::TempDir dir;
  Context4 ctx;
  Disk4 disk{};
  std::string path;
  std::string name;
};

TEST_F(Disk, OpenReadWriteClose) {
  ASSERT_EQ(open(), 0);
  EXPECT_EQ(disk4isOpen(&disk), 1);
  EXPECT_STREQ(disk.name, name.c_str());
  EXPECT_NE(disk.name, name.c_str());  // a private copy
  EXPECT_EQ(disk.isReadOnly, 0);
  EXPECT_EQ(disk.commitAllowed, 1);
  char buf[16] = {};
  EXPECT_EQ(disk4read(&disk, 8, buf, 10), 2);  // past the end: what exists
  EXPECT_STREQ(buf, "89");
  EXPECT_EQ(context4error(&ctx), 0);
  EXPECT_EQ(disk4readAll(&disk, 8, buf, 10), -70);
  context4setError(&ctx, 0);
  EXPECT_EQ(disk4write(&disk, 2, "ab", 2), 0);
  EXPECT_EQ(disk4length(&disk), 10);
  EXPECT_EQ(disk4setLength(&disk, 12), 0);
  EXPECT_EQ(disk4flush(&disk), 0);
  EXPECT_EQ(disk4close(&disk), 0);
  EXPECT_EQ(disk.handle, -1);
  EXPECT_EQ(disk.name, nullptr);
  EXPECT_EQ(disk.context, nullptr);
  EXPECT_EQ(fixture::readFile(path), std::string("01ab456789\0\0", 12));
  EXPECT_EQ(disk4close(&disk), 0);  // a second close does nothing
}

TEST_F(Disk, OpenWhileAnErrorIsPendingLeavesTheRecordAlone) {
  context4setError(&ctx, -70);
  disk.handle = 77;
  EXPECT_EQ(open(), -1);
  EXPECT_EQ(disk.handle, 77);
  disk.handle = -1;
}

TEST_F(Disk, MissingFileWithOpenErrorsOnAndOff) {
  std::string missing = upper(dir.file("nothere.dbf"));
  Captured c = capture([&] { EXPECT_EQ(disk4open(&disk, &ctx, missing.c_str(), 1), -60); });
  EXPECT_EQ(c.out, "");  // display off
  EXPECT_EQ(disk.handle, -1);
  EXPECT_EQ(disk.context, &ctx);
  EXPECT_EQ(context4error(&ctx), -60);
  EXPECT_EQ(access(dir.file("nothere.dbf").c_str(), F_OK), -1);  // never created

  context4setError(&ctx, 0);
  ctx.errOpen = 0;
  ctx.errDisplayOff = 0;
  c = capture([&] { EXPECT_EQ(disk4open(&disk, &ctx, missing.c_str(), 1), 70); });
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.keysRead, 0);
  EXPECT_EQ(context4error(&ctx), 70);
  ASSERT_EQ(open(), 0);  // the next open drops the condition
  EXPECT_EQ(context4error(&ctx), 0);
}

TEST_F(Disk, OpenReportShowsTheName) {
  ctx.errDisplayOff = 0;
  std::string missing = upper(dir.file("nothere.dbf"));
  Captured c = capture([&] { disk4open(&disk, &ctx, missing.c_str(), 0); });
  EXPECT_EQ(c.out, "\r\n\r\nError Number   -60\r\nOpening File\r\nFile Name:\r\n" + missing +
                       "\r\nPress a key ...");
}

TEST_F(Disk, ReadOnlyFileOrSettingRefusesChanges) {
  chmod(path.c_str(), 0444);
  ASSERT_EQ(open(), 0);
  EXPECT_EQ(disk.isReadOnly, 1);
  char buf[4];
  EXPECT_EQ(disk4read(&disk, 0, buf, 4), 4);
  ctx.errDisplayOff = 0;
  Captured c = capture([&] { EXPECT_EQ(disk4write(&disk, 0, "x", 1), -930); });
  EXPECT_NE(c.out.find("Unexpected Parameter\r\nAttempt to write to a read-only file"),
            std::string::npos);
  ctx.errDisplayOff = 1;
  EXPECT_EQ(context4error(&ctx), -930);
  context4setError(&ctx, 0);
  EXPECT_EQ(disk4setLength(&disk, 3), -930);
  disk4close(&disk);
  EXPECT_EQ(fixture::readFile(path), "0123456789");

  chmod(path.c_str(), 0644);
  context4setError(&ctx, 0);
  ctx.readOnly = 1;
  ASSERT_EQ(open(), 0);
  EXPECT_EQ(disk.isReadOnly, 1);
  ctx.readOnly = 2;  // only exactly 1 counts
  disk4close(&disk);
  ASSERT_EQ(open(), 0);
  EXPECT_EQ(disk.isReadOnly, 0);
}

TEST_F(Disk, ExclusiveOpenKeepsOthersOut) {
  ctx.exclusiveOpen = 1;
  ASSERT_EQ(open(), 0);
  Context4 other;
  context4init(&other);
  other.errDisplayOff = 1;
  Disk4 second{};
  EXPECT_EQ(disk4open(&second, &other, name.c_str(), 1), -60);
  disk4close(&disk);
  EXPECT_EQ(disk4open(&second, &other, name.c_str(), 1), -1);  // -60 still pending
  context4setError(&other, 0);
  EXPECT_EQ(disk4open(&second, &other, name.c_str(), 1), 0);
  ASSERT_EQ(open(), -60);  // shared second, exclusive first: refused while it is open
  disk4close(&second);
}

// Each code of the file group, reached by failing the system call behind it.
struct FaultCase {
  const char* call;
  bool shortTransfer;
  int16_t code;
};

class DiskFaults : public Disk, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DiskFaults, FailingCallRaisesItsCode) {
  const FaultCase& f = GetParam();
  if (std::string(f.call) == "dos.sopen") {
    q4fault::arm(f.call, 1, EMFILE);
    EXPECT_EQ(open(), f.code);
    EXPECT_EQ(context4error(&ctx), f.code);
    return;
  }
  ASSERT_EQ(open(), 0);
  if (f.shortTransfer) {
    q4fault::armShort(f.call, 1, 1);
  } else {
    q4fault::arm(f.call, 1, EIO);
  }
  char buf[8];
  std::string op = f.call;
  int32_t r = 0;
  if (op == "dos.close") {
    r = disk4close(&disk);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(disk.handle, -1);
  } else if (op == "dos.filelength") {
    r = disk4length(&disk);
    EXPECT_LT(r, 0);
  } else if (op == "dos.chsize") {
    r = disk4setLength(&disk, 4);
    EXPECT_EQ(r, -1);
  } else if (op == "dos.commit") {
    r = disk4flush(&disk);
    EXPECT_EQ(r, -630);
  } else if (op == "dos.write") {
    r = disk4write(&disk, 0, "abcd", 4);
    EXPECT_EQ(r, -120);
  } else if (op == "dos.read" && f.shortTransfer) {
    r = disk4readAll(&disk, 0, buf, 4);
    EXPECT_EQ(r, -70);
  } else {  // seek or read failing
    r = disk4read(&disk, 0, buf, 4);
    EXPECT_EQ(r, 0);
  }
  EXPECT_TRUE(q4fault::fired());
  EXPECT_EQ(context4error(&ctx), f.code);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, DiskFaults,
    ::testing::Values(FaultCase{"dos.close", false, -10}, FaultCase{"dos.filelength", false, -30},
                      FaultCase{"dos.chsize", false, -40}, FaultCase{"dos.sopen", false, -60},
                      FaultCase{"dos.lseek", false, -70}, FaultCase{"dos.read", false, -70},
                      FaultCase{"dos.read", true, -70}, FaultCase{"dos.write", false, -120},
                      FaultCase{"dos.write", true, -120}, FaultCase{"dos.commit", false, -630}),
    [](const ::testing::TestParamInfo<FaultCase>& i) {
      std::string n = std::string(i.param.call).substr(4) + (i.param.shortTransfer ? "Short" : "");
      return n;
    });

TEST_F(Disk, CloseFailureWithoutNameShowsUnknownName) {
  ASSERT_EQ(disk4open(&disk, &ctx, name.c_str(), 0), 0);
  disk.name = nullptr;
  ctx.errDisplayOff = 0;
  q4fault::arm("dos.close", 1, EIO);
  Captured c = capture([&] { EXPECT_EQ(disk4close(&disk), -1); });
  EXPECT_NE(c.out.find("Closing File\r\nUnknown Name\r\n"), std::string::npos);
}

TEST_F(Disk, PendingCodesAndTheOperationsThatIgnoreThem) {
  ASSERT_EQ(open(), 0);
  char buf[4];
  context4setError(&ctx, -120);
  EXPECT_EQ(disk4read(&disk, 0, buf, 4), 0);
  EXPECT_EQ(disk4readAll(&disk, 0, buf, 4), -1);
  EXPECT_EQ(disk4write(&disk, 0, "x", 1), -1);
  EXPECT_EQ(disk4setLength(&disk, 5), 0);  // a negative code does not stop it
  EXPECT_EQ(disk4length(&disk), 5);
  context4setError(&ctx, 70);
  EXPECT_EQ(disk4setLength(&disk, 2), -1);  // a condition does
  EXPECT_EQ(fixture::readFile(path), "01234");

  // flushKeep: a failing commit is raised, the code pending before stays.
  context4setError(&ctx, -120);
  q4fault::arm("dos.commit", 1, EIO);
  EXPECT_EQ(disk4flushKeep(&disk), -630);
  EXPECT_EQ(context4error(&ctx), -120);
  context4setError(&ctx, 0);
  q4fault::arm("dos.commit", 1, EIO);
  EXPECT_EQ(disk4flushKeep(&disk), -630);
  EXPECT_EQ(context4error(&ctx), -630);
}

TEST_F(Disk, CommitAfterWriteCommitsEveryWrite) {
  ctx.commitWrites = 1;
  ASSERT_EQ(open(), 0);
  q4fault::arm("dos.commit", 1, EIO);
  EXPECT_EQ(disk4write(&disk, 0, "z", 1), 0);  // the commit's result is not examined
  EXPECT_TRUE(q4fault::fired());
  EXPECT_EQ(context4error(&ctx), -630);
}

TEST_F(Disk, ReplaceGivesKeepTheOthersContents) {
  std::string otherPath = dir.file("data.tmp");
  fixture::writeFile(otherPath, "replacement");
  ASSERT_EQ(open(), 0);
  Disk4 other{};
  std::string otherName = upper(otherPath);
  ASSERT_EQ(disk4open(&other, &ctx, otherName.c_str(), 1), 0);
  EXPECT_EQ(disk4replace(&disk, &other), 0);
  EXPECT_EQ(disk4isOpen(&disk), 1);
  EXPECT_EQ(disk4isOpen(&other), 0);
  EXPECT_EQ(disk.ownsName, 1);
  EXPECT_EQ(disk4length(&disk), 11);
  EXPECT_EQ(access(otherPath.c_str(), F_OK), -1);
  disk4close(&disk);
  // The old file is gone; the new one carries the name as the library wrote it.
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
  EXPECT_EQ(fixture::readFile(dir.file("DATA.DBF")), "replacement");
}

TEST_F(Disk, RemoveAndRenameReportNothing) {
  ctx.errDisplayOff = 0;
  Captured c = capture([&] {
    EXPECT_EQ(disk4rename(name.c_str(), upper(dir.file("moved.dbf")).c_str()), 0);
    EXPECT_EQ(disk4rename(name.c_str(), upper(dir.file("moved.dbf")).c_str()), -1);
    EXPECT_EQ(disk4remove(upper(dir.file("moved.dbf")).c_str()), 0);
    EXPECT_EQ(disk4remove(upper(dir.file("moved.dbf")).c_str()), -1);
  });
  EXPECT_EQ(c.out, "");
}

TEST_F(Disk, DateBytesAreTodaysDate) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    time_t now = time(nullptr);
    struct tm t = *localtime(&now);
    uint8_t area[4] = {0, 0, 0, 0xEE};
    disk4dateBytes(area);
    EXPECT_EQ(area[3], 0xEE);
    if (area[0] == t.tm_year && area[1] == t.tm_mon + 1 && area[2] == t.tm_mday) return;
  }
  ADD_FAILURE() << "disk4dateBytes never matched the local date";
}

// A write that comes back short puts back the bytes it replaced, and the
// file's old length: a record either lands whole or keeps its old bytes.
TEST_F(Disk, ShortWritePutsBackWhatItReplaced) {
  std::string big(5000, 'o');
  fixture::writeFile(path, big);
  ASSERT_EQ(open(), 0);
  std::string record(3000, 'n');  // longer than what the write keeps on its stack
  const struct {
    int32_t pos;
    uint16_t len;
    size_t lands;  // bytes the injected short write lets through
  } cases[] = {{2, 6, 3},          {4996, 6, 3}, {4998, 6, 1}, {1500, 3000, 1000},
               {2500, 3000, 2999}, {5000, 6, 3}, {5010, 6, 3},  // at and past the end
               {6000, 3000, 1000}};
  for (const auto& c : cases) {
    q4fault::armShort("dos.write", 1, c.lands);
    EXPECT_EQ(disk4write(&disk, c.pos, record.data(), c.len), -120) << c.pos;
    EXPECT_TRUE(q4fault::fired());
    EXPECT_EQ(fixture::readFile(path), big) << c.pos;
    EXPECT_EQ(disk4length(&disk), 5000);
    context4setError(&ctx, 0);
    q4fault::disarm();
  }
  // A write that fails outright changes nothing either; a whole one lands.
  q4fault::arm("dos.write", 1, ENOSPC);
  EXPECT_EQ(disk4write(&disk, 10, "abc", 3), -120);
  EXPECT_EQ(fixture::readFile(path), big);
  context4setError(&ctx, 0);
  q4fault::disarm();
  EXPECT_EQ(disk4write(&disk, 4998, "abc", 3), 0);
  EXPECT_EQ(fixture::readFile(path), big.substr(0, 4998) + "abc");
}

// A short read of the bytes to be replaced is not the end of the file:
// what the write put back is the whole of them.
TEST_F(Disk, ShortReadOfTheOldBytesStillPutsThemAllBack) {
  ASSERT_EQ(open(), 0);
  q4fault::armShort("dos.read", 1, 1);
  q4fault::armShort("dos.write", 1, 2);
  EXPECT_EQ(disk4write(&disk, 4, "abcdef", 6), -120);
  EXPECT_EQ(fixture::readFile(path), "0123456789");
}

// The bytes to be replaced cannot be read: nothing is written.
TEST_F(Disk, WriteThatCannotKeepTheOldBytesWritesNothing) {
  ASSERT_EQ(open(), 0);
  q4fault::arm("dos.read", 1, EIO);
  EXPECT_EQ(disk4write(&disk, 2, "ab", 2), -120);
  EXPECT_EQ(fixture::readFile(path), "0123456789");
}

}  // namespace
