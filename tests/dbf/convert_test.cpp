// Number and text conversions: fixed-width writers, bounded readers,
// picture mapping and in-place text.
#include "dbf/convert.h"

#include <gtest/gtest.h>
#include <math.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "tests/dbf/area.h"

namespace {

// The width is cast to size_t for the allocation, so callers must pass a width of zero or more.
// The returned text is the whole area, which lets a comparison check the leading blanks as well as
// the digits.
std::string doubleText(double v, int16_t width, int16_t decimals) {
  EndArea a(static_cast<size_t>(width));
  c4doubleToText(v, a.data(), width, decimals);
  return a.str();
}

// The sign of the width is a request, not a size: the area gets the magnitude while c4ltoa45
// receives the signed value. A width of -4 therefore allocates four bytes and yields "0000" for 0.
std::string longText(int32_t v, int16_t width) {
  EndArea a(static_cast<size_t>(width < 0 ? -width : width));
  c4ltoa45(v, a.data(), width);
  return a.str();
}

// The text has to be exactly width characters long, padding included, because it is compared with
// the full area.
struct DoubleCase {
  double value;
  int16_t width;
  int16_t decimals;
  const char* text;
};

class DoubleToText : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(DoubleToText, FillsTheWholeWidth) {
  const DoubleCase& c = GetParam();
  EXPECT_EQ(doubleText(c.value, c.width, c.decimals), c.text)
      << c.value << " width " << c.width << " decimals " << c.decimals;
}

// These cases fix how the width is spent. When one column is short, the leading zero goes: -0.5 in
// four columns with two decimals is "-.50". Decimals are first cut to width - 1, so 0.3 in one
// column keeps no decimals and only the point is left. The last case shows the limit of sixteen
// significant digits: 1234567890123457 is followed by four zeros, not by the digits of the binary
// value.
INSTANTIATE_TEST_SUITE_P(
    Layout, DoubleToText,
    ::testing::Values(DoubleCase{3.14159, 8, 2, "    3.14"}, DoubleCase{-3.14159, 8, 2, "   -3.14"},
                      DoubleCase{0.5, 5, 2, " 0.50"}, DoubleCase{-0.5, 5, 2, "-0.50"},
                      DoubleCase{-0.5, 4, 2, "-.50"}, DoubleCase{0.0, 8, 2, "    0.00"},
                      DoubleCase{7, 5, 1, "  7.0"}, DoubleCase{42, 2, 0, "42"},
                      DoubleCase{-42, 3, 0, "-42"}, DoubleCase{0.25, 3, 2, ".25"},
                      DoubleCase{1234567.5, 12, 3, " 1234567.500"},
                      DoubleCase{0.000123, 10, 6, "  0.000123"},
                      DoubleCase{0.3, 1, 2, "."},  // no room for digits
                      DoubleCase{12345678901234567890.0, 22, 0, "  12345678901234570000"}));

// Halves round away from zero, and the half is judged on the sixteen-digit decimal form rather
// than the exact binary value. So 1.005 counts as a tie and gives 1.01, where printf gives 1.00. A
// carry may lengthen the integer part, as 99.995 becoming 100.00 shows.
INSTANTIATE_TEST_SUITE_P(
    Rounding, DoubleToText,
    ::testing::Values(DoubleCase{0.004, 6, 2, "  0.00"}, DoubleCase{0.005, 6, 2, "  0.01"},
                      DoubleCase{2.5, 3, 0, "  3"}, DoubleCase{0.125, 5, 2, " 0.13"},
                      DoubleCase{-2.5, 4, 0, "  -3"}, DoubleCase{99.995, 6, 2, "100.00"},
                      DoubleCase{1.005, 6, 2, "  1.01"},  // 1.00499999999999989... as a double
                      DoubleCase{0.0004, 6, 2, "  0.00"}, DoubleCase{9.5, 2, 0, "10"},
                      DoubleCase{0.95, 4, 1, " 1.0"}, DoubleCase{0.45, 4, 0, "   0"},
                      DoubleCase{1e-300, 5, 2, " 0.00"}));

// A value that does not fit fills the area with asterisks instead of losing digits. For example,
// -7 with one decimal needs the four characters "-7.0" and has three. Cutting decimals to width -
// 1 does not promise a fit: 123.456 in ten columns keeps nine decimals and needs thirteen
// characters. Values that are not finite are treated the same way.
INSTANTIATE_TEST_SUITE_P(
    Overflow, DoubleToText,
    ::testing::Values(DoubleCase{12345, 4, 0, "****"}, DoubleCase{-1234, 4, 0, "****"},
                      DoubleCase{-7, 3, 1, "***"}, DoubleCase{1.0e20, 10, 0, "**********"},
                      DoubleCase{123.456, 10, 20, "**********"},  // decimals cut to width - 1
                      DoubleCase{999.5, 3, 0, "***"},             // rounding adds a digit
                      DoubleCase{-0.3, 1, 2, "*"}, DoubleCase{NAN, 5, 1, "*****"},
                      DoubleCase{INFINITY, 4, 0, "****"}, DoubleCase{-INFINITY, 4, 0, "****"}));

// Negative zero is not below zero, but its text form carries a sign: it is
// written as zero.
INSTANTIATE_TEST_SUITE_P(NegativeZero, DoubleToText,
                         ::testing::Values(DoubleCase{-0.0, 5, 0, "    0"},
                                           DoubleCase{-0.0, 8, 2, "    0.00"},
                                           DoubleCase{-0.0, 1, 0, "0"},
                                           DoubleCase{-0.0, 4, 3, ".000"},
                                           DoubleCase{-1e-300 * 1e-300, 6, 2, "  0.00"}));

// Both requests end with fifteen decimals. In the first, 18 is reduced to 15, so 0.1 takes
// seventeen characters and three blanks fill the width of 20.
TEST(DoubleToTextCap, DecimalsStopAtFifteen) {
  EXPECT_EQ(doubleText(0.1, 20, 18), "   0.100000000000000");
  EXPECT_EQ(doubleText(1.0 / 3.0, 18, 15), " 0.333333333333333");
}

TEST(WritersStayInTheirArea, WidthsBelowOneWriteNothing) {
  EndArea byte(1, '#');
  // -32768 has no positive counterpart in int16_t, so code that negates the width and stores it
  // back in that type would still hold a negative number.
  for (int16_t w : {0, -1, -32768}) {
    c4doubleToText(3.5, byte.data() + 1, w, 2);  // one past the allocation
    c4doubleToText(3.5, byte.data(), w, 0);
  }
  // Only zero is tried for c4ltoa45, because a negative width is a valid request for leading zeros
  // there.
  c4ltoa45(12, byte.data() + 1, 0);
  c4ltoa45(12, byte.data(), 0);
  EXPECT_EQ(byte.str(), "#");
}

// A positive width pads with blanks and a negative one with zeros; the text is as long as the
// width's magnitude.
struct LongCase {
  int32_t value;
  int16_t width;
  const char* text;
};

class Ltoa : public ::testing::TestWithParam<LongCase> {};

TEST_P(Ltoa, FillsAbsWidth) {
  const LongCase& c = GetParam();
  EXPECT_EQ(longText(c.value, c.width), c.text) << c.value << " width " << c.width;
}

// The sign takes a column, so -1234 overflows four. With zero padding, -7 in a width of -2 gives
// asterisks although "-7" is two characters long. INT32_MIN is included because its magnitude does
// not fit in int32_t, and it needs eleven columns.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ltoa,
    ::testing::Values(LongCase{42, 5, "   42"}, LongCase{-42, 5, "  -42"}, LongCase{0, 3, "  0"},
                      LongCase{-123, 4, "-123"}, LongCase{-1234, 4, "****"},
                      LongCase{123456, 4, "****"}, LongCase{7, -2, "07"}, LongCase{0, -4, "0000"},
                      LongCase{-7, -2, "**"}, LongCase{-5, 1, "*"}, LongCase{9, 1, "9"},
                      LongCase{INT32_MIN, 11, "-2147483648"}, LongCase{INT32_MIN, 10, "**********"},
                      LongCase{INT32_MAX, 10, "2147483647"}, LongCase{-60, 6, "   -60"},
                      LongCase{-1070, 6, " -1070"}));

