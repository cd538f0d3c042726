// Records: positions, moving through a file, the record count, the
// deletion mark, when a changed record is written (always one write of the
// record width at its position) and the header update.
#include <errno.h>
#include <gtest/gtest.h>
#include <q4/fault.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/posix/dos/calls.h"
#include "dbf/context.h"
#include "dbf/field.h"
#include "dbf/table.h"
#include "tests/dbf/fixture.h"

namespace {

using fixture::Dbf;
using fixture::upper;

// Every positioned write the DOS layer makes: (offset, length).
std::vector<std::pair<long, size_t>> writes;

// Notes the offset and length, then passes the call on, so that tests can check both the number of
// writes and the bytes that reached the file.
ssize_t recordingPwrite(int fd, const void* buf, size_t n, off_t at) {
  writes.emplace_back(static_cast<long>(at), n);
  return ::pwrite(fd, buf, n, at);
}

// Records are 16 bytes wide: the deletion byte, 10 for NAME and 5 for PORT. The header takes 32 +
// 2 * 32 + 1 = 97 bytes, so record n starts at 97 + (n - 1) * 16.
Dbf sample(int records) {
  Dbf d;
  d.fields = {{"NAME", 'C', 10}, {"PORT", 'N', 5}};
  for (int i = 1; i <= records; ++i) d.add({"rec" + std::to_string(i), std::to_string(i)});
  return d;
}

// Each test starts with an empty write log and the recording hook in place. TearDown restores the
// real calls and disarms faults before the shutdown, so a leftover fault cannot disturb the
// closing of open tables.
class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    q4fault::disarm();
    context4init(&ctx);
    ctx.errDisplayOff = 1;
    writes.clear();
    q4dos::dosCalls.pwrite = recordingPwrite;
  }
  void TearDown() override {
    q4dos::resetDosCalls();
    q4fault::disarm();
    context4shutdown(&ctx);
  }
  Table4* openAs(const Dbf& d) {
    fixture::writeFile(dir.file("data.dbf"), d.bytes());
    // The name has no extension and is in upper case; the open has to complete it and find the
    // lower-case file.
    return table4open(&ctx, upper(dir.file("data")).c_str());
  }
  std::string fileBytes() { return fixture::readFile(dir.file("data.dbf")); }
  std::string name(Table4* t) { return std::string(f4getText(table4field(t, 1))); }

  fixture::TempDir dir;
  Context4 ctx;
};

TEST_F(Records, Positions) {
  Dbf d = sample(0);
  d.headerLen = 97;
  d.fields = {{"A", 'C', 19}};
  Table4* t = openAs(d);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(table4recordPosition(t, 1), 97);
  // Two records of 20 bytes lie before record 3: 97 + 2 * 20 = 137.
  EXPECT_EQ(table4recordPosition(t, 3), 137);
  EXPECT_EQ(table4recordWidth(t), 20);
}

TEST_F(Records, GoTopBottomAndPastTheEnd) {
  Table4* t = openAs(sample(7));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(table4top(t), 0);
  EXPECT_EQ(table4recno(t), 1);
  EXPECT_EQ(name(t), "rec1      ");
  EXPECT_EQ(table4bottom(t), 0);
  EXPECT_EQ(table4recno(t), 7);
  EXPECT_EQ(table4recordCount(t), 7);
  EXPECT_EQ(table4go(t, 4), 0);
  EXPECT_EQ(f4getLong(table4field(t, 2)), 4);
  // A successful go also keeps a copy of the record as read, with its number.
  EXPECT_EQ(std::string(t->oldRecord, t->recordWidth), std::string(t->record, t->recordWidth));
  EXPECT_EQ(t->oldRecno, 4);
  // A return of 3 means the end of the file. The position becomes one past the last record, 8 of
  // 7, and the record buffer turns blank.
  EXPECT_EQ(table4goEof(t), 3);
  EXPECT_EQ(table4recno(t), 8);
  EXPECT_EQ(table4eof(t), 1);
  EXPECT_EQ(table4bof(t), 0);
  EXPECT_EQ(std::string(t->record, t->recordWidth), std::string(t->recordWidth, ' '));
}

