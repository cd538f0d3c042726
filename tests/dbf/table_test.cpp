// Data files: what opens and what is refused, field descriptors, name
// completion and aliases, lookup by name, close with its final flush and
// date stamp, close all and the library shutdown.
#include "dbf/table.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <q4/fault.h>
#include <time.h>

#include <string>

#include "tests/dbf/capture.h"
#include "dbf/context.h"
#include "dbf/field.h"
#include "tests/dbf/fixture.h"

namespace {

using fixture::Dbf;
using fixture::Field;
using fixture::upper;

// Four fields and two records. The header takes 32 + 4 * 32 + 1 = 161 bytes and a record 1 + 10 +
// 5 + 8 + 1 = 25, numbers that later tests use to find bytes in the file.
Dbf sample() {
  Dbf d;
  d.fields = {{"NAME", 'C', 10}, {"PORT", 'N', 5}, {"SINCE", 'D', 8}, {"ON", 'L', 1}};
  d.add({"alpha", "   80", "19961231", "T"}).add({"beta", "  443", "20000101", "F"});
  return d;
}

// Gives each test its own folder and a context with error display off. Tests that check the
// printed report turn the display on again themselves.
class Tables : public ::testing::Test {
 protected:
  void SetUp() override {
    q4fault::disarm();
    context4init(&ctx);
    ctx.errDisplayOff = 1;
  }
  void TearDown() override {
    // Disarmed before the shutdown, so that a fault a test left armed cannot hit the closes made
    // here.
    q4fault::disarm();
    context4shutdown(&ctx);
  }
  // Writes `d` as dir/<file> and opens it by the upper-case name `name`.
  Table4* openAs(const Dbf& d, const std::string& file = "data.dbf", const std::string& name = "") {
    fixture::writeFile(dir.file(file), d.bytes());
    // An explicit name goes to the open unchanged; without one the whole path is upper-cased,
    // folder included, although the file on disk keeps its own spelling.
    std::string n = name.empty() ? upper(dir.file(file)) : name;
    return table4open(&ctx, n.c_str());
  }

  // Declared before the context, so the folder is destroyed after it.
  fixture::TempDir dir;
  Context4 ctx;
};

TEST_F(Tables, FieldsFromTheDescriptors) {
  Dbf d = sample();
  // 266 = 1 * 256 + 10: for a character field the decimals byte is the high byte of the width, so
  // its decimals read as 0. The lower-case type must come back as 'C'.
  d.fields.push_back({"WIDE", 'c', 266});  // bytes 16-17 = 10, 1
  // The same two bytes, 10 and 1, in a numeric field mean width 10 with 1 decimal.
  d.fields.push_back({"RATE", 'n', 10, 1});
  // Eleven characters: the table keeps the first ten.
  d.fields.push_back({"ELEVENCHARS", 'M', 10});
  d.records.clear();
  d.add({"x"});
  Table4* t = openAs(d);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(table4fieldCount(t), 7);
  // The leading 1 is the deletion mark; the sum is 311.
  EXPECT_EQ(t->recordWidth, 1 + 10 + 5 + 8 + 1 + 266 + 10 + 10);
  EXPECT_EQ(t->memoFieldCount, 1);
  EXPECT_EQ(t->header.recordCount, -1);  // not read at open
  EXPECT_EQ(t->recno, -1);
  struct {
    const char* name;
    char type;
    uint16_t width;
    int16_t decimals;
    // Counted from the start of the record, whose byte 0 is the deletion mark. Each offset is the
    // one before plus that field's width: WIDE at 25 puts RATE at 25 + 266 = 291.
    uint16_t offset;
  } want[] = {{"NAME", 'C', 10, 0, 1},        {"PORT", 'N', 5, 0, 11},   {"SINCE", 'D', 8, 0, 16},
              {"ON", 'L', 1, 0, 24},          {"WIDE", 'C', 266, 0, 25}, {"RATE", 'N', 10, 1, 291},
              {"ELEVENCHAR", 'M', 10, 0, 301}};
  for (int i = 0; i < 7; ++i) {
    // Field numbers start at 1, so valid ones here are 1 to 7; the checks after the loop try the
    // values just outside.
    FieldDesc4* f = table4field(t, static_cast<int16_t>(i + 1));
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->name, want[i].name);
    EXPECT_EQ(f->type, want[i].type);
    EXPECT_EQ(f->width, want[i].width);
    EXPECT_EQ(f->decimals, want[i].decimals);
    EXPECT_EQ(f->offset, want[i].offset);
    EXPECT_EQ(f->table, t);
    EXPECT_EQ(f->memo != nullptr, want[i].type == 'M');
  }
  EXPECT_EQ(table4field(t, 0), nullptr);
  EXPECT_EQ(table4field(t, -1), nullptr);
  EXPECT_EQ(table4field(t, 8), nullptr);
  // Before a record is loaded the buffer holds 311 blanks, with a terminating zero byte after
  // them.
  EXPECT_EQ(std::string(t->record, t->recordWidth + 1), std::string(t->recordWidth, ' ') + '\0');
}

