// Conversions between numbers and the fixed-width text a record stores,
// the picture mapper that date formatting uses, and small in-place text
// routines.
//
// A field area is `width` bytes with no terminator. The writers fill exactly
// the area and never write a terminator; a number that does not fit is
// written as asterisks over the whole width. The readers copy a bounded
// prefix of the area into a buffer of their own and never change the area.
// Nothing here allocates or touches a library context.
#pragma once

#include <stdint.h>

// Most bytes the double reader looks at.
inline constexpr int16_t c4readDoubleCap = 49;
// Most bytes the integer readers look at.
inline constexpr int16_t c4readLongCap = 127;
// Most decimals the double writer produces.
inline constexpr int16_t c4decimalsMax = 15;

// The double read from the first min(len, 49) bytes of `area`: leading
// white space, an optional sign, digits with an optional point, an optional
// exponent after E, e, D or d. Text holding no number reads as 0.0; a
// length of 0 or less reads nothing.
double c4readDouble(const char* area, int16_t len);

// As c4readDouble, storing the value through `out` (not null).
void c4readDoubleInto(const char* area, int16_t len, double* out);

// The 32-bit integer read from the first min(len, 127) bytes: leading
// blanks and tabs, one optional sign, decimal digits up to the first other
// byte. No digit gives 0; the value wraps silently on overflow.
int32_t c4readLong(const char* area, int16_t len);

// As c4readLong, giving the low 16 bits of the value.
int16_t c4readInt(const char* area, int16_t len);

// Writes `value` right-aligned with `decimals` places (capped at 15 and at
// width - 1) into `width` bytes of `area`, rounding half away from zero on
// the value's 16-significant-digit decimal form. A value that does not fit,
// or a non-finite one, gives `width` asterisks. A width below 1 writes
// nothing.
void c4doubleToText(double value, char* area, int16_t width, int16_t decimals);

// Writes `value` right-aligned and blank-padded into `width` bytes of
// `area`; a negative width writes |width| bytes zero-filled on the left. A
// value that does not fit, or a negative one with a negative width, gives
// asterisks. A width of 0 writes nothing. Not terminated.
void c4ltoa45(int32_t value, char* area, int16_t width);

// Copies `picture` with its terminator into `dest`, then places the
// characters of `source` (one per letter of `sourcePicture`) into the first
// run of the same letter in `picture`. `source` must hold at least as many
// characters as `sourcePicture` has letters; `dest` room for `picture`.
void c4mapPicture(char* dest, const char* source, const char* picture, const char* sourcePicture);

// Terminates the n-byte area at its first terminator or, lacking one, at
// its last byte, then turns trailing blanks into terminators. n of 0 or
// less does nothing.
void c4trimArea(char* area, int16_t n);

// Lower-cases A-Z of the terminated text in place; other bytes stay.
void c4toLower(char* text);

// Upper-cases a-z of the terminated text in place; other bytes stay.
void c4toUpper(char* text);

// c upper-cased when it is a-z; any other byte as it is.
inline char upperChar(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