TEST_F(Records, MissingRecordsReportOrReturnFive) {
  Table4* t = openAs(sample(3));
  ASSERT_NE(t, nullptr);
  // Zero, a negative number, one past the end, and two numbers whose byte position would not fit
  // in 32 bits.
  for (int32_t n : {0, -5, 4, 1 << 30, INT32_MAX}) {
    SCOPED_TRACE(n);
    // Start from a real record, so that the lost position and the blanked buffer below are the
    // work of the failed go.
    ASSERT_EQ(table4go(t, 2), 0);
    EXPECT_EQ(table4go(t, n), -70);
    EXPECT_EQ(context4error(&ctx), -70);
    EXPECT_EQ(table4recno(t), -1);
    EXPECT_EQ(std::string(t->record, t->recordWidth), std::string(t->recordWidth, ' '));
    context4setError(&ctx, 0);
    // With this flag off a missing record is an ordinary answer, 5, and no error is stored.
    ctx.errMissingRecord = 0;
    EXPECT_EQ(table4go(t, n), 5);
    EXPECT_EQ(context4error(&ctx), 0);
    ctx.errMissingRecord = 1;
  }
}

TEST_F(Records, LeavingAChangedRecordWritesItOnce) {
  Table4* t = openAs(sample(3));
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(table4go(t, 2), 0);
  f4setText(table4field(t, 1), "changed");
  EXPECT_TRUE(writes.empty());
  ctx.errMissingRecord = 0;
  EXPECT_EQ(table4go(t, 9), 5);  // the move fails, the change is already out
  ASSERT_EQ(writes.size(), 1u);
  // Record 2 starts one record width after the header, and the whole 16 bytes go out in one write
  // although a single field changed.
  EXPECT_EQ(writes[0], std::make_pair(long(t->header.headerLen + 16), size_t(16)));
  EXPECT_EQ(t->headerChanged, 1);
  EXPECT_NE(fileBytes().find(" changed   2    "), std::string::npos);
  writes.clear();
  EXPECT_EQ(table4close(t), 0);
  // The record was written by the go above, so the close has no record left to write.
  ASSERT_EQ(writes.size(), 1u);  // just the date stamp: bytes 0-3
  EXPECT_EQ(writes[0], std::make_pair(0L, size_t(4)));
}

TEST_F(Records, ChangesWithoutACurrentRecordAreDropped) {
  Dbf d = sample(2);
  Table4* t = openAs(d);
  ASSERT_NE(t, nullptr);
  f4setText(table4field(t, 1), "norecord");  // no record yet
  // Without a current record there is no position to write to. The update succeeds, writes nothing
  // and clears the changed mark.
  EXPECT_EQ(table4update(t), 0);
  EXPECT_EQ(table4changed(t, -1), 0);
  EXPECT_EQ(table4goEof(t), 3);
  f4setText(table4field(t, 1), "pastend");
  EXPECT_EQ(table4top(t), 0);
  EXPECT_EQ(table4changed(t, -1), 0);
  EXPECT_EQ(table4close(t), 0);
  // As no record was written, the close does not stamp the date either.
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(fileBytes(), d.bytes());
}

