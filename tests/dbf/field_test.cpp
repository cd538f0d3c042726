// Field values: every encoding the assignments produce, the readers, the
// error gate, the memo refusals, and the field text buffer when it cannot
// grow.
#include "dbf/field.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <q4/fault.h>

#include <functional>
#include <string>

#include "tests/dbf/capture.h"
#include "dbf/context.h"
#include "tests/dbf/fixture.h"

namespace {

using fixture::Dbf;
using fixture::upper;

// Opens a one-record table whose fourteen fields cover the types C, N, F, D, L, M, G and B, and
// positions it on that record. The error display is off, so a failing call stores its code without
// waiting for a key; a test that needs the report text turns it on again.
class Fields : public ::testing::Test {
 protected:
  void SetUp() override {
    q4fault::disarm();
    context4init(&ctx);
    ctx.errDisplayOff = 1;
    Dbf d;
    d.fields = {{"C5", 'C', 5},     {"C3", 'C', 3},  {"C10", 'C', 10},   {"C12", 'C', 12},
                {"N82", 'N', 8, 2}, {"N50", 'N', 5}, {"N62", 'N', 6, 2}, {"F", 'F', 8, 2},
                {"D", 'D', 8},      {"L", 'L', 1},   {"M", 'M', 10},     {"D3", 'D', 3},
                {"G", 'G', 4},      {"B", 'B', 4}};
    // Values go to the fields by position. N62 and F get empty strings, and G and B get no value,
    // so all four are blank; D3 holds just the first three digits of a date.
    d.add({"ABCDE", "xyz", "ABC", "twelve chars", "   12.75", "     ", "", "", "20000101", "T",
           "memo", "200"});
    fixture::writeFile(dir.file("f.dbf"), d.bytes());
    // The name is passed in upper case and without extension while the file on disk is the
    // lower-case f.dbf, so opening also relies on completion and case-blind lookup.
    t = table4open(&ctx, upper(dir.file("f")).c_str());
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(table4go(t, 1), 0);
  }
  void TearDown() override {
    q4fault::disarm();
    context4shutdown(&ctx);
  }
  FieldDesc4* f(const char* name) { return table4fieldByName(t, name); }
  // Field bytes run straight into the next field with no terminator, so the length must come from
  // f4width.
  std::string bytes(const char* name) {
    FieldDesc4* fd = f(name);
    return std::string(f4bytes(fd), f4width(fd));
  }

