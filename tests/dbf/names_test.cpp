// DOS file names, the bounded copy and name characters.
#include "dbf/names.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "tests/dbf/area.h"

namespace {

// `size` is the limit the call is told, not the size of `buf`, so it must not exceed 64, and
// `name` must fit with its terminator.
std::string defaultExt(const char* name, const char* ext, int16_t replace, uint16_t size = 64) {
  char buf[64] = {};
  strcpy(buf, name);
  path4defaultExt(buf, size, ext, replace);
  return buf;
}

// An existing extension stays unless `replace` is 1, and then only the part after the last dot
// changes. A dot in a directory name does not count as one, and trailing blanks go first. The new
// extension may come with or without its dot and is cut to three characters; an empty one still
// leaves the dot.
TEST(DefaultExt, AddsReplacesAndUpperCases) {
  EXPECT_EQ(defaultExt("config", ".DBF", 0), "CONFIG.DBF");
  EXPECT_EQ(defaultExt("data.old", ".DBF", 0), "DATA.OLD");
  EXPECT_EQ(defaultExt("data.old", ".DBF", 1), "DATA.DBF");
  EXPECT_EQ(defaultExt("c:\\dir.x\\name", ".DBF", 0), "C:\\DIR.X\\NAME.DBF");
  EXPECT_EQ(defaultExt("name   ", ".DBF", 0), "NAME.DBF");
  EXPECT_EQ(defaultExt("", ".DBF", 0), ".DBF");
  EXPECT_EQ(defaultExt("   ", "DBF", 0), ".DBF");
  EXPECT_EQ(defaultExt("name", "DBF", 0), defaultExt("name", ".DBF", 0));
  EXPECT_EQ(defaultExt("name", ".DBFX", 0), "NAME.DBF");
  EXPECT_EQ(defaultExt("name", "", 0), "NAME.");
  EXPECT_EQ(defaultExt("a.b.longext", "x", 1), "A.B.X");
}

TEST(DefaultExt, NeverWritesPastTheBuffer) {
  // "CONFIG" in a buffer of exactly 9 bytes at the end of an allocation:
  // the extension is cut to what fits, with the terminator.
  EndArea a(9, '\0');
  strcpy(a.data(), "config");
  path4defaultExt(a.data(), 9, ".DBF", 0);
  // Six letters, the dot, one letter and the terminator use up the 9 bytes.
  EXPECT_STREQ(a.data(), "CONFIG.D");
  EndArea full(6, 'n');  // no terminator at all
  path4defaultExt(full.data(), 6, ".DBF", 0);
  // The last byte is given up for the terminator, so five of the six letters remain and no
  // extension fits.
  EXPECT_STREQ(full.data(), "NNNNN");
  // 6 + 4 + 1 = 11 bytes: the smallest buffer that takes the whole name.
  EndArea exact(11, '\0');
  strcpy(exact.data(), "config");
  path4defaultExt(exact.data(), 11, "DBF", 0);
  EXPECT_STREQ(exact.data(), "CONFIG.DBF");
}

// The result is read as a C string, so path4build has to terminate it at every size passed here.
std::string build(const char* drive, const char* dir, const char* name, uint16_t size = 64) {
  EndArea out(size);
  path4build(out.data(), size, drive, dir, name);
  return out.data();
}

// A name with its own drive drops the given drive but still gets the directory in front; a name
// starting with a backslash drops the directory and keeps the drive. Separators are added where
// missing and not doubled where present.
TEST(Build, JoinsDriveDirectoryAndName) {
  EXPECT_EQ(build("C:", "DATA", "CONFIG.DBF"), "C:\\DATA\\CONFIG.DBF");
  EXPECT_EQ(build("C:", nullptr, "CONFIG.DBF"), "C:\\CONFIG.DBF");
  EXPECT_EQ(build("C:", "", "CONFIG.DBF"), "C:\\CONFIG.DBF");
  EXPECT_EQ(build("C:", "DATA", "D:X.DBF"), "\\DATA\\D:X.DBF");
  EXPECT_EQ(build("C:", "DATA", "\\X.DBF"), "C:\\X.DBF");
  EXPECT_EQ(build(nullptr, "\\DATA\\", "X"), "\\DATA\\X");
  EXPECT_EQ(build("CC:", "DATA", "X"), "\\DATA\\X");  // drive must be two characters
  EXPECT_EQ(build(nullptr, nullptr, "\\X"), "\\X");
  EXPECT_EQ(build("c:", "dir", "name"), "c:\\dir\\name");  // no case change
  EXPECT_EQ(build("C:", "DATA", ""), "C:\\DATA\\");
}

TEST(Build, CutsToTheBuffer) {
  // Every size from 1 up, each buffer at the end of its allocation.
  const std::string whole = "C:\\DATA\\CONFIG.DBF";
  // The last size, 18 characters plus the terminator, holds the whole path; size 1 holds only the
  // terminator. Each shorter result has to be a prefix of the whole.
  for (size_t size = 1; size <= whole.size() + 1; ++size) {
    std::string got = build("C:", "DATA", "CONFIG.DBF", static_cast<uint16_t>(size));
    EXPECT_LT(got.size(), size);
    EXPECT_EQ(whole.compare(0, got.size(), got), 0) << size << ": " << got;
  }
  // Three characters would fit, yet the result is "C:": the separator is left out when nothing can
  // follow it. At size 6 two letters of the directory follow, so it stays.
  EXPECT_EQ(build("C:", "DATA", "CONFIG.DBF", 4), "C:");
  EXPECT_EQ(build("C:", "DATA", "CONFIG.DBF", 6), "C:\\DA");
}

std::string part(const char* path, int16_t dir, int16_t ext, uint16_t size = 64) {
  EndArea out(size);
  path4part(out.data(), size, path, dir, ext);
  return out.data();
}

// `dir` and `ext` choose independently what is kept around the base name. Only the last dot starts
// an extension, and only after the last separator, so "dir.x\\name" has none. A colon ends the
// directory part too. Size 11 leaves ten characters.
TEST(Part, ChoosesComponents) {
  EXPECT_EQ(part("c:\\dir\\file.dbf", 0, 0), "FILE");
  EXPECT_EQ(part("c:\\dir\\file.dbf", 1, 1), "C:\\DIR\\FILE.DBF");
  EXPECT_EQ(part("c:\\dir\\file.dbf", 1, 0), "C:\\DIR\\FILE");
  EXPECT_EQ(part("c:\\dir\\file.dbf", 0, 1), "FILE.DBF");
  EXPECT_EQ(part("a.b.c", 0, 0), "A.B");
  EXPECT_EQ(part("c:file", 0, 0), "FILE");
  EXPECT_EQ(part("dir.x\\name", 0, 0), "NAME");
  EXPECT_EQ(part("dir.x\\name", 1, 0), "DIR.X\\NAME");
  EXPECT_EQ(part("", 1, 1), "");
  EXPECT_EQ(part("longalias.dbf", 0, 0, 11), "LONGALIAS");
  EXPECT_EQ(part("averylongalias.dbf", 0, 0, 11), "AVERYLONGA");
}

// path4dir returns the length of the directory part with its closing separator or colon, 8 for
// "C:\\DATA\\", and 0 when there is none.
TEST(DirAndExt, TakePathsApart) {
  char out[64];
  EXPECT_EQ(path4dir(out, sizeof out, "c:\\data\\config.dbf"), 8);
  EXPECT_STREQ(out, "C:\\DATA\\");
  EXPECT_EQ(path4dir(out, sizeof out, "config.dbf"), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(path4dir(out, sizeof out, "c:x"), 2);
  EXPECT_STREQ(out, "C:");

  // path4ext writes no terminator, so three bytes are enough and the result is compared by length.
  // Unlike path4part it starts after the first dot, giving "B.C" for "a.b.c".
  EndArea ext(3, '#');
  EXPECT_EQ(path4ext(ext.data(), 3, "config.dbf"), 3);
  EXPECT_EQ(ext.str(), "DBF");
  EXPECT_EQ(path4ext(ext.data(), 3, "a.b.c"), 3);
  EXPECT_EQ(ext.str(), "B.C");
  EndArea two(2, '#');
  EXPECT_EQ(path4ext(two.data(), 2, "x.dbf"), 2);
  EXPECT_EQ(two.str(), "DB");
  EXPECT_EQ(path4ext(two.data(), 2, "noext"), 0);
  EXPECT_EQ(two.str(), "DB");  // left alone
}

// The return value is the number of characters copied without the terminator, at most size - 1:
// size 4 gives 3.
TEST(TextCopy, BoundedAndTerminated) {
  EndArea four(4);
  EXPECT_EQ(text4copy(four.data(), "ABCDE", 4), 3);
  EXPECT_STREQ(four.data(), "ABC");
  EndArea six(6);
  EXPECT_EQ(text4copy(six.data(), "ABCDE", 6), 5);
  EXPECT_STREQ(six.data(), "ABCDE");
  EndArea one(1);
  EXPECT_EQ(text4copy(one.data(), "ABCDE", 1), 0);
  EXPECT_STREQ(one.data(), "");
  EndArea none(0);  // size 0: not even the terminator is written
  EXPECT_EQ(text4copy(none.data(), "ABCDE", 0), 0);
}

TEST(NameChar, LettersDigitsUnderscore) {
  int count = 0;
  // Summing works only because the result is exactly 1 or 0. The total of 63 rules out any extra
  // character among the 256 values.
  for (int c = 0; c < 256; ++c) count += text4isNameChar(c);
  EXPECT_EQ(count, 26 + 26 + 10 + 1);
  EXPECT_EQ(text4isNameChar('_'), 1);
  EXPECT_EQ(text4isNameChar('z'), 1);
  EXPECT_EQ(text4isNameChar('-'), 0);
  // 0x141 keeps only 0x41, the letter A.
  EXPECT_EQ(text4isNameChar(0x100 + 'A'), 1);  // low eight bits only
  EXPECT_EQ(text4isNameChar(0xE4), 0);
}

}  // namespace