TEST_F(Records, EmptyFileAndAShortFile) {
  Table4* t = openAs(sample(0));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(table4top(t), 3);
  // In an empty file both ends hold at once, and the position is 1, one past a count of 0.
  EXPECT_EQ(table4bof(t), 1);
  EXPECT_EQ(table4eof(t), 1);
  EXPECT_EQ(table4recno(t), 1);
  EXPECT_EQ(context4error(&ctx), 0);
  EXPECT_EQ(table4bottom(t), 3);
  table4close(t);

  Dbf promised = sample(6);
  // The header claims a seventh record, but the data ends where it would start, at 97 + 6 * 16 =
  // 193. The read therefore finds nothing.
  promised.recordCount = 7;
  promised.tail.clear();
  t = openAs(promised);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(table4bottom(t), -70);
  context4setError(&ctx, 0);
  Dbf none = sample(0);
  none.recordCount = 2;  // promises records that are not there
  table4close(t);
  t = openAs(none);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(table4top(t), -70);
  context4setError(&ctx, 0);

  std::string negative = sample(1).bytes();
  // Bytes 4 to 7 hold the count with the lowest byte first, so this sets the sign bit: 1 becomes
  // 0x80000001.
  negative[7] = '\x80';  // a negative stored count
  table4close(t);
  fixture::writeFile(dir.file("data.dbf"), negative);
  t = table4open(&ctx, upper(dir.file("data")).c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(table4recordCount(t), -1);
  // A count that cannot be used is passed on as -1, and no error is stored.
  EXPECT_EQ(table4goEof(t), -1);
  EXPECT_EQ(context4error(&ctx), 0);
}

TEST_F(Records, DeletionMark) {
  Dbf d = sample(2);
  // A mark other than a blank counts as deleted, not just the asterisk.
  d.records[1][0] = 'X';
  Table4* t = openAs(d);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(table4go(t, 2), 0);
  EXPECT_EQ(table4deleted(t), 1);
  ASSERT_EQ(table4go(t, 1), 0);
  EXPECT_EQ(table4deleted(t), 0);
  table4delete(t);
  EXPECT_EQ(table4deleted(t), 1);
  // table4changed returns the old mark and stores the new one; -1 asks without storing.
  EXPECT_EQ(table4changed(t, 0), 1);
  table4delete(t);  // already '*': nothing changes
  EXPECT_EQ(table4changed(t, -1), 0);
  table4recall(t);
  EXPECT_EQ(table4changed(t, -1), 1);
  // The call answers with the mark from before it. The 5 is then reported as plain 1.
  EXPECT_EQ(table4changed(t, 5), 1);
  EXPECT_EQ(table4changed(t, -1), 1);
  table4blank(t);
  EXPECT_EQ(std::string(table4record(t), t->recordWidth), std::string(t->recordWidth, ' '));
  EXPECT_EQ(table4changed(nullptr, 1), -1);
}

TEST_F(Records, HeaderUpdateByFlags) {
  Dbf d = sample(1);
  d.version = 0xF5;
  d.recordCount = 1;
  Table4* t = openAs(d);
  ASSERT_NE(t, nullptr);
  // The open does not read the count. Asking for it here loads it before the header is written
  // back.
  ASSERT_EQ(table4recordCount(t), 1);
  EXPECT_EQ(table4writeHeader(t, 1, 1), 0);
  // The first flag selects the date part, the second the count part. Together they give bytes 0 to
  // 9; the count part alone is the 6 bytes from 4 on.
  EXPECT_EQ(writes.back(), std::make_pair(0L, size_t(10)));
  EXPECT_EQ(table4writeHeader(t, 0, 1), 0);
  EXPECT_EQ(writes.back(), std::make_pair(4L, size_t(6)));
  writes.clear();
  t->headerChanged = 1;
  EXPECT_EQ(table4writeHeader(t, 0, 0), 0);
  EXPECT_TRUE(writes.empty());
  // With neither flag nothing is written, yet the mark is cleared.
  EXPECT_EQ(t->headerChanged, 0);
  std::string bytes = fileBytes();
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0xF5);  // the version byte goes back unchanged
  EXPECT_EQ(bytes.substr(4, 6), d.bytes().substr(4, 6));
}

