// The error report, the error table, the exits and the library context.
#include "dbf/fault.h"

#include <gtest/gtest.h>
#include <q4/fault.h>
#include <string.h>

#include <set>
#include <string>

#include "tests/dbf/capture.h"
#include "dbf/context.h"
#include "dbf/convert.h"

namespace {

// Every test starts from a freshly initialised context, so the display is on and no error is
// pending. An armed fault lives outside the context, so TearDown disarms it to keep it from
// reaching the next test.
class Report : public ::testing::Test {
 protected:
  Context4 ctx;
  void SetUp() override { context4init(&ctx); }
  void TearDown() override { q4fault::disarm(); }
};

TEST_F(Report, OpenFailureIsByteExact) {
  int16_t result = 0;
  // The code is right-aligned in six columns: three blanks before -60, one before -1070. The null
  // third line ends the list and leaves no empty line in the report.
  Captured c = capture(
      [&] { result = fault4raiseLines(&ctx, -60, "File Name:", "C:\\DATA\\CONFIG.DBF", nullptr); });
  EXPECT_EQ(result, -60);
  EXPECT_EQ(context4error(&ctx), -60);
  EXPECT_EQ(c.out,
            "\r\n\r\nError Number   -60\r\nOpening File\r\nFile Name:\r\nC:\\DATA\\CONFIG.DBF"
            "\r\nPress a key ...");
  EXPECT_EQ(c.keysRead, 1);
}

// Code -5 has no table row, so the caller's lines follow the number directly. Code -1070 has one,
// so its text appears even though the caller passes no line.
TEST_F(Report, ThreeLinesAndCodesWithoutRow) {
  Captured c = capture([&] { fault4raiseLines(&ctx, -5, "one", "two", "three"); });
  EXPECT_EQ(c.out, "\r\n\r\nError Number    -5\r\none\r\ntwo\r\nthree\r\nPress a key ...");
  c = capture([&] { fault4raise(&ctx, -1070, nullptr); });
  EXPECT_EQ(c.out,
            "\r\n\r\nError Number -1070\r\nFunction unsupported: library not compiled with "
            "Q4ERROR_HOOK\r\nPress a key ...");
}

// The lines end at the first null pointer, so a later non-null line is dropped: "three" is missing
// from both reports.
TEST_F(Report, MissingFirstLineSuppressesTheRest) {
  Captured c = capture([&] { fault4raiseLines(&ctx, -920, nullptr, "two", "three"); });
  EXPECT_EQ(c.out, "\r\n\r\nError Number  -920\r\nOut of Memory\r\nPress a key ...");
  c = capture([&] { fault4raiseLines(&ctx, -70, "File Name:", nullptr, "three"); });
  EXPECT_EQ(c.out, "\r\n\r\nError Number   -70\r\nReading File\r\nFile Name:\r\nPress a key ...");
}

// With the display off the code is still stored and returned; just the output and the wait for a
// key fall away.
TEST_F(Report, DisplayOffStoresOnly) {
  ctx.errDisplayOff = 1;
  int16_t result = 0;
  Captured c = capture([&] { result = fault4raise(&ctx, -210, "NAME"); });
  EXPECT_EQ(result, -210);
  EXPECT_EQ(context4error(&ctx), -210);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.keysRead, 0);
}

TEST_F(Report, EndOfInputDoesNotHang) {
  // The empty second argument leaves no key to read. The prompt is still written and the call
  // returns.
  Captured c = capture([&] { fault4raise(&ctx, -10, "X"); }, "");
  EXPECT_EQ(c.keysRead, 0);
  EXPECT_EQ(c.out, "\r\n\r\nError Number   -10\r\nClosing File\r\nX\r\nPress a key ...");
}

TEST_F(Report, FailedWritesAndKeyReadDoNotStopTheReport) {
  // The first write carries the heading and the second the six-column number, so failing number
  // two removes "   -60" alone and the later writes go on.
  q4fault::arm("dos.write", 2, EIO);  // the code's number is lost
  q4fault::arm("dos.getch", 1, EIO);
  int16_t result = 0;
  Captured c = capture([&] { result = fault4raise(&ctx, -60, "F"); });
  EXPECT_EQ(result, -60);
  EXPECT_EQ(c.out, "\r\n\r\nError Number\r\nOpening File\r\nF\r\nPress a key ...");
  EXPECT_EQ(c.keysRead, 0);
}

// A code with a table row is followed by a line break and its text. Code 0 has none, so just its
// six columns appear, and the null and empty strings add nothing.
TEST_F(Report, WriteCodeAlone) {
  Captured c = capture([] {
    fault4writeCode(-950);
    fault4writeCode(0);
    fault4write(nullptr);
    fault4write("");
  });
  EXPECT_EQ(c.out, "  -950\r\nUnexpected Result     0");
}