  fixture::TempDir dir;
  Context4 ctx;
  Table4* t = nullptr;
};

// Type F is reported as kind N, and the memo length of an ordinary field is its width.
TEST_F(Fields, Attributes) {
  EXPECT_STREQ(f4label(f("N82")), "N82");
  EXPECT_EQ(f4width(f("N82")), 8);
  EXPECT_EQ(f4places(f("N82")), 2);
  EXPECT_EQ(f4kind(f("F")), 'N');
  EXPECT_EQ(f4kind(f("D")), 'D');
  EXPECT_EQ(f4table(f("D")), t);
  EXPECT_EQ(f4memo_len(f("C12")), 12);
}

// Numbers are right-aligned with the field's decimals, and one that does not fit fills the field
// with asterisks: 123456 needs six columns, so N50 holds "*****". A date field takes a Julian day
// number, 2451545 being 1 January 2000, drops a fraction, and goes blank for 0 or a value out of
// range. A character field takes a number without decimals, so 2.5 becomes "  3".
TEST_F(Fields, Assignments) {
  struct {
    const char* field;
    void (*assign)(FieldDesc4*);
    const char* stored;
  } cases[] = {
      {"C5", [](FieldDesc4* x) { f4setText(x, "ABC"); }, "ABC  "},
      {"C5", [](FieldDesc4* x) { f4setText(x, "ABCDEFG"); }, "ABCDE"},
      {"C5", [](FieldDesc4* x) { f4setText(x, ""); }, "     "},
      {"C5", [](FieldDesc4* x) { f4setTextN(x, "ABCDEFG", 2); }, "AB   "},
      {"N82", [](FieldDesc4* x) { f4setNumber(x, 3.14159); }, "    3.14"},
      {"N50", [](FieldDesc4* x) { f4setNumber(x, 123456.0); }, "*****"},
      {"N50", [](FieldDesc4* x) { f4setLong(x, -42); }, "  -42"},
      {"N62", [](FieldDesc4* x) { f4setLong(x, 7); }, "  7.00"},
      {"F", [](FieldDesc4* x) { f4setNumber(x, -0.5); }, "   -0.50"},
      {"F", [](FieldDesc4* x) { f4setNumber(x, -0.0); }, "    0.00"},
      {"N50", [](FieldDesc4* x) { f4setNumber(x, -0.0); }, "    0"},
      {"D", [](FieldDesc4* x) { f4setLong(x, 2451545); }, "20000101"},
      {"D", [](FieldDesc4* x) { f4setLong(x, 0); }, "        "},
      {"D", [](FieldDesc4* x) { f4setNumber(x, 2451545.9); }, "20000101"},
      {"D", [](FieldDesc4* x) { f4setNumber(x, 1e300); }, "        "},
      {"D3", [](FieldDesc4* x) { f4setLong(x, 2451545); }, "200"},  // cut to the width
      {"L", [](FieldDesc4* x) { f4setChar(x, 'T'); }, "T"},
      {"C3", [](FieldDesc4* x) { f4setChar(x, 'T'); }, "T  "},
      {"C3", [](FieldDesc4* x) { f4setNumber(x, 2.5); }, "  3"},
      {"M", [](FieldDesc4* x) { f4setText(x, "plain"); }, "plain     "},
      {"C10", [](FieldDesc4* x) { f4setBlank(x); }, "          "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + std::string(" -> ") + c.stored);
    // Clears the changed mark, so that the query with -1 below reports this assignment and not an
    // earlier one.
    table4changed(t, 0);
    std::string before(t->record, t->recordWidth);
    c.assign(f(c.field));
    EXPECT_EQ(bytes(c.field), c.stored);
    EXPECT_EQ(table4changed(t, -1), 1);
    // Nothing outside the field changed.
    std::string after(t->record, t->recordWidth);
    // Puts the old field bytes back into the new record. If the two records then match, the
    // assignment wrote nowhere else, whatever it stored in the field.
    uint16_t off = f(c.field)->offset;
    after.replace(off, f4width(f(c.field)), before.substr(off, f4width(f(c.field))));
    EXPECT_EQ(after, before);
  }
  // The byte just behind the record must still be zero after all the assignments.
  EXPECT_EQ(t->record[t->recordWidth], '\0');
}

// A date reads as its day number, a blank one as 0 and an invalid one as -1; "20001301" fails on
// month 13. Reading a number as a long cuts the decimals, so 12.75 gives 12, and a blank number
// reads as 0.
TEST_F(Fields, Readers) {
  EXPECT_EQ(f4getLong(f("D")), 2451545);
  EXPECT_EQ(f4getNumber(f("D")), 2451545.0);
  f4setText(f("D"), "20001301");
  EXPECT_EQ(f4getLong(f("D")), -1);
  f4setBlank(f("D"));
  EXPECT_EQ(f4getLong(f("D")), 0);
  EXPECT_EQ(f4getNumber(f("D")), 0.0);
  EXPECT_EQ(f4getLong(f("D3")), -1);  // "200" and blanks: no valid date, nothing past it read
  EXPECT_EQ(f4getLong(f("N82")), 12);
  EXPECT_EQ(f4getNumber(f("N82")), 12.75);
  double d = 0;
  EXPECT_EQ(f4getNumberInto(f("N82"), &d), 0);
  EXPECT_EQ(d, 12.75);
  EXPECT_EQ(f4getLong(f("N50")), 0);
  EXPECT_EQ(f4getNumber(f("N50")), 0.0);
  EXPECT_EQ(f4getChar(f("L")), 'T');
  f4setChar(f("L"), static_cast<int16_t>(0x1E9));  // the low byte is stored
  // The byte comes back sign-extended: 0xE9 reads as -23, not 233.
  EXPECT_EQ(f4getChar(f("L")), static_cast<signed char>(0xE9));
}

TEST_F(Fields, TextIsARawTerminatedCopyInOneSharedBuffer) {
  // Width 10 makes a buffer of 11 bytes, which also holds the 9 that the date needs, so both calls
  // return the same address. A caller must copy the text before reading another field. Trailing
  // blanks are kept.
  const char* a = f4getText(f("C10"));
  EXPECT_STREQ(a, "ABC       ");
  const char* b = f4getText(f("D"));
  EXPECT_EQ(a, b);  // the second call overwrites the first
  EXPECT_STREQ(b, "20000101");
  EXPECT_STREQ(f4getText(f("C12")), "twelve chars");
  EXPECT_STREQ(f4memo_str(f("C3")), "xyz");
}

// The shared text buffer holds exactly width + 1 bytes after a field of
// width w - 1 was read: reading a field of width w must grow it, not write
// its terminator one byte past the block (AddressSanitizer sees that).
TEST(FieldBuffer, GrowsForAFieldOneWiderThanItHolds) {
  fixture::TempDir dir;
  Context4 ctx;
  context4init(&ctx);
  ctx.errDisplayOff = 1;
  Dbf d;
  d.fields = {{"SHORT", 'C', 4}, {"LONG", 'C', 5}};
  d.add({"abcd", "vwxyz"});
  fixture::writeFile(dir.file("w.dbf"), d.bytes());
  Table4* t = table4open(&ctx, upper(dir.file("w")).c_str());
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(table4go(t, 1), 0);
  EXPECT_STREQ(f4getText(table4fieldByName(t, "SHORT")), "abcd");
  // The length counts the terminator: width 4 gives 5, and the next field of width 5 needs 6.
  EXPECT_EQ(ctx.fieldBufferLen, 5);
  EXPECT_STREQ(f4getText(table4fieldByName(t, "LONG")), "vwxyz");
  EXPECT_EQ(ctx.fieldBufferLen, 6);
  context4shutdown(&ctx);
}

TEST_F(Fields, TextWhenTheBufferCannotGrow) {
  EXPECT_STREQ(f4getText(f("C5")), "ABCDE");  // a buffer of 6 bytes
  // Reading C12 needs 13 bytes. When that allocation fails the old block of 6 stays in use, so
  // five characters and the terminator come back, with -920 pending.
  q4fault::arm("dos.alloc", 1, ENOMEM);
  const char* cut = f4getText(f("C12"));
  EXPECT_EQ(context4error(&ctx), -920);
  EXPECT_STREQ(cut, "twelv");  // cut to the buffer's size
  EXPECT_EQ(ctx.fieldBufferLen, 6);
  context4setError(&ctx, 0);
  // Shutting down and starting again gives a context that has no text buffer yet. The old table
  // pointer must not be used after this, so t is set again below.
  context4shutdown(&ctx);  // releases the buffer
  context4init(&ctx);
  ctx.errDisplayOff = 1;
  fixture::writeFile(dir.file("g.dbf"), [] {
    Dbf d;
    d.fields = {{"A", 'C', 4}};
    d.add({"abcd"});
    return d.bytes();
  }());
  t = table4open(&ctx, upper(dir.file("g")).c_str());
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(table4go(t, 1), 0);
  // Armed after the open and the positioning, so that the failure strikes the text buffer's
  // allocation and not one of theirs.
  q4fault::arm("dos.alloc", 1, ENOMEM);
  EXPECT_STREQ(f4getText(table4field(t, 1)), "");  // no buffer at all: the empty text
  EXPECT_EQ(context4error(&ctx), -920);
  context4setError(&ctx, 0);
}

// A pending error blocks the character, number, long and memo assignments: bytes and changed mark
// stay as they were. f4setText and f4setBlank write regardless. The -1 from the memo calls is just
// a return value; the pending -70 stays.
TEST_F(Fields, ErrorGate) {
  context4setError(&ctx, -70);
  table4changed(t, 0);
  f4setChar(f("L"), 'F');
  f4setNumber(f("N82"), 1.0);
  f4setLong(f("N50"), 1);
  f4setLong(f("D"), 1);
  EXPECT_EQ(f4memoSetText(f("C5"), "QQ"), -1);
  EXPECT_EQ(f4memo_assign_n(f("C5"), "QQ", 2), -1);
  EXPECT_EQ(table4changed(t, -1), 0);
  EXPECT_EQ(bytes("L"), "T");
  EXPECT_EQ(bytes("C5"), "ABCDE");
  f4setText(f("C5"), "ok");
  EXPECT_EQ(bytes("C5"), "ok   ");
  f4setBlank(f("L"));
  EXPECT_EQ(bytes("L"), " ");
  EXPECT_EQ(context4error(&ctx), -70);
  context4setError(&ctx, 0);
}

TEST_F(Fields, MemoOperationsOnOwnBytes) {
  char dest[64];
  memset(dest, '#', sizeof dest);
  // The size includes the terminator, so 4 yields three characters, and the '#' behind them proves
  // that nothing more was written. Size 0 writes nothing at all, and size 50 is limited by the
  // field's ten bytes.
  EXPECT_EQ(f4memo_ncpy(f("C10"), dest, 4), 3);
  EXPECT_EQ(std::string(dest, 5), std::string("ABC\0#", 5));
  memset(dest, '#', sizeof dest);
  EXPECT_EQ(f4memo_ncpy(f("C10"), dest, 0), 0);
  EXPECT_EQ(dest[0], '#');
  EXPECT_EQ(f4memo_ncpy(f("C10"), dest, 50), 10);
  EXPECT_STREQ(dest, "ABC       ");
  // This is the address inside the record itself, not a copy, so the text there has no terminator.
  EXPECT_EQ(f4memo_ptr(f("C10")), f4bytes(f("C10")));
  EXPECT_EQ(f4memoSetText(f("C10"), "via memo"), 0);
  EXPECT_EQ(bytes("C10"), "via memo  ");
  EXPECT_EQ(f4memo_assign_n(f("C10"), "abcdef", 3), 0);
  EXPECT_EQ(bytes("C10"), "abc       ");
}

// The types M, G and B are all refused with -1020, though the return value differs: pointer calls
// give null and the length call gives 0. f4memoSetText reports under the name f4memo_assign_n().
TEST_F(Fields, MemoFieldsAreRefusedWithTheirOperationsName) {
  struct {
    const char* name;
    std::function<bool(FieldDesc4*)> call;
  } ops[] = {
      {"f4memo_assign_n()", [](FieldDesc4* x) { return f4memo_assign_n(x, "x", 1) == -1020; }},
      {"f4memo_assign_n()", [](FieldDesc4* x) { return f4memoSetText(x, "x") == -1020; }},
      {"f4memo_len()", [](FieldDesc4* x) { return f4memo_len(x) == 0; }},
      {"f4memo_ncpy()",
       [](FieldDesc4* x) {
         char d[8];
         return f4memo_ncpy(x, d, 8) == -1020;
       }},
      {"f4memo_ptr()", [](FieldDesc4* x) { return f4memo_ptr(x) == nullptr; }},
      {"f4memo_str()", [](FieldDesc4* x) { return f4memo_str(x) == nullptr; }},
  };
  // SetUp turned the display off, but the operation's name can be seen only in the printed report.
  ctx.errDisplayOff = 0;
  for (const char* field : {"M", "G", "B"}) {
    for (const auto& op : ops) {
      SCOPED_TRACE(std::string(field) + " " + op.name);
      table4changed(t, 0);
      std::string before = bytes(field);
      bool refused = false;
      Captured c = capture([&] { refused = op.call(f(field)); });
      EXPECT_TRUE(refused);
      EXPECT_EQ(context4error(&ctx), -1020);
      EXPECT_NE(c.out.find("Function unsupported: library compiled with Q4OFF_MEMO\r\n" +
                           std::string(op.name) + "\r\n"),
                std::string::npos)
          << c.out;
      EXPECT_EQ(bytes(field), before);
      EXPECT_EQ(table4changed(t, -1), 0);
      // Leaves no error pending, so the next operation is judged by the code it sets itself.
      context4setError(&ctx, 0);
    }
  }
}

}  // namespace