// One text is read by both the real and the integer readers, and the two results may differ:
// "1.5E3" is 1500 as a double but 1 as an integer, which stops at the point.
struct ReadCase {
  const char* text;
  double asDouble;
  int32_t asLong;
};

class Readers : public ::testing::TestWithParam<ReadCase> {};

TEST_P(Readers, ReadWholeArea) {
  const ReadCase& c = GetParam();
  EndArea a = EndArea::of(c.text);
  int16_t len = static_cast<int16_t>(a.size());
  EXPECT_DOUBLE_EQ(c4readDouble(a.data(), len), c.asDouble) << '"' << c.text << '"';
  // No case expects -1, so a c4readDoubleInto that stored nothing would be caught.
  double into = -1;
  c4readDoubleInto(a.data(), len, &into);
  EXPECT_DOUBLE_EQ(into, c.asDouble);
  EXPECT_EQ(c4readLong(a.data(), len), c.asLong) << '"' << c.text << '"';
}

// Reading stops at the first character that cannot continue the number, and text without a number
// gives 0. An exponent may be marked with d as well as e, and one without digits is ignored, so
// "1e+" is 1. Hexadecimal, inf and nan are not recognised: "0x1A" yields just its leading 0. The
// last text is 2^32 + 1, which leaves 1 as an integer.
INSTANTIATE_TEST_SUITE_P(
    Cases, Readers,
    ::testing::Values(ReadCase{"  -17xyz", -17, -17}, ReadCase{"     ", 0, 0}, ReadCase{"", 0, 0},
                      ReadCase{"12.75", 12.75, 12}, ReadCase{"+8", 8, 8}, ReadCase{"\t 3", 3, 3},
                      ReadCase{"\n 3", 3, 0},  // integer forms skip blanks and tabs only
                      ReadCase{"1.5E3", 1500, 1}, ReadCase{"1.5d2", 150, 1},
                      ReadCase{"-2.5e-1", -0.25, -2}, ReadCase{".5", 0.5, 0}, ReadCase{"5.", 5, 5},
                      ReadCase{"1e", 1, 1}, ReadCase{"1e+", 1, 1}, ReadCase{"-", 0, 0},
                      ReadCase{".", 0, 0}, ReadCase{"- 5", 0, 0}, ReadCase{"0x1A", 0, 0},
                      ReadCase{"inf", 0, 0}, ReadCase{"nan", 0, 0}, ReadCase{"1e999", HUGE_VAL, 1},
                      ReadCase{"1e-999", 0, 1},
                      ReadCase{"4294967297", 4294967297.0, 1}));  // wraps in 32 bits

