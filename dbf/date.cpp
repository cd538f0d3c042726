// Dates: the stored form CCYYMMDD, Julian day numbers, names, pictures and
// today's date and time.
#include "dbf/date.h"

#include <string.h>
#include <time.h>

#include "dbf/convert.h"

namespace {

// Days before month m (entry m) and through its end (entry m + 1) in a
// common year; entry 0 is never used.
const int16_t cumulativeDays[14] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

// Entry 0 is the text day4weekdayName returns when day4weekday answers 0.
const char* const weekdayNames[8] = {"",          "Sunday",   "Monday", "Tuesday",
                                     "Wednesday", "Thursday", "Friday", "Saturday"};

// day4fromPicture compares typed names with these byte for byte, so it relies on the capital first
// letter and the lower-case rest.
const char* const monthNames[13] = {"",        "January",  "February", "March",  "April",
                                    "May",     "June",     "July",     "August", "September",
                                    "October", "November", "December"};

bool isLeap(int32_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The local date and time now; a zeroed record when the clock cannot be read.
struct tm localNow() {
  time_t now = time(nullptr);
  // localtime returns a pointer to storage that later calls reuse, so the record is copied out at
  // once.
  struct tm* t = localtime(&now);
  struct tm out;
  if (t) {
    out = *t;
  } else {
    memset(&out, 0, sizeof out);
    // A zeroed record has day 0, which is no date; with day 1, day4today writes 19000101.
    out.tm_mday = 1;
  }
  return out;
}

bool isBlank(const char* text, int n) {
  for (int i = 0; i < n; ++i) {
    if (text[i] != ' ') return false;
  }
  return true;
}

}  // namespace

int16_t day4ofYear(int16_t year, int16_t month, int16_t day) {
  // The month must be checked before it indexes the table below.
  if (year < 0 || month < 1 || month > 12 || day < 1) return -1;
  int leap = isLeap(year) ? 1 : 0;
  int length = cumulativeDays[month + 1] - cumulativeDays[month] + (month == 2 ? leap : 0);
  if (day > length) return -1;
  // 1 March 2000 gives 59 + 1 + 1 = 61.
  return static_cast<int16_t>(cumulativeDays[month] + day + (month > 2 ? leap : 0));
}

int16_t day4monthDay(int16_t year, int16_t dayOfYear, int16_t* month, int16_t* day) {
  // The shift moves month ends only from day 60 on. In a leap year, day 60 meets February's end 59
  // + 1 and gives 60 - 31 = 29; day 61 falls to March and gives 61 - 59 - 1 = 1.
  int leapShift = (isLeap(year) && dayOfYear >= 60) ? 1 : 0;
  for (int i = 2; i <= 13; ++i) {
    if (dayOfYear <= cumulativeDays[i] + leapShift) {
      int m = i - 1;
      *month = static_cast<int16_t>(m);
      *day = static_cast<int16_t>(dayOfYear - cumulativeDays[m] - (m > 2 ? leapShift : 0));
      return 0;
    }
  }
  *month = 0;
  *day = 0;
  return -1;
}

int32_t day4beforeYear(int16_t year) {
  // z counts the full years before `year`. For 2000, z is 1999 and the sum is 729635 + 499 - 19 +
  // 4 = 730119.
  int32_t z = static_cast<int32_t>(year) - 1;
  return 365 * z + z / 4 - z / 100 + z / 400;
}

int32_t day4julian(const char* stored) {
  int16_t year = c4readInt(stored, 4);
  // Only eight blanks count as the blank date; 00000000 also reads as year 0 but goes on and fails
  // on month 0.
  if (year == 0 && isBlank(stored, day4storedLen)) return 0;
  int16_t month = c4readInt(stored + 4, 2);
  int16_t day = c4readInt(stored + 6, 2);
  int16_t n = day4ofYear(year, month, day);
  if (n < 1) return -1;
  return n + day4beforeYear(year) + day4julianOffset;
}

void day4fromJulian(char* area, int32_t julian) {
  if (julian <= 0) {
    memset(area, ' ', day4storedLen);
    return;
  }
  // k counts days with 1 January of year 1 as day 1.
  int32_t k = julian - day4julianOffset;
  // Years beyond 16 bits cannot be stored; they come out as asterisks.
  int32_t estimate = static_cast<int32_t>(k / 365.2425) + 1;
  // The limit keeps the cast and the later ++y within 16 bits. Years from 10000 up to it reach
  // c4ltoa45, which writes the asterisks for the year, while month and day stay real.
  if (estimate > 32000) {
    memset(area, '*', 4);
    memset(area + 4, '0', 4);
    return;
  }
  int16_t y = static_cast<int16_t>(estimate);
  int32_t r = k - day4beforeYear(y);
  // The average year length can put the estimate one year too high near a year's end: k = 1461
  // estimates year 5 with r = 0, and stepping back gives day 366 of year 4.
  if (r <= 0) {
    --y;
    r = k - day4beforeYear(y);
  }
  int32_t yearLength = isLeap(y) ? 366 : 365;
  // The estimate can also be one year low: 1 January 1904 (k = 695056) estimates 1903 with r =
  // 366, which becomes day 1 of 1904.
  if (r > yearLength) {
    ++y;
    r -= yearLength;
  }
  int16_t month = 0;
  int16_t day = 0;
  day4monthDay(y, static_cast<int16_t>(r), &month, &day);
  c4ltoa45(y, area, -4);
  c4ltoa45(month, area + 4, -2);
  c4ltoa45(day, area + 6, -2);
}

double day4julianReal(const char* stored) {
  int32_t j = day4julian(stored);
  // The blank date's value exceeds every real day number, so it compares as later than any date.
  if (j == 0) return day4nullDate;
  if (j < 0) return -1.0;
  return static_cast<double>(j);
}

int16_t day4julianRealInto(const char* stored, double* out) {
  *out = day4julianReal(stored);
  return 0;
}

int16_t day4weekday(const char* stored) {
  int32_t j = day4julian(stored);
  if (j < 0) return 0;
  // 1 January 2000 is 2451545; 2451546 % 7 is 6, giving 7, Saturday.
  return static_cast<int16_t>((j + 1) % 7 + 1);
}

const char* day4weekdayName(const char* stored) {
  return weekdayNames[day4weekday(stored)];
}

const char* day4monthName(const char* stored) {
  int32_t m = day4monthOf(stored);
  if (m < 1 || m > 12) return monthNames[0];
  return monthNames[m];
}

int32_t day4yearOf(const char* stored) {
  return c4readLong(stored, 4);
}

int32_t day4monthOf(const char* stored) {
  return c4readLong(stored + 4, 2);
}

int32_t day4dayOf(const char* stored) {
  return c4readLong(stored + 6, 2);
}

void day4toPicture(const char* stored, char* dest, char* picture) {
  size_t len = strlen(picture);
  memset(dest, ' ', len);
  c4toUpper(picture);
  c4mapPicture(dest, stored, picture, "CCYYMMDD");

  const char* first = strchr(picture, 'M');
  if (!first) return;
  size_t start = static_cast<size_t>(first - picture);
  size_t run = 0;
  while (first[run] == 'M') ++run;
  if (run <= 2) return;

  // This must precede the clamping below, which would turn a blank month, read as 0, into January.
  if (stored[4] == ' ' && stored[5] == ' ') {
    memset(dest + start, ' ', run);
    return;
  }
  int16_t month = c4readInt(stored + 4, 2);
  if (month < 1) month = 1;
  if (month > 12) month = 12;
  const char* name = monthNames[month];
  size_t nameLen = strlen(name);
  // The name replaces the digits c4mapPicture put here, cut or blank-padded to the run: MMM shows
  // December as Dec.
  for (size_t i = 0; i < run; ++i) dest[start + i] = i < nameLen ? name[i] : ' ';
}

void day4fromPicture(char* result, const char* text, char* picture) {
  memset(result, ' ', day4storedLen);
  c4toUpper(picture);

  // Counters and limits of the century, year, month and day positions.
  int century = -1, year = 1, month = 3, day = 5;
  bool hasC = false, hasY = false, hasD = false;
  int monthCount = 0;
  const char* firstM = nullptr;
  for (size_t p = 0; picture[p]; ++p) {
    int* counter = nullptr;
    int limit = 0;
    switch (picture[p]) {
      case 'C':
        counter = &century, limit = 2, hasC = true;
        break;
      case 'Y':
        counter = &year, limit = 4, hasY = true;
        break;
      case 'M':
        counter = &month, limit = 6, ++monthCount;
        if (!firstM) firstM = picture + p;
        break;
      case 'D':
        counter = &day, limit = 8, hasD = true;
        break;
      default:
        continue;
    }
    // Each counter starts one before its first slot, so it is advanced before use; letters beyond
    // a part's slots are ignored. With MM/DD/YY, 12/31/96 fills slots 4 to 7 with 1231 and slots 2
    // and 3 with 96.
    ++*counter;
    if (*counter < limit) result[*counter] = text[p];
  }

  // Tested before the defaults go in, so an empty entry stays the blank date.
  if (isBlank(result, day4storedLen)) return;

  if (!hasC) memcpy(result, "19", 2);
  if (!hasY) memcpy(result + 2, "01", 2);
  if (monthCount == 0) memcpy(result + 4, "01", 2);
  if (!hasD) memcpy(result + 6, "01", 2);

  if (monthCount >= 3) {
    // The loop above copied the first letters of the name into the month slots; they are cleared
    // so that an unknown name ends as month 00.
    result[4] = result[5] = ' ';
    size_t take = 3;
    char name[4] = {0, 0, 0, 0};
    memcpy(name, text + (firstM - picture), take);
    size_t n = strlen(name);
    while (n > 0 && name[n - 1] == ' ') name[--n] = '\0';
    // An empty name would match January, since comparing zero characters finds no difference.
    if (n > 0) {
      c4toLower(name);
      name[0] = upperChar(name[0]);
      for (int m = 1; m <= 12; ++m) {
        // A shortened name takes the first month it fits: Ju gives June, not July.
        if (strncmp(monthNames[m], name, n) == 0) {
          c4ltoa45(m, result + 4, 2);
          break;
        }
      }
    }
  }

  // Also completes the blank-padded month number written above: " 6" becomes 06.
  for (int i = 0; i < day4storedLen; ++i) {
    if (result[i] == ' ') result[i] = '0';
  }
}

void day4today(char* area) {
  // All parts come from a single clock reading, so they cannot straddle midnight.
  struct tm t = localNow();
  c4ltoa45(1900 + t.tm_year, area, -4);
  c4ltoa45(t.tm_mon + 1, area + 4, -2);
  c4ltoa45(t.tm_mday, area + 6, -2);
}

void day4clock(char* area) {
  struct tm t = localNow();
  c4ltoa45(t.tm_hour, area, -2);
  area[2] = ':';
  c4ltoa45(t.tm_min, area + 3, -2);
  area[5] = ':';
  c4ltoa45(t.tm_sec, area + 6, -2);
}
