// The error report, the severe-error path, the exits and the error table.
#include "dbf/fault.h"

#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>

#include "dbf/context.h"
#include "dbf/convert.h"

// In stored order; the codes fall into ranges by subject: file operations,
// data files, index files, expressions, optimization, relations, reports,
// general failures, functions the library was built without.
const FaultText4 fault4texts[fault4textCount + 1] = {
    {-20, "Creating File"},
    {-60, "Opening File"},
    {-70, "Reading File"},
    {-100, "Seeking to File Position"},
    {-120, "Writing to File"},
    {-10, "Closing File"},
    {-80, "Removing File"},
    {-50, "Locking File"},
    {-110, "Unlocking File"},
    {-30, "Determining File Length"},
    {-40, "Setting File Length"},
    {-90, "Renaming File"},
    {-200, "File is not a Data File"},
    {-230, "Record Length is too Large"},
    {-210, "Unrecognized Field Name"},
    {-220, "Unrecognized Field Type"},
    {-310, "Not a Correct Index File"},
    {-300, "Tag Entry Missing"},
    {-340, "Unique Key Error"},
    {-330, "Tag Name not Found"},
    {-400, "Comma or Bracket Expected"},
    {-410, "Expression not Complete"},
    {-420, "Data File Name not Located"},
    {-422, "IIF() Needs Parameters of Same Length"},
    {-425, "SUBSTR() and STR() need Constant Parameters"},
    {-430, "Number of Parameters is Wrong"},
    {-440, "Overflow while Evaluating Expression"},
    {-450, "Right Bracket Missing"},
    {-460, "Sub-expression Type is Wrong"},
    {-470, "Unrecognized Function"},
    {-480, "Unrecognized Operator"},
    {-490, "Unrecognized Value"},
    {-500, "Unterminated String"},
    {-610, "Optimization Error"},
    {-620, "Optimization Removal Failure"},
    {-630, "Optimization File Flushing Failure"},
    {-720, "Relation Error"},
    {-710, "Matching Slave Record Not Located"},
    {-810, "Report Error"},
    {-811, "Error Creating Style"},
    {-812, "Error Selecting Style"},
    {-813, "Error Finding Style"},
    {-814, "Error Creating Area"},
    {-815, "Error Creating Group"},
    {-816, "Error Setting Group Reset-Expression"},
    {-817, "Error Creating Total"},
    {-818, "Error Creating Object"},
    {-819, "Error In Windows Output"},
    {-820, "Error In Report Output"},
    {-821, "Error Saving Report"},
    {-822, "Error Retrieving Report"},
    {-823, "Error In Sending Report to Data File"},
    {-920, "Out of Memory"},
    {-910, "Unexpected Information"},
    {-930, "Unexpected Parameter"},
    {-950, "Unexpected Result"},
    {-1020, "Function unsupported: library compiled with Q4OFF_MEMO"},
    {-1040, "Function unsupported: library compiled with Q4OFF_WRITE"},
    {-1010, "Function unsupported: library compiled with Q4OFF_INDEX"},
    {-1030, "Function unsupported: library compiled with Q4NO_RENAME"},
    {-1050, "Function unsupported: library not compiled with Q4CLIPPER"},
    {-1060, "Function unsupported: library not compiled with Q4LOCK_HOOK"},
    {-1070, "Function unsupported: library not compiled with Q4ERROR_HOOK"},
    {0, nullptr},
};

static const char crlf[] = "\r\n";
static const char prompt[] = "\r\nPress a key ...";

// The status a program ending with `code` leaves: its low eight bits, as
// DOS keeps them, whatever the platform's own width of exit statuses.
static int exitStatus(int16_t code) {
  return static_cast<uint16_t>(code) & 0xFF;
}

void fault4write(const char* text) {
  if (text == nullptr) return;
  // The report's line ends are its own: a run-time that would turn each
  // line feed of a text-mode handle into CR LF is held off for the write.
  int mode = _setmode(1, _O_BINARY);
  _write(1, text, static_cast<unsigned int>(strlen(text)));
  if (mode != -1 && mode != _O_BINARY) _setmode(1, mode);
}

const char* fault4text(int16_t code) {
  for (const FaultText4* row = fault4texts; row->code != 0; ++row)
    if (row->code == code) return row->text;
  return nullptr;
}

void fault4writeCode(int16_t code) {
  char number[7];
  c4ltoa45(code, number, 6);
  number[6] = '\0';
  fault4write(number);
  if (const char* text = fault4text(code)) {
    fault4write(crlf);
    fault4write(text);
  }
}

int16_t fault4raiseLines(Context4* ctx, int16_t code, const char* line1, const char* line2,
                         const char* line3) {
  if (ctx != nullptr) {
    ctx->errorCode = code;
    if (ctx->errDisplayOff) return code;
  }
  fault4write("\r\n\r\nError Number");
  fault4writeCode(code);
  const char* lines[3] = {line1, line2, line3};
  for (const char* line : lines) {
    if (line == nullptr) break;
    fault4write(crlf);
    fault4write(line);
  }
  fault4write(prompt);
  _getch();
  return code;
}

int16_t fault4raise(Context4* ctx, int16_t code, const char* line) {
  return fault4raiseLines(ctx, code, line, nullptr, nullptr);
}

void fault4severe(int16_t code, const char* line) {
  fault4write("\r\n\r\nSevere Error Number");
  fault4writeCode(code);
  fault4write(crlf);
  fault4write(line);
  fault4write(prompt);
  _getch();
  exit(1);
}

void fault4exit(Context4* ctx) {
  exit(ctx ? exitStatus(ctx->errorCode) : 0);
}

void fault4exitIfError(Context4* ctx) {
  if (ctx != nullptr && ctx->errorCode < 0) fault4exit(ctx);
}
