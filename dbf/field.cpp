// Field values: reading and assigning one field of the current record as
// text, number, integer or character, and the memo operations, which refuse
// memo-type fields.
#include "dbf/field.h"

#include <string.h>

#include "dbf/context.h"
#include "dbf/convert.h"
#include "dbf/date.h"
#include "dbf/fault.h"
#include "dbf/pool.h"

namespace {

// The widest area the 16-bit conversion writers take.
constexpr uint16_t kWriterWidthMax = 32767;

Context4* contextOf(const FieldDesc4* field) {
  return field->table->context;
}

// A D field's stored date as eight characters, however wide the field is:
// a narrower field is blank-padded, so nothing past it is read.
void storedDate(const FieldDesc4* field, char* out) {
  memset(out, ' ', day4storedLen);
  uint16_t n = field->width < day4storedLen ? field->width : day4storedLen;
  memcpy(out, f4bytes(field), n);
}

// Writes the stored date of `julian` into a D field, cut to its width.
void setDate(const FieldDesc4* field, int32_t julian) {
  char date[day4storedLen];
  day4fromJulian(date, julian);
  uint16_t n = field->width < day4storedLen ? field->width : day4storedLen;
  memcpy(f4bytesForUpdate(field), date, n);
}

// The field's bytes for a right-aligned writer: a field wider than the
// writers take is blanked and the writer gets its last 32,767 bytes.
char* numberArea(const FieldDesc4* field, int16_t* width) {
  char* bytes = f4bytesForUpdate(field);
  uint16_t w = field->width;
  if (w > kWriterWidthMax) {
    memset(bytes, ' ', w - kWriterWidthMax);
    bytes += w - kWriterWidthMax;
    w = kWriterWidthMax;
  }
  *width = static_cast<int16_t>(w);
  return bytes;
}

int16_t readLength(const FieldDesc4* field, int16_t cap) {
  return field->width < static_cast<uint16_t>(cap) ? static_cast<int16_t>(field->width) : cap;
}

// Reports -1020 for a memo operation on a memo-type field; true when it did.
bool refuseMemo(const FieldDesc4* field, const char* operation) {
  if (!field->memo) return false;
  fault4raise(contextOf(field), fault4offMemo, operation);
  return true;
}

}  // namespace

const char* f4label(const FieldDesc4* field) {
  return field->name;
}

uint16_t f4width(const FieldDesc4* field) {
  return field->width;
}

int16_t f4places(const FieldDesc4* field) {
  return field->decimals;
}

int16_t f4kind(const FieldDesc4* field) {
  return field->type == 'F' ? static_cast<int16_t>('N') : field->type;
}

Table4* f4table(const FieldDesc4* field) {
  return field->table;
}

char* f4bytes(const FieldDesc4* field) {
  return field->table->record + field->offset;
}

char* f4bytesForUpdate(const FieldDesc4* field) {
  field->table->recordChanged = 1;
  return f4bytes(field);
}

const char* f4getText(const FieldDesc4* field) {
  Context4* ctx = contextOf(field);
  uint16_t w = field->width;
  if (ctx->fieldBufferLen <= w &&
      heap4grow(ctx, &ctx->fieldBuffer, &ctx->fieldBufferLen, static_cast<uint16_t>(w + 1)) != 0) {
    // The buffer stays as it was: a cut copy, or the empty text.
    if (!ctx->fieldBuffer || ctx->fieldBufferLen == 0) return "";
    w = static_cast<uint16_t>(ctx->fieldBufferLen - 1);
  }
  ctx->fieldBuffer[w] = '\0';
  memcpy(ctx->fieldBuffer, f4bytes(field), w);
  return ctx->fieldBuffer;
}

int16_t f4getChar(const FieldDesc4* field) {
  if (field->width == 0) return 0;
  return static_cast<int16_t>(static_cast<signed char>(f4bytes(field)[0]));
}

