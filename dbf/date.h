// Dates as the data files store them, and the library's date arithmetic.
//
// A stored date is eight characters CCYYMMDD (19961231); eight blanks are
// the blank date. A Julian day number is the astronomical Julian Day Number
// of a date in the proleptic Gregorian calendar: 1 January of year 1 is
// 1721426, 1 January 2000 is 2451545. Read as a number, the blank date is 0
// and an invalid date is -1.
//
// A picture is a terminated text whose letters C, Y, M and D (either case)
// stand for century, year-of-century, month and day digits; a run of three
// or more M stands for the month's name; any other character is a literal.
// The picture operations upper-case the caller's picture in place.
//
// No operation here reports through a library context; everything but
// day4today and day4clock is a pure computation on the caller's text.
#pragma once

#include <stdint.h>

// Number of the day before 1 January of year 1.
inline constexpr int32_t day4julianOffset = 1721425;
// Double for the blank date from day4julianReal.
inline constexpr double day4nullDate = 1.0E+100;
// Characters of a stored date.
inline constexpr int day4storedLen = 8;

// Day of the year, 1 to 366; -1 when the date is invalid (year below 0,
// month outside 1 to 12, day outside the month).
int16_t day4ofYear(int16_t year, int16_t month, int16_t day);

// Month and day of day `dayOfYear` of `year`; returns 0, or -1 with both set
// to 0 when the day lies beyond the year's end. Day 60 of a leap year is
// 29 February.
int16_t day4monthDay(int16_t year, int16_t dayOfYear, int16_t* month, int16_t* day);

// Days from 1 January of year 1 to 1 January of `year`.
int32_t day4beforeYear(int16_t year);

// Julian day number of the eight-character stored date; 0 for the blank
// date, -1 for an invalid one.
int32_t day4julian(const char* stored);

// Writes the stored date of Julian day number `julian` into the first eight
// bytes of `area` (no terminator); 0 or less writes the blank date.
void day4fromJulian(char* area, int32_t julian);

// The Julian day number as a double; 1.0E+100 for the blank date, -1.0 for
// an invalid one.
double day4julianReal(const char* stored);

// Stores day4julianReal of `stored` through `out`; returns 0.
int16_t day4julianRealInto(const char* stored, double* out);

// 1 (Sunday) to 7 (Saturday); 0 for an invalid date. The blank date gives 2.
int16_t day4weekday(const char* stored);

// The weekday's name; the empty text for an invalid date.
const char* day4weekdayName(const char* stored);

// The month's name; the empty text for a month outside 1 to 12.
const char* day4monthName(const char* stored);

// The year, month or day of the stored date (blanks read as 0).
int32_t day4yearOf(const char* stored);
int32_t day4monthOf(const char* stored);
int32_t day4dayOf(const char* stored);

// Formats the stored date by `picture` into `dest`, terminated. `dest`
// holds at least strlen(picture) + 1 bytes. `picture` is upper-cased in
// place.
void day4toPicture(const char* stored, char* dest, char* picture);

// Reads the date typed in `text` in the layout of `picture` into the first
// eight bytes of `result` (the caller's terminator after them stays). `text`
// is at least as long as `picture`; `picture` is upper-cased in place. The
// result is not validated.
void day4fromPicture(char* result, const char* text, char* picture);

// Writes today's local date as a stored date into eight bytes of `area`.
void day4today(char* area);

// Writes the current local time as HH:MM:SS into eight bytes of `area`.
void day4clock(char* area);