// One header variation: `change` edits the sample before it is written, and the rest says what the
// open must then do.
struct OpenCase {
  const char* what;
  void (*change)(Dbf&);
  int16_t code;  // 0: opens
  // Read for refusals only: the printed report must contain the file's upper-case path when true,
  // and must not when false.
  bool nameShown;
};

class OpenRules : public Tables, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenRules, OpensOrIsRefusedWithItsCode) {
  const OpenCase& c = GetParam();
  Dbf d = sample();
  c.change(d);
  // The report's text is part of what is checked, so it has to be printed here.
  ctx.errDisplayOff = 0;
  Table4* t = nullptr;
  Captured out = capture([&] { t = openAs(d); });
  if (c.code == 0) {
    EXPECT_NE(t, nullptr);
    EXPECT_EQ(context4error(&ctx), 0);
    EXPECT_EQ(out.out, "");
    return;
  }
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(context4error(&ctx), c.code);
  // A refused open must not leave its table in the context's list.
  EXPECT_EQ(ctx.dataFiles.count, 0);
  std::string name = upper(dir.file("data.dbf"));
  EXPECT_EQ(out.out.find(name) != std::string::npos, c.nameShown) << out.out;
}

INSTANTIATE_TEST_SUITE_P(
    Header, OpenRules,
    ::testing::Values(
        OpenCase{"version0", [](Dbf& d) { d.version = 0; }, 0, false},
        OpenCase{"version255", [](Dbf& d) { d.version = 255; }, 0, false},
        OpenCase{"noTerminatorWholeSlots",
                 [](Dbf& d) {
                   d.terminator = false;
                   // 160 bytes: the four descriptors fill the header exactly, so their end is
                   // known from the length without a terminator byte.
                   d.headerLen = 32 + 32 * 4;
                 },
                 0, false},
        OpenCase{"terminatorIsLastHeaderByte", [](Dbf& d) { d.headerLen = 32 + 32 * 4 + 1; }, 0,
                 false},
        OpenCase{"noFields",
                 [](Dbf& d) {
                   d.fields.clear();
                   // With no fields a record is the deletion mark alone, one byte wide.
                   d.records = {" "};
                 },
                 0, false},
        OpenCase{"noTerminatorPartSlot",
                 [](Dbf& d) {
                   d.terminator = false;
                   // 168 bytes: the 8 left after the fourth descriptor are neither a whole slot
                   // nor introduced by a terminator.
                   d.headerLen = 32 + 32 * 4 + 8;
                 },
                 -200, true},
        OpenCase{"recordWidthOneMore", [](Dbf& d) { d.recordWidth = d.width() + 1; }, -200, true},
        OpenCase{"recordWidthOneLess", [](Dbf& d) { d.recordWidth = d.width() - 1; }, -200, true},
        OpenCase{"headerLen32", [](Dbf& d) { d.headerLen = 32; }, -200, true},
        OpenCase{"headerLen0", [](Dbf& d) { d.headerLen = 0; }, -200, true},
        OpenCase{"descriptorsCut",
                 [](Dbf& d) {
                   d.fileSize = 32 + 32 * 3;  // the file ends inside the descriptors
                 },
                 -200, true},  // -70 with the name, then -200 without text
        OpenCase{"recordWiderThan64K",
                 [](Dbf& d) {
                   d.fields = {{"A", 'C', 40000}, {"B", 'C', 40000}};
                   d.records.clear();
                   // 80001 & 0xFFFF = 14465. A sum kept in 16 bits would agree with this stored
                   // width and let the file open; the refusal shows that the true width is
                   // checked.
                   d.recordWidth = (1 + 80000) & 0xFFFF;  // what a wrapped sum would match
                 },
                 -230, true},
        OpenCase{"recordWidth65535",
                 [](Dbf& d) {
                   // 1 + 65534 = 65535, the largest width 16 bits can hold. It does not get the
                   // -230 of a wider record, yet the open still fails, with its own code.
                   d.fields = {{"A", 'C', 65534}};
                   d.records.clear();
                 },
                 -920, false}),
    [](const ::testing::TestParamInfo<OpenCase>& i) { return std::string(i.param.what); });

