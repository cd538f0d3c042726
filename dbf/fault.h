// The library's error report and error table.
//
// A failing operation stores a negative code as the context's error code
// and, unless the context's error display is off, writes "Error Number",
// the code, its text from fault4texts and up to three detail lines to
// standard output (handle 1, unbuffered), then "Press a key ..." and waits
// for one key without echo. Reporting itself never fails: the results of
// the writes and of the key wait are not examined.
//
// Exit statuses keep the low eight bits of the code, as DOS does: -60
// leaves 196 and -920 leaves 104, on every platform.
#pragma once

#include <stdint.h>

struct Context4;

// One row of the error table.
struct FaultText4 {
  int16_t code;      // error code; 0 ends the table
  const char* text;  // the code's text; null in the end row
};

// Number of rows of the error table, not counting the end row.
inline constexpr int fault4textCount = 63;

// The error table in its stored order, ended by the row {0, nullptr}.
// Read-only, shared by every context.
extern const FaultText4 fault4texts[fault4textCount + 1];

// Stores `code` in `ctx` (required) and, with display on, shows the report
// with the detail lines `line1` to `line3`; the first null line ends the
// details, so a null `line1` shows none. Returns `code`.
int16_t fault4raiseLines(Context4* ctx, int16_t code, const char* line1, const char* line2,
                         const char* line3);

// fault4raiseLines with one detail line (or none).
int16_t fault4raise(Context4* ctx, int16_t code, const char* line);

// Shows "Severe Error Number", the code, its text and `line` (required),
// waits for a key and ends the program with status 1. Display off does not
// silence it; no context is read or changed.
[[noreturn]] void fault4severe(int16_t code, const char* line);

// The code's text from the table, or null for 0 and codes without a row.
const char* fault4text(int16_t code);

// Ends the program: status 0 without a context, else the low eight bits of
// the context's error code.
[[noreturn]] void fault4exit(Context4* ctx);

// Returns when the error code of `ctx` (required) is not negative;
// otherwise ends the program as fault4exit does.
void fault4exitIfError(Context4* ctx);

// One unbuffered write of the terminated `text` (without its terminator)
// to standard output; null writes nothing.
void fault4write(const char* text);

// Writes `code` right-aligned in six characters and, when the table has a
// row for it, a line break and its text.
void fault4writeCode(int16_t code);
