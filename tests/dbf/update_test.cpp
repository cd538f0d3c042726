// The journaled update through the platform's own file services, on every
// platform (the Windows build runs it under Wine): the update lock between
// two openers, the changed record written into the same file, another
// opener that sees it through its own handle, a file changed after the lock
// left alone, a header changed before it, and journals left by an update
// that was stopped: undone when whole, removed when incomplete, left to a
// live editor.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <q4/dosrt.h>

#include "dbf/context.h"
#include "dbf/field.h"
#include "dbf/table.h"
#include "tests/dbf/fixture.h"

namespace {

using fixture::Dbf;
using fixture::upper;

// Offset of record 1's PORT in the test file: 32 + 2 descriptors + the end
// byte, the deletion mark and SERVERID.
constexpr size_t kPortAt = 32 + 32 * 2 + 1 + 1 + 8;

class JournaledUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    context4init(&ctx);
    ctx.errDisplayOff = 1;
    d.fields = {{"SERVERID", 'C', 8}, {"PORT", 'N', 5}};
    d.add({"main", "   80"}).add({"spare", "   81"});
    path = dir.file("config.dbf");
    fixture::writeFile(path, d.bytes());
    name = upper(dir.file("config.dbf"));
  }
  void TearDown() override { context4shutdown(&ctx); }

  // Opens the file, takes its update lock and loads record 1.
  Table4* openLocked() {
    Table4* t = table4open(&ctx, name.c_str());
    EXPECT_NE(t, nullptr);
    if (!t) return nullptr;
    EXPECT_EQ(beginUpdate(t, 0), 0);
    EXPECT_EQ(table4go(t, 1), 0);
    return t;
  }

  // The file's bytes with record 1's PORT set to `port`.
  std::string withPort(const std::string& port) const {
    std::string want = d.bytes();
    want.replace(kPortAt, 5, port);
    return want;
  }

  // Entries of the scratch folder other than the data file.
  int strays() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename() != "config.dbf") ++n;
    }
    return n;
  }

  std::string journal() {
    char j[4096];
    q4dos::findJournal(name.c_str(), j, sizeof j);
    return j;
  }

  // A whole journal of `old`, bytes 1 to the end of record 1 of the file;
  // with `cut`, one byte short.
  void writeJournal(const std::string& old, bool cut) {
    std::string body = old.substr(1, kPortAt + 5 - 1);
    std::string head = "Q4JOURN1";
    auto u32 = [](uint32_t v) {
      std::string s(4, '\0');
      for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
      return s;
    };
    head += u32(1) + u32(uint32_t(body.size())) + u32(uint32_t(old.size()));
    uint32_t h = 2166136261u;
    for (char c : head + body) h = (h ^ uint8_t(c)) * 16777619u;
    std::string bytes = head + u32(h) + body;
    if (cut) bytes.pop_back();
    fixture::writeFile(journal(), bytes);
  }

  fixture::TempDir dir;
  Context4 ctx;
  Dbf d;
  std::string path;
  std::string name;
};

TEST_F(JournaledUpdate, ChangedRecordIsWrittenIntoTheSameFile) {
  q4dos::FileStamp before, after;
  ASSERT_EQ(q4dos::stampName(name.c_str(), &before), 0);
  Table4* t = openLocked();
  ASSERT_NE(t, nullptr);
  f4setLong(table4fieldByName(t, "PORT"), 8080);
  EXPECT_EQ(commitUpdate(t), 0);
  EXPECT_EQ(table4close(t), 0);
  std::string got = fixture::readFile(path);
  std::string want = withPort(" 8080");
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got.substr(4), want.substr(4));  // bytes 1-3 hold today's date
  EXPECT_EQ(got[0], want[0]);
  ASSERT_EQ(q4dos::stampName(name.c_str(), &after), 0);
  EXPECT_EQ(after.index, before.index);
  EXPECT_EQ(after.volume, before.volume);
  EXPECT_EQ(strays(), 0);
}