TEST_F(Tables, ShortFilesAndMissingFiles) {
  // 20 bytes end inside the 32-byte header, so the read fails rather than the checks on its
  // contents.
  fixture::writeFile(dir.file("short.dbf"), std::string(20, '\x03'));
  EXPECT_EQ(table4open(&ctx, upper(dir.file("short")).c_str()), nullptr);
  EXPECT_EQ(context4error(&ctx), -70);
  // A code left set would make the next open return at once, so it is cleared between cases.
  context4setError(&ctx, 0);
  EXPECT_EQ(table4open(&ctx, upper(dir.file("missing")).c_str()), nullptr);
  EXPECT_EQ(context4error(&ctx), -60);
  context4setError(&ctx, 0);
  // With this setting off a missing file still gives no table, but the code is 70 instead of the
  // error -60.
  ctx.errOpen = 0;
  EXPECT_EQ(table4open(&ctx, upper(dir.file("missing")).c_str()), nullptr);
  EXPECT_EQ(context4error(&ctx), 70);
  EXPECT_EQ(table4open(&ctx, nullptr), nullptr);
  context4setError(&ctx, -5);
  // The file is a good one, so only the pending code can refuse it, and that code must stay as it
  // was.
  EXPECT_EQ(openAs(sample()), nullptr);  // pending: at once
  EXPECT_EQ(context4error(&ctx), -5);
  context4setError(&ctx, 0);
}

TEST_F(Tables, NameCompletionAndAlias) {
  // A lower-case name on disk is found through the upper-cased, completed one.
  Table4* t = openAs(sample(), "config.dbf", dir.file("config   "));
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->file.name, (upper(dir.file("config")) + ".DBF").c_str());
  EXPECT_STREQ(table4alias(t), "CONFIG");
  // A name that has an extension keeps it. Both tables now have the alias CONFIG, which the
  // lookups below depend on.
  Table4* dat = openAs(sample(), "config.dat", dir.file("config.dat"));
  ASSERT_NE(dat, nullptr);
  EXPECT_STREQ(dat->file.name, upper(dir.file("config.dat")).c_str());
  EXPECT_STREQ(table4alias(dat), "CONFIG");

  EXPECT_EQ(table4find(&ctx, "config"), t);  // the one opened first
  table4close(t);
  EXPECT_EQ(table4find(&ctx, "Config"), dat);
  // A writable array, because the call upper-cases the caller's text in place. The table itself
  // keeps only 10 of the 12 characters.
  char alias[] = "renamedtable";
  table4setAlias(dat, alias);
  EXPECT_STREQ(alias, "RENAMEDTABLE");
  EXPECT_STREQ(table4alias(dat), "RENAMEDTAB");
  EXPECT_EQ(table4find(&ctx, "renamedtab"), dat);
  EXPECT_EQ(table4find(&ctx, "config"), nullptr);
  EXPECT_EQ(table4find(nullptr, "config"), nullptr);
}

TEST_F(Tables, FindComparesUpToElevenCharacters) {
  // A name of 11 characters or more never equals an alias of at most 10.
  Table4* t = openAs(sample(), "configuration.dbf", dir.file("configuration.dbf"));
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(table4alias(t), "CONFIGURAT");
  // The stored alias is CONFIGURAT. "configurati" differs at the eleventh character, and
  // "configura" shows that a mere beginning of the alias is no match.
  const struct {
    const char* alias;
    bool found;
  } cases[] = {{"configurat", true},
               {"CONFIGURAT", true},
               {"configurati", false},
               {"configuration", false},
               {"configura", false}};
  for (const auto& c : cases) EXPECT_EQ(table4find(&ctx, c.alias) == t, c.found) << c.alias;
}

