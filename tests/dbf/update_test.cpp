// The whole-file update through the platform's own file services, on every
// platform (the Windows build runs it under Wine): the update lock between
// two openers, the changed record put in by a new copy renamed into place,
// a file changed after the lock left alone, and what a replacement does to
// another opener of the old file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dbf/context.h"
#include "dbf/field.h"
#include "dbf/table.h"
#include "tests/dbf/fixture.h"

namespace {

using fixture::Dbf;
using fixture::upper;

class WholeFileUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    context4init(&ctx);
    ctx.errDisplayOff = 1;
    d.fields = {{"SERVERID", 'C', 8}, {"PORT", 'N', 5}};
    d.add({"main", "   80"}).add({"spare", "   81"});
    path = dir.file("config.dbf");
    fixture::writeFile(path, d.bytes());
    name = upper(dir.file("config"));
  }
  void TearDown() override { context4shutdown(&ctx); }

  // Opens the file, takes its update lock and loads record 1.
  Table4* openLocked() {
    Table4* t = table4open(&ctx, name.c_str());
    EXPECT_NE(t, nullptr);
    if (!t) return nullptr;
    EXPECT_EQ(table4lockUpdate(t, 0), 0);
    EXPECT_EQ(table4go(t, 1), 0);
    return t;
  }

  // The file's bytes with record 1's PORT set to `port`.
  std::string withPort(const std::string& port) const {
    std::string want = d.bytes();
    want.replace(32 + 32 * 2 + 1 + 1 + 8, 5, port);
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

  fixture::TempDir dir;
  Context4 ctx;
  Dbf d;
  std::string path;
  std::string name;
};

TEST_F(WholeFileUpdate, ChangedRecordArrivesByANewCopy) {
  Table4* t = openLocked();
  ASSERT_NE(t, nullptr);
  f4setLong(table4fieldByName(t, "PORT"), 8080);
  EXPECT_EQ(table4commitUpdate(t), 0);
  EXPECT_EQ(table4close(t), 0);
  std::string got = fixture::readFile(path);
  std::string want = withPort(" 8080");
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got.substr(4), want.substr(4));  // bytes 1-3 hold today's date
  EXPECT_EQ(got[0], want[0]);
  EXPECT_EQ(strays(), 0);
}

TEST_F(WholeFileUpdate, SecondOpenerWaitsForTheLockThenGivesUp) {
  Table4* first = openLocked();
  ASSERT_NE(first, nullptr);
  Table4* second = table4open(&ctx, name.c_str());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(table4lockUpdate(second, 100), table4lockBusyCode);
  // A reader is not held up by the lock.
  ASSERT_EQ(table4go(second, 2), 0);
  EXPECT_STREQ(f4getText(table4fieldByName(second, "SERVERID")), "spare   ");
  EXPECT_EQ(table4close(first), 0);
  EXPECT_EQ(table4lockUpdate(second, 100), 0);
}

TEST_F(WholeFileUpdate, FileChangedAfterTheLockIsLeftAlone) {
  Table4* t = openLocked();
  ASSERT_NE(t, nullptr);
  f4setLong(table4fieldByName(t, "PORT"), 8080);
  std::string other = withPort("   99");
  fixture::writeFile(path, other);  // another program, in place
  EXPECT_EQ(table4commitUpdate(t), table4staleCode);
  EXPECT_EQ(table4close(t), 0);  // and the close writes nothing either
  EXPECT_EQ(fixture::readFile(path), other);
  EXPECT_EQ(strays(), 0);
}

TEST_F(WholeFileUpdate, ReplacementMeetsAnotherOpenerOfTheOldFile) {
  Table4* reader = table4open(&ctx, name.c_str());
  ASSERT_NE(reader, nullptr);
  Table4* t = openLocked();
  ASSERT_NE(t, nullptr);
  f4setLong(table4fieldByName(t, "PORT"), 8080);
  int16_t r = table4commitUpdate(t);
  if (q4dos::replaceNeedsClosedFile()) {
    // Windows: a file another handle holds open cannot be replaced; the
    // old file stays whole and the failure is said (-90).
    EXPECT_EQ(r, -90);
    context4setError(&ctx, 0);
    EXPECT_EQ(fixture::readFile(path), d.bytes());
  } else {
    // POSIX: the other opener keeps the old contents, and its lock would
    // guard a file the name no longer names: it must open the name again.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(table4lockUpdate(reader, 0), table4lockBusyCode);  // held to the end
    EXPECT_EQ(table4close(t), 0);
    t = nullptr;
    EXPECT_EQ(table4lockUpdate(reader, 0), table4reopenCode);
    ASSERT_EQ(table4go(reader, 1), 0);
    EXPECT_STREQ(f4getText(table4fieldByName(reader, "PORT")), "   80");
  }
  if (t) table4close(t);
  table4close(reader);
  EXPECT_EQ(strays(), 0);
}

}  // namespace