TEST_F(JournaledUpdate, SecondOpenerWaitsForTheLockUntilTheUpdateIsDone) {
  Table4* first = openLocked();
  ASSERT_NE(first, nullptr);
  Table4* second = table4open(&ctx, name.c_str());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(beginUpdate(second, 100), table4lockBusyCode);
  // A reader is not held up by the lock.
  ASSERT_EQ(table4go(second, 2), 0);
  EXPECT_STREQ(f4getText(table4fieldByName(second, "SERVERID")), "spare   ");
  f4setLong(table4fieldByName(first, "PORT"), 8080);
  EXPECT_EQ(commitUpdate(first), 0);
  // The update lets go of the lock once it is done; the second opener's
  // header is the one the update stamped: it must open the file again.
  EXPECT_EQ(beginUpdate(second, 100), table4reopenCode);
  EXPECT_EQ(table4close(first), 0);
}

TEST_F(JournaledUpdate, AnotherOpenerSeesTheUpdateAndKeepsItsOwnWrites) {
  Table4* other = table4open(&ctx, name.c_str());
  ASSERT_NE(other, nullptr);
  Table4* t = openLocked();
  ASSERT_NE(t, nullptr);
  f4setLong(table4fieldByName(t, "PORT"), 8080);
  ASSERT_EQ(commitUpdate(t), 0);
  // Through its own handle, with no new open.
  ASSERT_EQ(table4go(other, 1), 0);
  EXPECT_STREQ(f4getText(table4fieldByName(other, "PORT")), " 8080");
  ASSERT_EQ(table4go(other, 2), 0);
  f4setLong(table4fieldByName(other, "PORT"), 9090);
  ASSERT_EQ(table4update(other), 0);
  EXPECT_EQ(table4close(t), 0);
  EXPECT_EQ(table4close(other), 0);
  std::string got = fixture::readFile(path);
  EXPECT_EQ(got.substr(kPortAt, 5), " 8080");
  EXPECT_EQ(got.substr(kPortAt + d.width(), 5), " 9090");
}

TEST_F(JournaledUpdate, FileChangedAfterTheLockIsLeftAlone) {
  Table4* t = openLocked();
  ASSERT_NE(t, nullptr);
  f4setLong(table4fieldByName(t, "PORT"), 8080);
  std::string other = withPort("   99");
  fixture::writeFile(path, other);  // another program, in place
  EXPECT_EQ(commitUpdate(t), table4staleCode);
  EXPECT_EQ(table4close(t), 0);  // and the close writes nothing either
  EXPECT_EQ(fixture::readFile(path), other);
  EXPECT_EQ(strays(), 0);
}

TEST_F(JournaledUpdate, DescriptorsSwappedBeforeTheLockMeanOpenAgain) {
  Dbf swapped = d;
  swapped.fields = {{"SERVERID", 'C', 8}, {"PORX", 'N', 5}};
  Table4* t = table4open(&ctx, name.c_str());
  ASSERT_NE(t, nullptr);
  fixture::writeFile(path, swapped.bytes());  // same lengths, another field name
  EXPECT_EQ(beginUpdate(t, 0), table4reopenCode);
  EXPECT_EQ(table4close(t), 0);
}

TEST_F(JournaledUpdate, WholeJournalIsUndoneIncompleteOneRemoved) {
  const std::string old = d.bytes();
  for (bool cut : {false, true}) {
    std::string half = withPort(" 4444");
    half[1] = 120;  // the new date, as a stopped update may leave it
    fixture::writeFile(path, half);
    writeJournal(old, cut);
    EXPECT_EQ(recoverUpdate(&ctx, name.c_str(), name.c_str(), 0),
              cut ? table4discardedCode : table4rolledBackCode);
    EXPECT_EQ(fixture::readFile(path), cut ? half : old);
    EXPECT_EQ(strays(), 0);
    EXPECT_EQ(recoverUpdate(&ctx, name.c_str(), name.c_str(), 0), 0);
  }
}

TEST_F(JournaledUpdate, JournalOfALiveUpdateIsLeftToIt) {
  Table4* t = openLocked();
  ASSERT_NE(t, nullptr);
  writeJournal(d.bytes(), false);
  EXPECT_EQ(recoverUpdate(&ctx, name.c_str(), name.c_str(), 50), 0);
  EXPECT_EQ(strays(), 1);
  EXPECT_EQ(table4close(t), 0);
  // Once nobody holds the lock, the journal is undone, and an editor that
  // takes the lock is told of one.
  t = table4open(&ctx, name.c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(beginUpdate(t, 0), table4journalCode);
  EXPECT_EQ(table4close(t), 0);
  EXPECT_EQ(recoverUpdate(&ctx, name.c_str(), name.c_str(), 0), table4rolledBackCode);
  EXPECT_EQ(strays(), 0);
}

}  // namespace