TEST_F(Tables, FieldLookupByName) {
  Dbf d = sample();
  d.fields.push_back({"low", 'C', 2});
  d.records.clear();
  Table4* t = openAs(d);
  ASSERT_NE(t, nullptr);
  // Case and trailing blanks of the sought name do not count; the leading blank tried further down
  // does.
  EXPECT_EQ(table4fieldNumber(t, "port   "), 2);
  EXPECT_EQ(table4fieldByName(t, "since"), table4field(t, 3));
  // A null table gives 0, while a name that is not found gives -1.
  EXPECT_EQ(table4fieldNumber(nullptr, "port"), 0);
  ctx.errDisplayOff = 0;
  Captured c = capture([&] { EXPECT_EQ(table4fieldNumber(t, " port"), -1); });
  EXPECT_NE(c.out.find("Unrecognized Field Name\r\n port\r\n"), std::string::npos);
  EXPECT_EQ(context4error(&ctx), -210);
  context4setError(&ctx, 0);
  // With this setting off an unknown name still returns -1, but prints nothing and sets no code.
  ctx.errFieldName = 0;
  c = capture([&] {
    EXPECT_EQ(table4fieldNumber(t, "low"), -1);  // stored in lower case: never found
    EXPECT_EQ(table4fieldByName(t, nullptr), nullptr);
  });
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(context4error(&ctx), 0);
}

TEST_F(Tables, CloseWritesThePendingRecordAndStampsToday) {
  Dbf d = sample();
  d.recordCount = 9;  // the close leaves the stored count alone
  Table4* t = openAs(d);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(table4go(t, 2), 0);
  f4setText(table4field(t, 1), "gamma");
  // Compare the test with -340 below, where the pending record is dropped instead.
  context4setError(&ctx, -70);  // a pending error does not stop the flush
  time_t now = time(nullptr);
  EXPECT_EQ(table4close(t), -70);
  EXPECT_EQ(context4error(&ctx), -70);
  context4setError(&ctx, 0);
  struct tm today = *localtime(&now);

  std::string want = d.bytes();
  // The raw record with its deletion mark at 0, so NAME takes bytes 1 to 10 and is blank-padded to
  // its full width.
  std::string rec2 = d.records[1];
  rec2.replace(1, 10, "gamma     ");
  // Record 2 starts after the header and record 1, at 161 + 25 = 186.
  want.replace(d.headerLen < 0 ? 32 + 32 * 4 + 1 + d.width() : 0, rec2.size(), rec2);
  // The header keeps the date in three single bytes. The year counts from 1900, so 1996 is stored
  // as 96; tm_mon starts at 0, hence the 1 added below.
  want[1] = static_cast<char>(today.tm_year);
  want[2] = static_cast<char>(today.tm_mon + 1);
  want[3] = static_cast<char>(today.tm_mday);
  // Comparing the whole file also proves that the stored count of 9 and record 1 are unchanged.
  EXPECT_EQ(fixture::readFile(dir.file("data.dbf")), want);
}

TEST_F(Tables, CloseWithoutWritesLeavesTheFileAsItWas) {
  Dbf d = sample();
  Table4* t = openAs(d);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(table4go(t, 1), 0);
  EXPECT_EQ(table4close(t), 0);
  // Loading a record is no change: not even the date bytes may differ.
  EXPECT_EQ(fixture::readFile(dir.file("data.dbf")), d.bytes());
  EXPECT_EQ(table4close(nullptr), -1);
}

TEST_F(Tables, ShutdownClosesEveryFileAndKeepsTheCode) {
  // The context stays usable after a shutdown: the opens below rely on it.
  EXPECT_EQ(context4shutdown(&ctx), 0);  // nothing open
  ASSERT_NE(openAs(sample(), "a.dbf"), nullptr);
  Table4* b = openAs(sample(), "b.dbf");
  ASSERT_NE(b, nullptr);
  ASSERT_NE(openAs(sample(), "c.dbf"), nullptr);
  ASSERT_EQ(table4go(b, 1), 0);
  // Only b has a changed record, so the first write of the shutdown is b's.
  f4setText(table4field(b, 1), "changed");
  EXPECT_EQ(ctx.dataFiles.count, 3);
  q4fault::arm("dos.write", 1, ENOSPC);  // b's record write fails
  // The failure is returned, but the remaining files are closed and the context's memory is
  // released all the same.
  EXPECT_EQ(context4shutdown(&ctx), -120);
  EXPECT_EQ(ctx.dataFiles.count, 0);
  EXPECT_EQ(ctx.tablePool, nullptr);
  EXPECT_EQ(ctx.fieldBuffer, nullptr);
  EXPECT_EQ(context4shutdown(&ctx), -120);  // a second shutdown finds nothing
  context4setError(&ctx, 0);

  Dbf bad = sample();
  bad.recordWidth = 3;
  EXPECT_EQ(openAs(bad), nullptr);
  // The code of the refused open comes back from a shutdown that has no file to close.
  EXPECT_EQ(context4shutdown(&ctx), -200);
  context4setError(&ctx, 0);
}