// Rows 0 to 62 hold codes; row 63 is the end mark with code 0 and no text. Were the end mark
// counted as a row, the loop's checks would fail on it.
TEST(FaultTable, SixtyThreeRowsInStoredOrder) {
  EXPECT_EQ(fault4texts[0].code, -20);
  EXPECT_STREQ(fault4texts[0].text, "Creating File");
  EXPECT_EQ(fault4texts[62].code, -1070);
  EXPECT_EQ(fault4texts[63].code, 0);
  EXPECT_EQ(fault4texts[63].text, nullptr);
  std::set<int> codes;
  for (int i = 0; i < fault4textCount; ++i) {
    EXPECT_LT(fault4texts[i].code, 0);
    ASSERT_NE(fault4texts[i].text, nullptr);
    codes.insert(fault4texts[i].code);
  }
  EXPECT_EQ(codes.size(), 63u);  // no code appears twice
}

// Code 0 gives null although the end mark carries that code, and a positive 70 is not taken for
// -70.
TEST(FaultTable, TextLookup) {
  EXPECT_EQ(fault4text(0), nullptr);
  EXPECT_EQ(fault4text(-5), nullptr);
  EXPECT_EQ(fault4text(70), nullptr);
  EXPECT_STREQ(fault4text(-60), "Opening File");
  EXPECT_STREQ(fault4text(-425), "SUBSTR() and STR() need Constant Parameters");
  EXPECT_STREQ(fault4text(-1070), "Function unsupported: library not compiled with Q4ERROR_HOOK");
}

// ---- The severe path, in a child with its input given -----------------------

TEST(FaultSevere, ReportsAndEndsWithOneEvenWithDisplayOff) {
  Context4 ctx;
  context4init(&ctx);
  // The display switch belongs to a context, and fault4severe is given none, so the switch cannot
  // silence it. For the same reason errorCode is still 0 at the end.
  ctx.errDisplayOff = 1;
  EXPECT_EXIT(
      {
        Captured c = capture([] { fault4severe(-950, "detail"); });
        (void)c;
      },
      ::testing::ExitedWithCode(1), "");
  // The report itself: the child writes it to a pipe we read back.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EXIT(
      {
        dup2(fds[1], 1);
        fault4severe(-950, "detail");
      },
      ::testing::ExitedWithCode(1), "");
  // EXPECT_EXIT has waited for the child, so its report is already in the pipe. Closing the
  // parent's write end lets read return at end of file instead of blocking if nothing came.
  close(fds[1]);
  char buf[256] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_STREQ(
      buf, "\r\n\r\nSevere Error Number  -950\r\nUnexpected Result\r\ndetail\r\nPress a key ...");
  EXPECT_EQ(context4error(&ctx), 0);
}

// ---- The library context -----------------------------------------------------

TEST(Context, StartUpDefaults) {
  Context4 ctx;
  // The fill makes a member that context4init leaves untouched show up as 0x5A bytes instead of
  // passing as zero by luck.
  memset(&ctx, 0x5A, sizeof ctx);  // storage that held anything, a pending error too
  context4init(&ctx);
  EXPECT_EQ(ctx.dataFiles.lastLink, nullptr);
  EXPECT_EQ(ctx.dataFiles.count, 0);
  EXPECT_STREQ(ctx.datePicture, "MM/DD/YY");
  EXPECT_EQ(ctx.tableExpandCount, 5);
  EXPECT_EQ(ctx.tableStartCount, 5);
  EXPECT_EQ(ctx.errDisplayOff, 0);
  EXPECT_EQ(ctx.exclusiveOpen, 0);
  EXPECT_EQ(ctx.commitWrites, 0);
  EXPECT_EQ(ctx.errFieldName, 1);
  EXPECT_EQ(ctx.errMissingRecord, 1);
  EXPECT_EQ(ctx.errOpen, 1);
  EXPECT_EQ(ctx.readOnly, 0);
  EXPECT_EQ(ctx.tablePool, nullptr);
  EXPECT_EQ(ctx.errorCode, 0);
  EXPECT_EQ(ctx.fieldBuffer, nullptr);
  EXPECT_EQ(ctx.fieldBufferLen, 0);
  // Starts at the terminator, so the unused rest of the array must be zero as well.
  for (size_t i = strlen(ctx.datePicture); i < sizeof ctx.datePicture; ++i)
    EXPECT_EQ(ctx.datePicture[i], '\0');
  context4init(nullptr);  // does nothing
}

// Storing 0 is how an error is cleared, and the call hands back the code it replaced. Positive
// codes are stored too, and a null context reads as 0.
TEST(Context, SetErrorReturnsThePrevious) {
  Context4 ctx;
  context4init(&ctx);
  EXPECT_EQ(context4setError(&ctx, -70), 0);
  EXPECT_EQ(context4setError(&ctx, 0), -70);
  EXPECT_EQ(context4error(&ctx), 0);
  EXPECT_EQ(context4setError(&ctx, 70), 0);
  EXPECT_EQ(context4error(&ctx), 70);
  EXPECT_EQ(context4error(nullptr), 0);
  EXPECT_EQ(context4setError(nullptr, -5), 0);
}

}  // namespace
