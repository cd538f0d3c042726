// Number and text conversions for fixed-width record text.
#include "dbf/convert.h"

#include <math.h>
#include <string.h>

#include <charconv>
#include <system_error>

// ---- Text to number ---------------------------------------------------------

// Copies the first min(len, cap) bytes of `area` into `buf` (cap + 1 bytes)
// and terminates them there; returns the count.
static int16_t copyPrefix(char* buf, const char* area, int16_t len, int16_t cap) {
  int16_t n = len < 0 ? 0 : (len > cap ? cap : len);
  // Stop at a terminator in the area, so nothing past it is read.
  const void* end = n > 0 ? memchr(area, '\0', static_cast<size_t>(n)) : nullptr;
  if (end) n = static_cast<int16_t>(static_cast<const char*>(end) - area);
  if (n > 0) memcpy(buf, area, static_cast<size_t>(n));
  buf[n] = '\0';
  return n;
}

static bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

double c4readDouble(const char* area, int16_t len) {
  char buf[c4readDoubleCap + 1];
  copyPrefix(buf, area, len, c4readDoubleCap);

  char* p = buf;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';

  // Take the number's extent: digits, an optional point and digits, and an
  // exponent only when a digit follows its letter and optional sign.
  char* start = p;
  bool anyDigit = false;
  while (isDigit(*p)) ++p, anyDigit = true;
  if (*p == '.') {
    ++p;
    while (isDigit(*p)) ++p, anyDigit = true;
  }
  if (!anyDigit) return 0.0;
  if (*p == 'E' || *p == 'e' || *p == 'D' || *p == 'd') {
    char* q = p + 1;
    if (*q == '+' || *q == '-') ++q;
    if (isDigit(*q)) {
      *p = 'e';
      p = q;
      while (isDigit(*p)) ++p;
    }
  }

  double value = 0.0;
  auto [ptr, ec] = std::from_chars(start, p, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double's range: huge or tiny, by the exponent's sign.
    const char* e = static_cast<const char*>(memchr(start, 'e', static_cast<size_t>(p - start)));
    bool tiny = e != nullptr && e[1] == '-';
    value = tiny ? 0.0 : HUGE_VAL;
  } else if (ec != std::errc()) {
    value = 0.0;
  }
  (void)ptr;
  return negative ? -value : value;
}

void c4readDoubleInto(const char* area, int16_t len, double* out) {
  *out = c4readDouble(area, len);
}

int32_t c4readLong(const char* area, int16_t len) {
  char buf[c4readLongCap + 1];
  copyPrefix(buf, area, len, c4readLongCap);
  const char* p = buf;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint32_t value = 0;  // wraps silently, as the stored text may overflow
  while (isDigit(*p)) value = value * 10u + static_cast<uint32_t>(*p++ - '0');
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

int16_t c4readInt(const char* area, int16_t len) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(c4readLong(area, len))));
}

// ---- Number to text ---------------------------------------------------------

namespace {

// Significant digits of the decimal form the double writer rounds.
constexpr int kSigDigits = 16;

// A value as decimal digits rounded to a number of places: the value is
// 0.d1d2... x 10^decpt; digits past `count` read as '0'.
struct Digits {
  char d[kSigDigits + 1];
  int count;
  int decpt;
  char at(int i) const { return i < count ? d[i] : '0'; }
};

// The value's 16-significant-digit form, rounded half away from zero to
// `places` decimals. False for a value with no such form (NaN, infinity).
bool roundedDigits(double magnitude, int places, Digits& out) {
  char sci[40];
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci, magnitude, std::chars_format::scientific,
                                 kSigDigits - 1);
  if (ec != std::errc() || !isDigit(sci[0])) return false;
  // d.ddddddddddddddde[+-]XX
  out.d[0] = sci[0];
  memcpy(out.d + 1, sci + 2, kSigDigits - 1);
  const char* e = sci + 2 + (kSigDigits - 1);  // at 'e'
  int exp10 = 0;
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exp10);
  out.decpt = exp10 + 1;
  out.count = kSigDigits;
  if (magnitude == 0.0) {
    out.count = 0;
    out.decpt = 0;
    return true;
  }

  int keep = out.decpt + places;  // digits left after rounding
  if (keep >= kSigDigits) return true;
  if (keep < 0) {  // far below half a unit of the last place
    out.count = 0;
    return true;
  }
  bool up = out.d[keep] >= '5';
  out.count = keep;
  if (!up) return true;
  int i = keep - 1;
  while (i >= 0 && out.d[i] == '9') out.d[i--] = '0';
  if (i >= 0) {
    out.d[i]++;
  } else {  // all nines, or nothing kept: the value moves up one place
    out.d[0] = '1';
    out.count = 1;
    out.decpt++;
  }
  return true;
}

}  // namespace