TEST(ReadersBounds, LengthCutsTheText) {
  EndArea a = EndArea::of("12345");
  EXPECT_EQ(c4readLong(a.data(), 3), 123);
  EXPECT_DOUBLE_EQ(c4readDouble(a.data(), 2), 12);
  EXPECT_EQ(c4readLong(a.data(), 0), 0);
  EXPECT_EQ(c4readLong(a.data(), -4), 0);
  EXPECT_DOUBLE_EQ(c4readDouble(a.data(), -4), 0);
  // The 16-bit reader keeps the low sixteen bits: 70000 - 65536 = 4464.
  EXPECT_EQ(c4readInt(EndArea::of("70000").data(), 5), 4464);
  EXPECT_EQ(c4readInt(EndArea::of("-1").data(), 2), -1);
}

TEST(ReadersBounds, CapsAt49And127) {
  // 60 and 140 digits, each area ending its allocation; a length far
  // beyond either is cut to the cap and nothing past the area is read.
  EndArea d = EndArea::of(std::string(48, '0') + "1" + std::string(11, '9'));
  EXPECT_DOUBLE_EQ(c4readDouble(d.data(), 32767), 1.0);
  // The 7 is the 127th digit, the last one inside the cap. If one more were read, the first 9
  // would change the result. The double case above does the same with its 1 at position 49.
  EndArea l = EndArea::of(std::string(126, '0') + "7" + std::string(13, '9'));
  EXPECT_EQ(c4readLong(l.data(), 32767), 7);
  EndArea s = EndArea::of("25");
  EXPECT_EQ(c4readLong(s.data(), 2), 25);
  EXPECT_DOUBLE_EQ(c4readDouble(s.data(), 2), 25.0);
}

// The C library's strtod does not accept d as an exponent mark, so a reader may need to replace
// it. This checks that any such change is made on a copy and not in the caller's record bytes.
TEST(ReadersBounds, AreaIsNotChanged) {
  EndArea a = EndArea::of(" 1.5d3 ");
  EXPECT_DOUBLE_EQ(c4readDouble(a.data(), 7), 1500);
  EXPECT_EQ(a.str(), " 1.5d3 ");
}

TEST(MapPicture, StoredDateOntoPictures) {
  char out[16];
  c4mapPicture(out, "19961231", "MM/DD/YY", "CCYYMMDD");
  EXPECT_STREQ(out, "12/31/96");
  c4mapPicture(out, "19961231", "CCYY-MM-DD", "CCYYMMDD");
  EXPECT_STREQ(out, "1996-12-31");
  // Each picture letter takes the next unused source character under the same letter. The source
  // has only two Ys, holding "96", so the third and fourth Y have nothing to take and stay as
  // letters.
  c4mapPicture(out, "19961231", "MM/DD/YYYY", "CCYYMMDD");
  EXPECT_STREQ(out, "12/31/96YY");
  c4mapPicture(out, "19961231", "DD.MM", "CCYYMMDD");
  EXPECT_STREQ(out, "31.12");
}

