// A data file opened, changed and closed through the platform's own file
// services, on every platform (the Windows build runs it under Wine): the
// bytes written, exclusive opens, and a read-only file.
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

// Drives a small configuration table through open, change and close on real files, then compares
// the bytes on disk. SetUp writes a two-record file and keeps two names for it: the path as
// stored, for direct reads, and an upper-case one without extension, for table4open. TearDown
// shuts the context down before the temporary directory goes, which also closes tables a test left
// open.
class OpenClose : public ::testing::Test {
 protected:
  void SetUp() override {
    context4init(&ctx);
    ctx.errDisplayOff = 1;
    d.fields = {{"SERVERID", 'C', 8}, {"PORT", 'N', 5}, {"SINCE", 'D', 8}};
    d.add({"main", "   80", "19961024"}).add({"spare", "   81", "        "});
    path = dir.file("config.dbf");
    fixture::writeFile(path, d.bytes());
    name = upper(dir.file("config"));
  }
  void TearDown() override { context4shutdown(&ctx); }

  fixture::TempDir dir;
  Context4 ctx;
  Dbf d;
  std::string path;
  std::string name;
};

TEST_F(OpenClose, ChangeOneRecordAndClose) {
  Table4* t = table4open(&ctx, name.c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(table4alias(t), "CONFIG");
  ASSERT_EQ(table4top(t), 0);
  EXPECT_STREQ(f4getText(table4field(t, 1)), "main    ");
  f4setLong(table4fieldByName(t, "PORT"), 8080);
  // Dates are set as day numbers: 2451545 is 1 January 2000, stored as 20000101.
  f4setLong(table4fieldByName(t, "SINCE"), 2451545);
  EXPECT_EQ(table4close(t), 0);

  std::string want = d.bytes();
  // The header is 32 bytes, three descriptors of 32 and a terminator, so record 1 starts at 129.
  // Its deletion byte and the 8 bytes of SERVERID put PORT at 138; the 13 bytes replaced cover
  // PORT and SINCE.
  size_t rec1 = 32 + 32 * 3 + 1;
  want.replace(rec1 + 9, 13, " 808020000101");
  std::string got = fixture::readFile(path);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got.substr(4), want.substr(4));  // bytes 1-3 hold today's date
  EXPECT_EQ(got[0], want[0]);
}

TEST_F(OpenClose, ExclusiveOpenKeepsASecondOpenOut) {
  ctx.exclusiveOpen = 1;
  Table4* t = table4open(&ctx, name.c_str());
  ASSERT_NE(t, nullptr);
  // The second open asks for sharing, so its refusal comes from the hold the first one has.
  ctx.exclusiveOpen = 0;
  EXPECT_EQ(table4open(&ctx, name.c_str()), nullptr);
  EXPECT_EQ(context4error(&ctx), -60);
  context4setError(&ctx, 0);
  EXPECT_EQ(table4close(t), 0);
  t = table4open(&ctx, name.c_str());
  ASSERT_NE(t, nullptr);
  Table4* again = table4open(&ctx, name.c_str());  // two shared opens
  EXPECT_NE(again, nullptr);
}

TEST_F(OpenClose, ReadOnlyFileOpensForReadingOnly) {
  std::filesystem::permissions(path,
                               std::filesystem::perms::owner_write |
                                   std::filesystem::perms::group_write |
                                   std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
  Table4* t = table4open(&ctx, name.c_str());
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(table4go(t, 2), 0);
  f4setText(table4field(t, 1), "changed");
  // The change sits in memory until the close tries to write it, so the failure surfaces here and
  // not at f4setText.
  EXPECT_EQ(table4close(t), -930);
  context4setError(&ctx, 0);
  // Windows will not delete a file that is still read-only.
  std::filesystem::permissions(path, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  EXPECT_EQ(fixture::readFile(path), d.bytes());
}

}  // namespace