double f4getNumber(const FieldDesc4* field) {
  if (field->type == 'D') {
    char date[day4storedLen];
    storedDate(field, date);
    return static_cast<double>(day4julian(date));
  }
  return c4readDouble(f4bytes(field), readLength(field, c4readDoubleCap + 1));
}

int16_t f4getNumberInto(const FieldDesc4* field, double* out) {
  *out = f4getNumber(field);
  return 0;
}

int32_t f4getLong(const FieldDesc4* field) {
  if (field->type == 'D') {
    char date[day4storedLen];
    storedDate(field, date);
    return day4julian(date);
  }
  return c4readLong(f4bytes(field), readLength(field, c4readLongCap + 1));
}

void f4setBlank(const FieldDesc4* field) {
  memset(f4bytesForUpdate(field), ' ', field->width);
}

void f4setChar(const FieldDesc4* field, int16_t ch) {
  if (errorPending(contextOf(field))) return;
  f4setBlank(field);
  if (field->width > 0) f4bytes(field)[0] = static_cast<char>(ch & 0xFF);
}

void f4setText(const FieldDesc4* field, const char* text) {
  size_t len = text ? strlen(text) : 0;
  f4setTextN(field, text, len > 65535 ? 65535 : static_cast<uint16_t>(len));
}

void f4setTextN(const FieldDesc4* field, const char* text, uint16_t n) {
  char* bytes = f4bytesForUpdate(field);
  uint16_t m = n > field->width ? field->width : n;
  if (!text) m = 0;
  if (m > 0) memcpy(bytes, text, m);
  memset(bytes + m, ' ', field->width - m);
}

void f4setNumber(const FieldDesc4* field, double value) {
  if (errorPending(contextOf(field))) return;
  if (field->type == 'D') {
    // Out-of-range and non-finite values give the blank date.
    int32_t julian = (value > 0 && value < 2147483648.0) ? static_cast<int32_t>(value) : 0;
    setDate(field, julian);
    return;
  }
  int16_t width = 0;
  char* area = numberArea(field, &width);
  c4doubleToText(value, area, width, field->decimals);
}

void f4setLong(const FieldDesc4* field, int32_t value) {
  if (errorPending(contextOf(field))) return;
  if (field->type == 'D') {
    setDate(field, value);
    return;
  }
  if (field->decimals == 0) {
    int16_t width = 0;
    char* area = numberArea(field, &width);
    c4ltoa45(value, area, width);
    return;
  }
  f4setNumber(field, static_cast<double>(value));
}

int16_t f4memoSetText(const FieldDesc4* field, const char* text) {
  if (errorPending(contextOf(field))) return -1;
  size_t len = text ? strlen(text) : 0;
  return f4memo_assign_n(field, text, len > 65535 ? 65535 : static_cast<uint16_t>(len));
}

int16_t f4memo_assign_n(const FieldDesc4* field, const char* text, uint16_t n) {
  if (errorPending(contextOf(field))) return -1;
  if (refuseMemo(field, "f4memo_assign_n()")) return fault4offMemo;
  f4setTextN(field, text, n);
  return 0;
}

uint16_t f4memo_len(const FieldDesc4* field) {
  if (refuseMemo(field, "f4memo_len()")) return 0;
  return field->width;
}

int16_t f4memo_ncpy(const FieldDesc4* field, char* dest, uint16_t n) {
  if (refuseMemo(field, "f4memo_ncpy()")) return fault4offMemo;
  if (n == 0) return 0;
  uint16_t m = field->width < n - 1 ? field->width : static_cast<uint16_t>(n - 1);
  if (m > 32767) m = 32767;
  memcpy(dest, f4bytes(field), m);
  dest[m] = '\0';
  return static_cast<int16_t>(m);
}

char* f4memo_ptr(const FieldDesc4* field) {
  if (refuseMemo(field, "f4memo_ptr()")) return nullptr;
  return f4bytes(field);
}

const char* f4memo_str(const FieldDesc4* field) {
  if (refuseMemo(field, "f4memo_str()")) return nullptr;
  return f4getText(field);
}