TEST(TrimArea, TerminatesAndTrims) {
  char name[11] = {'N', 'A', 'M', 'E', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  c4trimArea(name, 11);
  EXPECT_STREQ(name, "NAME");
  // The terminator needs a byte of the area itself, so eleven bytes hold at most ten characters
  // and the final K is given up.
  EndArea full = EndArea::of("ABCDEFGHIJK");
  c4trimArea(full.data(), 11);
  EXPECT_STREQ(full.data(), "ABCDEFGHIJ");
  // Text that already ends inside the area is trimmed back from its own terminator, not from the
  // end of the area.
  char early[8] = {'A', 'B', ' ', '\0', 'x', 'x', 'x', 'x'};
  c4trimArea(early, 8);
  EXPECT_STREQ(early, "AB");
  EXPECT_EQ(early[4], 'x');  // nothing past the first terminator changes
  // A length of zero or less leaves no byte for a terminator, so nothing may be written.
  EndArea one = EndArea::of("Q");
  c4trimArea(one.data(), 0);
  c4trimArea(one.data(), -3);
  EXPECT_EQ(one.str(), "Q");
}

TEST(CaseChange, AsciiLettersOnly) {
  // The byte \xe4 lies outside ASCII and is negative where char is signed; both functions must
  // pass it through. The blank after it also ends the hex escape, which would otherwise take in
  // any hex digits that followed.
  char text[] = "aZ_9\xe4 mIx";
  c4toUpper(text);
  EXPECT_STREQ(text, "AZ_9\xe4 MIX");
  c4toLower(text);
  EXPECT_STREQ(text, "az_9\xe4 mix");
}

}  // namespace

namespace {

// True when printf's exact digits may differ from the 16-digit rule: the
// value's 16-digit form is exactly halfway at the `places`-th decimal
// (printf rounds the exact binary value, ties to even), or more than 16
// digits are asked for (the rule writes 0 past the sixteenth).
bool sixteenDigitTie(double v, int places) {
  char sci[40];
  snprintf(sci, sizeof sci, "%.15e", v < 0 ? -v : v);
  // The point at sci[1] is skipped, which leaves the sixteen significant digits in one string.
  std::string digits = std::string(1, sci[0]) + std::string(sci + 2, 15);
  // This is the number of digits before the decimal point. For 12.5 the form is 1.25...e+01, so
  // decpt is 2; with no places keep is also 2, digits[2] is the 5 and only zeros follow, hence a
  // tie.
  int decpt = atoi(strchr(sci, 'e') + 1) + 1;
  int keep = decpt + places;
  if (keep > 16) return true;
  // With keep below zero the value is too small for its first digit to affect the rounding, and
  // with keep at 16 every digit is kept, so neither can be a tie.
  if (keep < 0 || keep == 16) return false;
  if (digits[static_cast<size_t>(keep)] != '5') return false;
  return digits.find_first_not_of('0', static_cast<size_t>(keep) + 1) == std::string::npos;
}

// Against the run-time's "%*.*f" over many values: equal wherever printf
// fits the width, asterisks wherever it needs more room than the
// integer part has.
TEST(DoubleToTextOracle, AgreesWithPrintfAwayFromTies) {
  // The fixed seed makes each run test the same values, so a failure can be repeated.
  unsigned seed = 2024;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed;
  };
  int compared = 0;
  for (int n = 0; n < 200000; ++n) {
    int16_t width = static_cast<int16_t>(1 + next() % 20);
    int16_t decimals = static_cast<int16_t>(next() % 8);
    double scale = 1.0;
    for (unsigned k = next() % 16; k > 0; --k) scale *= 10.0;
    // The quotient lies from 0 up to but not including 1, and the scale is a power of ten up to
    // 10^15, so the integer part has at most fifteen digits.
    double v = static_cast<double>(next()) / 4294967296.0 * scale;
    if (next() % 3 == 0) v = -v;
    // This repeats the writer's own limits on decimals, so that printf is asked for the same
    // number: width 3 with 7 decimals gives 2 places.
    int places = decimals > 0 ? std::min<int>(decimals, std::min(15, width - 1)) : 0;
    if (sixteenDigitTie(v, places)) continue;

    std::string got = doubleText(v, width, decimals);
    char ref[400];
    if (decimals > 0)
      snprintf(ref, sizeof ref, "%#*.*f", width, places, v);  // the point even with no places
    else
      snprintf(ref, sizeof ref, "%*.0f", width, v);
    std::string want = ref;
    // The width given to printf is only a minimum. A longer result is how a value that does not
    // fit shows itself.
    if (want.size() > static_cast<size_t>(width)) {
      // No room: only the lone leading 0 may go ("0.25" -> ".25",
      // "-0.5" -> "-.5"), else it is asterisks over the width.
      size_t zero = want[0] == '-' ? 1 : 0;
      if (want.size() == static_cast<size_t>(width) + 1 && want[zero] == '0' &&
          want[zero + 1] == '.')
        want.erase(zero, 1);
      else
        want = std::string(static_cast<size_t>(width), '*');
    }
    ASSERT_EQ(got, want) << v << " width " << width << " decimals " << decimals;
    ++compared;
  }
  // This keeps the test from passing emptily if the tie filter ever began to skip too much.
  EXPECT_GT(compared, 150000);  // most values are compared
}

}  // namespace