TEST_F(Tables, CloseAllReportsAFailedClose) {
  ASSERT_NE(openAs(sample(), "a.dbf"), nullptr);
  ASSERT_NE(openAs(sample(), "b.dbf"), nullptr);
  // The second close call fails; both tables must still leave the list.
  q4fault::arm("dos.close", 2, EIO);
  EXPECT_EQ(table4closeAll(&ctx), -1);
  EXPECT_EQ(context4error(&ctx), -10);
  EXPECT_EQ(ctx.dataFiles.count, 0);
  context4setError(&ctx, 0);
  EXPECT_EQ(table4closeAll(&ctx), 0);
  EXPECT_EQ(table4closeAll(nullptr), -1);
}

// Every allocation and every system call of an open and close failing in
// turn: each run ends with a table or a refusal, and leaks nothing (the
// sanitizer build checks that).
TEST_F(Tables, EveryFailingStepOfOpenAndClose) {
  Dbf d = sample();
  fixture::writeFile(dir.file("data.dbf"), d.bytes());
  std::string name = upper(dir.file("data.dbf"));
  const char* calls[] = {"dos.alloc", "dos.sopen", "dos.access", "dos.lseek",
                         "dos.read",  "dos.write", "dos.close"};
  for (const char* call : calls) {
    // Run n fails the n-th call of this kind. The loop ends at the first run whose fault never
    // fires, which means that open and close make fewer than n such calls.
    for (int n = 1; n < 50; ++n) {
      SCOPED_TRACE(std::string(call) + " #" + std::to_string(n));
      q4fault::disarm();
      q4fault::arm(call, n, call == std::string("dos.alloc") ? ENOMEM : EIO);
      Table4* t = table4open(&ctx, name.c_str());
      if (t) {
        // Results are ignored on purpose: any of these steps may be the failing one, and the
        // file's bytes are judged afterwards.
        table4go(t, 1);
        f4setText(table4field(t, 1), "faulted");
        table4close(t);
      }
      // Read before the disarm, and the shutdown below runs without a fault so that it can clean
      // up what the run left.
      bool fired = q4fault::fired();
      q4fault::disarm();
      context4shutdown(&ctx);
      context4setError(&ctx, 0);
      // The record is either untouched or written whole; nothing else moved
      // but the date stamp.
      std::string now = fixture::readFile(dir.file("data.dbf"));
      std::string changed = d.bytes();
      size_t rec1 = 32 + 32 * 4 + 1;
      changed.replace(rec1 + 1, 10, "faulted   ");
      ASSERT_EQ(now.size(), changed.size());
      // Bytes 1 to 3 are the date and may or may not be stamped, so the comparison starts at 4;
      // byte 0 is checked on its own.
      EXPECT_TRUE(now.substr(4) == d.bytes().substr(4) || now.substr(4) == changed.substr(4));
      EXPECT_EQ(now[0], changed[0]);
      // The run may have changed the record or the date, and the next one needs the original
      // bytes.
      fixture::writeFile(dir.file("data.dbf"), d.bytes());
      if (!fired) break;
    }
  }
}

TEST_F(Tables, CloseDropsThePendingRecordAfterUniqueKeyError) {
  Dbf d = sample();
  Table4* t = openAs(d);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(table4go(t, 1), 0);
  f4setText(table4field(t, 1), "gamma");
  // Unlike -70 above, this code makes the close discard the changed record; the date is not
  // stamped either.
  context4setError(&ctx, -340);
  EXPECT_EQ(table4close(t), -340);
  EXPECT_EQ(context4error(&ctx), -340);
  context4setError(&ctx, 0);
  EXPECT_EQ(fixture::readFile(dir.file("data.dbf")), d.bytes());
}

