// Field values of the current record: a field's attributes, raw access to
// its bytes, and reading and assigning the value as text, as a double, as a
// 32-bit integer and as one character; and the memo operations.
//
// A field's value is its width in bytes at its offset in the table's record
// buffer, as text with no terminator. Nothing here writes outside those
// bytes or writes a terminator into the record. An assignment only changes
// the buffer and sets the table's record changed flag; dbf/table.h writes
// the record.
//
// Encodings: C and any other letter, text from the left, cut and
// blank-padded to the width; N and F, number text right-aligned, asterisks
// when it does not fit; D, the stored date CCYYMMDD (dbf/date.h); L, one
// character and blanks. The library has no memo file: the memo operations
// refuse M, G and B fields with -1020 and act on the field's own bytes
// otherwise.
//
// f4setChar, f4setNumber, f4setLong, f4memoSetText and f4memo_assign_n do
// nothing while the context's error code is negative; the other assignments
// and every reader have no such gate.
#pragma once

#include <stdint.h>

#include "dbf/table.h"

// The field name (up to 10 characters).
const char* f4label(const FieldDesc4* field);

// Width in bytes; decimals; the type letter, F reported as N; the table.
uint16_t f4width(const FieldDesc4* field);
int16_t f4places(const FieldDesc4* field);
int16_t f4kind(const FieldDesc4* field);
Table4* f4table(const FieldDesc4* field);

// The field's bytes in the record buffer, for reading.
char* f4bytes(const FieldDesc4* field);

// The same pointer, for writing: sets the table's record changed flag.
char* f4bytesForUpdate(const FieldDesc4* field);

// A terminated copy of the field's bytes, raw, in the context's field text
// buffer, which the next call for any field of the context overwrites.
// When the buffer cannot grow (-920 reported) the copy is cut to the
// buffer's size, and the empty text comes back when there is no buffer.
const char* f4getText(const FieldDesc4* field);

// The first byte, as a signed character.
int16_t f4getChar(const FieldDesc4* field);

// The value as a double: for D the Julian day number (0 blank, -1
// invalid); for every other type the number text read.
double f4getNumber(const FieldDesc4* field);

// Stores f4getNumber through `out`; returns 0.
int16_t f4getNumberInto(const FieldDesc4* field, double* out);

// The value as an integer: for D the Julian day number (0 blank, -1
// invalid); else the number text read, any fraction dropped.
int32_t f4getLong(const FieldDesc4* field);

// Fills the field with blanks.
void f4setBlank(const FieldDesc4* field);

// Blanks the field and puts the low byte of `ch` in its first byte.
void f4setChar(const FieldDesc4* field, int16_t ch);

// Writes the text cut and blank-padded to the width (null: blanks).
void f4setText(const FieldDesc4* field, const char* text);

// Writes min(n, width) bytes of `text` and blanks after them.
void f4setTextN(const FieldDesc4* field, const char* text, uint16_t n);

// D: the stored date of the value truncated to a Julian day number; else
// the number right-aligned with the field's decimals.
void f4setNumber(const FieldDesc4* field, double value);

// D: the stored date of Julian day number `value`; else the number
// right-aligned, with the field's decimals when it has any.
void f4setLong(const FieldDesc4* field, int32_t value);

// -1 while an error is pending, else f4memo_assign_n of the whole text.
int16_t f4memoSetText(const FieldDesc4* field, const char* text);

// 0 after f4setTextN; -1 while an error is pending; -1020 for a memo-type
// field (reported with "f4memo_assign_n()").
int16_t f4memo_assign_n(const FieldDesc4* field, const char* text, uint16_t n);

// The field width; 0 for a memo-type field (-1020 reported).
uint16_t f4memo_len(const FieldDesc4* field);

// Copies min(width, n - 1) bytes of the field and a terminator into `dest`
// (n bytes at least) and returns their number; n of 0 copies nothing. At
// most 32,767 bytes are copied, so the count always fits the result.
// -1020 for a memo-type field.
int16_t f4memo_ncpy(const FieldDesc4* field, char* dest, uint16_t n);

// f4bytes; null for a memo-type field (-1020 reported).
char* f4memo_ptr(const FieldDesc4* field);

// f4getText; null for a memo-type field (-1020 reported).
const char* f4memo_str(const FieldDesc4* field);
