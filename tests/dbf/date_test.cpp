// Dates: Julian day numbers against the C++ standard library's proleptic
// Gregorian calendar for every day of years 1 to 9999, the parts and
// names of a date, and formatting and reading by picture.
#include "dbf/date.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono;

// Julian day number of 1 January 1970, the standard library's day 0.
constexpr int32_t kUnixEpochJulian = 2440588;

// Builds the eight-digit text the tests hand to day4julian, zero-padded, so 4 July 1996 is
// "19960704". It is the yardstick for day4fromJulian too, which has to produce the same
// characters.
std::string stored(int y, unsigned m, unsigned d) {
  char buf[16];
  snprintf(buf, sizeof buf, "%04d%02u%02u", y, m, d);
  return buf;
}

TEST(Julian, InverseOfEachOtherAndOfTheCalendarForEveryDay) {
  sys_days first = year{1} / January / 1;
  sys_days last = year{9999} / December / 31;
  // The library counts from 1970, so the count for 1 January of year 1 is negative: -719162 +
  // 2440588 = 1721426.
  int32_t expected = first.time_since_epoch().count() + kUnixEpochJulian;
  ASSERT_EQ(expected, 1721426);
  // day4fromJulian fills eight characters and adds no terminator; the zeroed ninth byte is what
  // lets `area` be compared and printed as a C string.
  char area[9] = {};
  long failures = 0;
  // The calendar day and the expected number must advance together. The loop leaves `expected` one
  // past the last day, hence the `expected - 1` checked afterwards.
  for (sys_days day = first; day <= last; day += days{1}, ++expected) {
    year_month_day ymd{day};
    std::string text = stored(int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
    int32_t j = day4julian(text.c_str());
    day4fromJulian(area, expected);
    if (j != expected || text != area) {
      // Counts every mismatch but prints only the first four, so an error that shifts all later
      // days does not flood the log with millions of lines.
      if (++failures < 5)
        ADD_FAILURE() << text << " -> " << j << ", " << expected << " -> " << area;
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(expected - 1, 5373484);
}

// A blank date is 0 and an impossible one -1, so callers can tell them apart. A blank before a
// single digit is accepted, as in "1996 7 4", but a wholly blank month is not. 29 February exists
// in 2000, divisible by 400, and not in 1900.
TEST(Julian, StoredDates) {
  struct {
    const char* date;
    int32_t julian;
  } cases[] = {
      {"20000101", 2451545}, {"19961231", 2450449}, {"        ", 0},       {"19960230", -1},
      {"19961301", -1},      {"19960100", -1},      {"1996  01", -1},      {"20000229", 2451604},
      {"19000229", -1},      {"1996 7 4", 2450269}, {"00010101", 1721426},
  };
  for (const auto& c : cases) EXPECT_EQ(day4julian(c.date), c.julian) << c.date;
}

// The '#' fill shows which bytes were written: the ninth has to survive each call. Zero and
// negative numbers give blanks; a year above 9999 gives four asterisks, with month and day still
// filled in for day 5373485.
TEST(Julian, FromJulianBlankAndBounds) {
  char area[10];
  memset(area, '#', sizeof area);
  day4fromJulian(area, 0);
  EXPECT_EQ(std::string(area, 9), "        #");
  day4fromJulian(area, -5);
  EXPECT_EQ(std::string(area, 8), "        ");
  day4fromJulian(area, 5373485);  // 1 January 10000
  EXPECT_EQ(std::string(area, 9), "****0101#");
  day4fromJulian(area, INT32_MAX);  // no year that fits: no overflow either
  EXPECT_EQ(std::string(area, 4), "****");
  EXPECT_EQ(area[8], '#');
}

// The real form of a blank date is 1.0E+100 rather than 0. Weekdays run from 1 for Sunday to 7 for
// Saturday, with 0 for an impossible date. A blank date counts as Julian day 0, which was a
// Monday, so it yields 2 and not 0.
TEST(Julian, RealsAndWeekdays) {
  EXPECT_EQ(day4julianReal("        "), 1.0E+100);
  EXPECT_EQ(day4julianReal("19961301"), -1.0);
  double d = 0;
  EXPECT_EQ(day4julianRealInto("20000101", &d), 0);
  EXPECT_EQ(d, 2451545.0);
  EXPECT_EQ(day4weekday("20000101"), 7);
  EXPECT_STREQ(day4weekdayName("20000101"), "Saturday");
  EXPECT_EQ(day4weekday("19961301"), 0);
  EXPECT_STREQ(day4weekdayName("19961301"), "");
  EXPECT_EQ(day4weekday("        "), 2);
  EXPECT_STREQ(day4weekdayName("        "), "Monday");
  EXPECT_STREQ(day4monthName("19961231"), "December");
  EXPECT_STREQ(day4monthName("19961331"), "");
  EXPECT_EQ(day4yearOf("19961231"), 1996);
  EXPECT_EQ(day4monthOf("19961231"), 12);
  EXPECT_EQ(day4dayOf("19961231"), 31);
  EXPECT_EQ(day4dayOf("        "), 0);
}

// In a leap year 31 + 29 makes 29 February day 60 and 1 March day 61. Day 366 of 1997 does not
// exist: the call returns -1 and also zeroes both outputs, which still held 3 and 1 from the call
// before.
TEST(Calendar, DayOfYearAndBack) {
  EXPECT_EQ(day4ofYear(1996, 2, 29), 60);
  EXPECT_EQ(day4ofYear(1997, 2, 29), -1);
  EXPECT_EQ(day4ofYear(1996, 12, 31), 366);
  EXPECT_EQ(day4ofYear(-1, 1, 1), -1);
  int16_t m = 9, d = 9;
  EXPECT_EQ(day4monthDay(1996, 60, &m, &d), 0);
  EXPECT_EQ(m * 100 + d, 229);
  EXPECT_EQ(day4monthDay(1996, 61, &m, &d), 0);
  EXPECT_EQ(m * 100 + d, 301);
  EXPECT_EQ(day4monthDay(1997, 366, &m, &d), -1);
  EXPECT_EQ(m + d, 0);
  EXPECT_EQ(day4beforeYear(1), 0);
  EXPECT_EQ(day4beforeYear(2), 365);
}

// Letters past the end of a month name become blanks: twelve Ms give "December" and four blanks.
// Month 13 is shown as December and month 00 as January, while a blank month stays blank.
TEST(Picture, Formatting) {
  struct {
    const char* date;
    const char* picture;
    const char* out;
  } cases[] = {
      {"19961231", "MM/DD/YY", "12/31/96"},
      {"19961231", "mm/dd/ccyy", "12/31/1996"},
      {"19961231", "DD MMM CCYY", "31 Dec 1996"},
      {"19961231", "MMMMMMMMMMMM DD", "December     31"},
      {"19960500", "MMM", "May"},
      {"1996  01", "MMMM", "    "},
      {"19961331", "MMM", "Dec"},
      {"19960031", "MMM", "Jan"},
  };
  for (const auto& c : cases) {
    char picture[32];
    char dest[32];
    // With '#' everywhere, the string comparison passes only if the call writes its own
    // terminator.
    memset(dest, '#', sizeof dest);
    snprintf(picture, sizeof picture, "%s", c.picture);
    day4toPicture(c.date, dest, picture);
    EXPECT_STREQ(dest, c.out) << c.date << " by " << c.picture;
  }
}

// Parts the picture lacks default to century 19, month 01 and day 01. YYYY takes just its first
// two characters as the year, so "1996" becomes 1919; CCYY reads all four. "ma" fits March before
// May, an unknown month name gives 00, and blank text gives a blank date.
TEST(Picture, Reading) {
  struct {
    const char* text;
    const char* picture;
    const char* out;
  } cases[] = {
      {"12/31/96", "MM/DD/YY", "19961231"},
      {"12/31/05", "MM/DD/YY", "19051231"},
      {"1996", "YYYY", "19190101"},
      {"Dec 31, 1996", "MMM DD, CCYY", "19961231"},
      {"ma ", "MMM", "19010301"},
      {"xyz 05", "MMM DD", "19010005"},
      {"        ", "MM/DD/YY", "        "},
      {" 1/ 2/96", "MM/DD/YY", "19960102"},
      {"31.12.1996", "dd.mm.ccyy", "19961231"},
  };
  for (const auto& c : cases) {
    char picture[32];
    snprintf(picture, sizeof picture, "%s", c.picture);
    char result[9] = "########";
    day4fromPicture(result, c.text, picture);
    EXPECT_STREQ(result, c.out) << c.text << " by " << c.picture;
  }
}

TEST(Today, EightCharactersOfTheLocalDateAndTime) {
  // Midnight may fall between reading the clock here and in day4today, so a mismatch is retried
  // and only three in a row fail the test.
  for (int attempt = 0; attempt < 3; ++attempt) {
    time_t now = time(nullptr);
    struct tm t = *localtime(&now);
    char area[10];
    memset(area, '#', sizeof area);
    day4today(area);
    char expected[48];
    snprintf(expected, sizeof expected, "%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    EXPECT_EQ(area[8], '#');
    if (std::string(area, 8) != expected) continue;  // midnight passed
    char clock[10];
    memset(clock, '#', sizeof clock);
    day4clock(clock);
    EXPECT_EQ(clock[8], '#');
    EXPECT_EQ(clock[2], ':');
    EXPECT_EQ(clock[5], ':');
    int h = (clock[0] - '0') * 10 + (clock[1] - '0');
    EXPECT_TRUE(h >= 0 && h < 24);
    return;
  }
  ADD_FAILURE() << "day4today never matched the local date";
}

}  // namespace
