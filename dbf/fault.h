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

// Every error code the library defines, with its text, in the error
// table's stored order: X(name, code, text). This list is the one place
// where a code and its text are written; the enumeration below and
// fault4texts are expanded from it, so a new code is one new row. The
// rows' order is part of the table's contract and must not change. The codes fall into ranges by
// subject: -10 to -120 file operations, -200 to -230 data files, -300 to -340 index files, -400 to
// -500 expressions, -610 to -630 optimization, -710 and -720 relations,
// -810 to -823 reports, -910 to -950 general failures, -1010 to -1070
// functions the library was built without. Many are raised by no
// operation of this library; they are kept so that every code has a text.
// The names are the library's own: -630 is fault4commit, raised whenever a
// commit of a file or of a folder fails (its text is the table's).
#define FAULT4_MAP(X)                                                                       \
  X(fault4fileCreate, -20, "Creating File")                                                 \
  X(fault4fileOpen, -60, "Opening File")                                                    \
  X(fault4fileRead, -70, "Reading File")                                                    \
  X(fault4fileSeek, -100, "Seeking to File Position")                                       \
  X(fault4fileWrite, -120, "Writing to File")                                               \
  X(fault4fileClose, -10, "Closing File")                                                   \
  X(fault4fileRemove, -80, "Removing File")                                                 \
  X(fault4fileLock, -50, "Locking File")                                                    \
  X(fault4fileUnlock, -110, "Unlocking File")                                               \
  X(fault4fileLength, -30, "Determining File Length")                                       \
  X(fault4fileSetLength, -40, "Setting File Length")                                        \
  X(fault4fileRename, -90, "Renaming File")                                                 \
  X(fault4notDataFile, -200, "File is not a Data File")                                     \
  X(fault4recordTooLarge, -230, "Record Length is too Large")                               \
  X(fault4fieldName, -210, "Unrecognized Field Name")                                       \
  X(fault4fieldType, -220, "Unrecognized Field Type")                                       \
  X(fault4notIndexFile, -310, "Not a Correct Index File")                                   \
  X(fault4tagEntry, -300, "Tag Entry Missing")                                              \
  X(fault4uniqueKey, -340, "Unique Key Error")                                              \
  X(fault4tagName, -330, "Tag Name not Found")                                              \
  X(fault4exprCommaBracket, -400, "Comma or Bracket Expected")                              \
  X(fault4exprIncomplete, -410, "Expression not Complete")                                  \
  X(fault4exprDataFile, -420, "Data File Name not Located")                                 \
  X(fault4exprIifLength, -422, "IIF() Needs Parameters of Same Length")                     \
  X(fault4exprConstant, -425, "SUBSTR() and STR() need Constant Parameters")                \
  X(fault4exprParameterCount, -430, "Number of Parameters is Wrong")                        \
  X(fault4exprOverflow, -440, "Overflow while Evaluating Expression")                       \
  X(fault4exprRightBracket, -450, "Right Bracket Missing")                                  \
  X(fault4exprType, -460, "Sub-expression Type is Wrong")                                   \
  X(fault4exprFunction, -470, "Unrecognized Function")                                      \
  X(fault4exprOperator, -480, "Unrecognized Operator")                                      \
  X(fault4exprValue, -490, "Unrecognized Value")                                            \
  X(fault4exprString, -500, "Unterminated String")                                          \
  X(fault4optimizeError, -610, "Optimization Error")                                        \
  X(fault4optimizeRemove, -620, "Optimization Removal Failure")                             \
  X(fault4commit, -630, "Optimization File Flushing Failure")                               \
  X(fault4relationError, -720, "Relation Error")                                            \
  X(fault4relationSlave, -710, "Matching Slave Record Not Located")                         \
  X(fault4reportError, -810, "Report Error")                                                \
  X(fault4reportStyleCreate, -811, "Error Creating Style")                                  \
  X(fault4reportStyleSelect, -812, "Error Selecting Style")                                 \
  X(fault4reportStyleFind, -813, "Error Finding Style")                                     \
  X(fault4reportArea, -814, "Error Creating Area")                                          \
  X(fault4reportGroup, -815, "Error Creating Group")                                        \
  X(fault4reportGroupReset, -816, "Error Setting Group Reset-Expression")                   \
  X(fault4reportTotal, -817, "Error Creating Total")                                        \
  X(fault4reportObject, -818, "Error Creating Object")                                      \
  X(fault4reportWindows, -819, "Error In Windows Output")                                   \
  X(fault4reportOutput, -820, "Error In Report Output")                                     \
  X(fault4reportSave, -821, "Error Saving Report")                                          \
  X(fault4reportRetrieve, -822, "Error Retrieving Report")                                  \
  X(fault4reportToDataFile, -823, "Error In Sending Report to Data File")                   \
  X(fault4outOfMemory, -920, "Out of Memory")                                               \
  X(fault4unexpectedInfo, -910, "Unexpected Information")                                   \
  X(fault4unexpectedParameter, -930, "Unexpected Parameter")                                \
  X(fault4unexpectedResult, -950, "Unexpected Result")                                      \
  X(fault4offMemo, -1020, "Function unsupported: library compiled with Q4OFF_MEMO")         \
  X(fault4offWrite, -1040, "Function unsupported: library compiled with Q4OFF_WRITE")       \
  X(fault4offIndex, -1010, "Function unsupported: library compiled with Q4OFF_INDEX")       \
  X(fault4noRename, -1030, "Function unsupported: library compiled with Q4NO_RENAME")       \
  X(fault4noClipper, -1050, "Function unsupported: library not compiled with Q4CLIPPER")    \
  X(fault4noLockHook, -1060, "Function unsupported: library not compiled with Q4LOCK_HOOK") \
  X(fault4noErrorHook, -1070, "Function unsupported: library not compiled with Q4ERROR_HOOK")

// The error codes by name, for raising and comparing; their values are the
// codes of FAULT4_MAP.
enum FaultCode4 : int16_t {
#define FAULT4_ENUM(name, code, text) name = (code),
  FAULT4_MAP(FAULT4_ENUM)
#undef FAULT4_ENUM
};

// One row of the error table.
struct FaultText4 {
  int16_t code;      // error code; 0 ends the table
  const char* text;  // the code's text; null in the end row
};

// Number of rows of the error table, not counting the end row.
// A bare +1 per row, summed after the 0. NOLINTNEXTLINE(bugprone-macro-parentheses)
#define FAULT4_ONE(name, code, text) +1
inline constexpr int fault4textCount = 0 FAULT4_MAP(FAULT4_ONE);
#undef FAULT4_ONE
static_assert(fault4textCount == 63, "the error table has 63 rows");

// The error table in its stored order, ended by the row {0, nullptr}.
// Read-only, shared by every context.
extern const FaultText4 fault4texts[fault4textCount + 1];

// The exit status a program ending with `code` leaves: the code's low
// eight bits, as DOS keeps them, whatever the platform's own width of
// exit statuses.
int exitStatusOf(int16_t code);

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