// A record write that did not land leaves the file as it was: the change is
// dropped and the close does not stamp the header's date either.
TEST_F(Records, FailedWriteLeavesTheHeaderUnstampedAndDropsTheRecordChange) {
  Table4* t = openAs(sample(2));
  ASSERT_NE(t, nullptr);
  const std::string before = fileBytes();
  ASSERT_EQ(table4go(t, 1), 0);
  f4setText(table4field(t, 1), "lost");
  // A write that takes fewer bytes than the record has is treated as a failure, just like one that
  // returns an error.
  q4fault::armShort("dos.write", 1, 5);
  EXPECT_EQ(table4update(t), -1);
  EXPECT_EQ(context4error(&ctx), -120);
  EXPECT_EQ(table4changed(t, -1), 0);
  EXPECT_EQ(t->headerChanged, 0);
  // While the error is pending, moving to another record is refused.
  EXPECT_EQ(table4go(t, 2), -1);  // pending
  context4setError(&ctx, 0);
  EXPECT_EQ(table4close(t), 0);
  EXPECT_EQ(fileBytes(), before);
}

// A record that landed earns the stamp; a failing stamp is the close's result.
TEST_F(Records, FailedDateStampIsTheCloseResult) {
  Table4* t = openAs(sample(2));
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(table4go(t, 1), 0);
  f4setText(table4field(t, 1), "kept");
  EXPECT_EQ(table4update(t), 0);
  EXPECT_EQ(t->headerChanged, 1);
  // The record is already out, so the next write is the date stamp in the close.
  q4fault::arm("dos.write", 1, EIO);
  EXPECT_EQ(table4close(t), -120);
  context4setError(&ctx, 0);
}

TEST_F(Records, ReadFailuresAndTheOldRecord) {
  Table4* t = openAs(sample(3));
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(table4go(t, 1), 0);
  q4fault::arm("dos.read", 1, EIO);
  EXPECT_EQ(table4go(t, 2), -1);
  EXPECT_EQ(context4error(&ctx), -70);
  // A failed read, unlike a missing record, leaves the position where it was.
  EXPECT_EQ(table4recno(t), 1);
  context4setError(&ctx, 0);

  // Loads into the copy buffer and leaves the current record alone. A number past the end, or 0,
  // gives success and not an error.
  EXPECT_EQ(table4loadOld(t, 3), 0);
  EXPECT_EQ(t->oldRecno, 3);
  EXPECT_EQ(std::string(t->oldRecord + 1, 4), "rec3");
  EXPECT_EQ(table4loadOld(t, 9), 0);
  EXPECT_EQ(std::string(t->oldRecord, t->recordWidth), std::string(t->recordWidth, ' '));
  EXPECT_EQ(table4loadOld(t, 0), 0);
  EXPECT_EQ(t->oldRecno, 0);
  char buf[64];
  EXPECT_EQ(table4readInto(t, 2, buf), 0);
  // A missing record is returned as 5 without an error, although errMissingRecord is still on.
  EXPECT_EQ(table4readInto(t, 4, buf), 5);
  EXPECT_EQ(context4error(&ctx), 0);
}

TEST_F(Records, FlushWritesAndCommits) {
  Table4* t = openAs(sample(2));
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(table4go(t, 2), 0);
  f4setText(table4field(t, 1), "flushed");
  q4fault::arm("dos.commit", 1, EIO);
  // The return value covers the write and not the commit. A caller who needs to know whether the
  // commit worked has to look at the context's error.
  EXPECT_EQ(table4flushAll(&ctx), 0);  // the update's result
  // Proves that the commit was reached; otherwise the 0 above would say nothing about its failure.
  EXPECT_TRUE(q4fault::fired());
  EXPECT_EQ(context4error(&ctx), -630);
  context4setError(&ctx, 0);
  EXPECT_NE(fileBytes().find("flushed"), std::string::npos);
  EXPECT_EQ(table4flush(nullptr), -1);
  EXPECT_EQ(table4flushAll(nullptr), -1);
}

}  // namespace