// Where case matters the file is found by the name as the caller spelled
// it; the table keeps, and reports, the upper-cased name. A name that both
// twins match only without regard to case opens neither.
TEST_F(Tables, OpenFindsTheFileAsSpelled) {
  Dbf lower = sample();
  Dbf twin = sample();
  // The text replaces "alpha" after the deletion mark, so the first field tells which of the two
  // files was opened.
  twin.records[0].replace(1, 5, "TWIN ");
  fixture::writeFile(dir.file("data.dbf"), lower.bytes());
  fixture::writeFile(dir.file("DATA.DBF"), twin.bytes());
  const struct {
    std::string spelled;
    const char* first;  // field 1 of record 1, or null when refused
  } cases[] = {{dir.file("data.dbf"), "alpha     "},
               {dir.file("DATA.DBF"), "TWIN      "},
               {dir.file("Data"), nullptr}};
  for (const auto& c : cases) {
    Table4* t = table4open(&ctx, c.spelled.c_str());
    if (c.first == nullptr) {
      EXPECT_EQ(t, nullptr);
      EXPECT_EQ(context4error(&ctx), -60);
      context4setError(&ctx, 0);
      continue;
    }
    ASSERT_NE(t, nullptr) << c.spelled;
    // The same upper-case name for either file: it does not tell the twins apart, the record does.
    EXPECT_STREQ(t->file.name, upper(dir.file("data.dbf")).c_str());
    ASSERT_EQ(table4go(t, 1), 0);
    EXPECT_EQ(std::string(f4getText(table4field(t, 1))), c.first);
    EXPECT_EQ(table4close(t), 0);
  }
}

}  // namespace

// The smallest header the format allows is 33 bytes: a header of exactly
// 32 with a record width of 1 (no fields, so every later check passes) is
// refused by the header-length check itself.
TEST(TableBoundaries, HeaderOfExactly32BytesIsNoDataFile) {
  fixture::TempDir dir;
  Context4 ctx;
  context4init(&ctx);
  ctx.errDisplayOff = 1;
  Dbf d;
  d.headerLen = 32;
  d.recordWidth = 1;
  d.terminator = false;
  d.records = {" "};
  fixture::writeFile(dir.file("h32.dbf"), d.bytes());
  EXPECT_EQ(table4open(&ctx, upper(dir.file("h32")).c_str()), nullptr);
  EXPECT_EQ(context4error(&ctx), -200);
  context4setError(&ctx, 0);
  // A negative length lets the fixture work it out. The record and its width stay the same, so the
  // one header byte makes the difference between refusal and table.
  d.headerLen = -1;  // 33: the header and its terminator
  d.terminator = true;
  fixture::writeFile(dir.file("h33.dbf"), d.bytes());
  Table4* t = table4open(&ctx, upper(dir.file("h33")).c_str());
  EXPECT_NE(t, nullptr) << context4error(&ctx);
  context4shutdown(&ctx);
}

// A record whose position lies past 2 GB: the report says that the
// format's 32-bit positions end there, beside the table's text.
TEST(TableBoundaries, RecordPastTwoGigabytesIsSaidSo) {
  fixture::TempDir dir;
  Context4 ctx;
  context4init(&ctx);
  Dbf d;
  d.fields = {{"NAME", 'C', 999}};
  d.add({"a"});
  // Only the header claims this many; the file holds one record. The last would start at 65 +
  // 2299999 * 1000 = 2299999065, above the 32-bit limit of 2147483647.
  d.recordCount = 2300000;  // 2.3 GB of records of 1,000 bytes
  fixture::writeFile(dir.file("big.dbf"), d.bytes());
  std::string name = upper(dir.file("big.dbf"));
  Table4* t = table4open(&ctx, name.c_str());
  ASSERT_NE(t, nullptr);
  Captured c = capture([&] { EXPECT_EQ(table4bottom(t), -70); });
  // The whole output is compared, so the extra sentence must come after the file name and before
  // the key prompt.
  EXPECT_EQ(c.out, "\r\n\r\nError Number   -70\r\nReading File\r\n" + name +
                       "\r\nThe position lies past 2 GB, where the format's 32-bit positions "
                       "end.\r\nPress a key ...");
  context4shutdown(&ctx);
}