void c4doubleToText(double value, char* area, int16_t width, int16_t decimals) {
  if (width < 1) return;
  memset(area, '0', static_cast<size_t>(width));

  int places = 0;
  int intWidth = width;
  if (decimals > 0) {
    places = decimals;
    if (places > c4decimalsMax) places = c4decimalsMax;
    if (places > width - 1) places = width - 1;
    intWidth = width - places - 1;
    area[intWidth] = '.';
  }

  bool negative = value < 0;
  // Adding zero turns a negative zero, which is not below zero but whose
  // text form has a sign, into zero.
  double magnitude = (negative ? -value : value) + 0.0;
  Digits dg;
  if (!roundedDigits(magnitude, places, dg)) {
    memset(area, '*', static_cast<size_t>(width));
    return;
  }
  int decpt = dg.decpt;

  int signPos = decpt > 0 ? intWidth - decpt - 1 : (intWidth == 1 ? 0 : intWidth - 2);
  if (decpt > intWidth || (negative && signPos < 0)) {
    memset(area, '*', static_cast<size_t>(width));
    return;
  }

  if (decpt > 0) {
    memset(area, ' ', static_cast<size_t>(intWidth - decpt));
    for (int i = 0; i < decpt; ++i) area[intWidth - decpt + i] = dg.at(i);
  } else if (intWidth > 1) {
    memset(area, ' ', static_cast<size_t>(intWidth - 1));
  }
  if (negative) area[signPos] = '-';

  char* frac = area + intWidth + 1;
  if (decpt >= 0) {
    for (int j = 0; j < places; ++j) frac[j] = dg.at(decpt + j);
  } else {
    // -decpt zeros follow the point before the first digit.
    for (int j = -decpt; j < places; ++j) frac[j] = dg.at(j + decpt);
  }
}

void c4ltoa45(int32_t value, char* area, int16_t width) {
  int n = width < 0 ? -width : width;
  if (n == 0) return;
  uint32_t mag = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  for (int i = n - 1; i >= 0; --i) {
    area[i] = static_cast<char>('0' + mag % 10u);
    mag /= 10u;
  }
  if (mag != 0) {
    memset(area, '*', static_cast<size_t>(n));
    return;
  }
  if (width > 0)
    for (int i = 0; i < width - 1 && area[i] == '0'; ++i) area[i] = ' ';
  if (value < 0) {
    if (area[0] != ' ') {
      memset(area, '*', static_cast<size_t>(n));
      return;
    }
    int i = 0;
    while (i + 1 < n && area[i + 1] == ' ') ++i;
    area[i] = '-';
  }
}

// ---- Pictures and in-place text ---------------------------------------------

void c4mapPicture(char* dest, const char* source, const char* picture, const char* sourcePicture) {
  strcpy(dest, picture);
  const char* sp = sourcePicture;
  const char* src = source;
  while (*sp != '\0') {
    char letter = *sp;
    const char* at = strchr(picture, letter);
    if (at == nullptr) {
      ++sp;
      ++src;
      continue;
    }
    size_t i = static_cast<size_t>(at - picture);
    dest[i++] = *src++;
    ++sp;
    while (*sp == letter) {
      if (picture[i] == letter) dest[i++] = *src;
      ++src;
      ++sp;
    }
  }
}

void c4trimArea(char* area, int16_t n) {
  if (n <= 0) return;
  const void* nul = memchr(area, '\0', static_cast<size_t>(n));
  if (nul) n = static_cast<int16_t>(static_cast<const char*>(nul) - area + 1);
  area[n - 1] = '\0';
  for (int i = n - 2; i >= 0 && (area[i] == ' ' || area[i] == '\0'); --i) area[i] = '\0';
}

void c4toLower(char* text) {
  for (; *text; ++text)
    if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text - 'A' + 'a');
}

void c4toUpper(char* text) {
  for (; *text; ++text) *text = upperChar(*text);
}
