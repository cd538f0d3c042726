// The error report, the severe-error path, the exits and the error table.
#include "dbf/fault.h"

#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>

#include "dbf/context.h"
#include "dbf/convert.h"
#include "dbf/table.h"

// The rows of FAULT4_MAP in its order, then the end row.
const FaultText4 fault4texts[fault4textCount + 1] = {
#define FAULT4_ROW(name, code, text) {name, text},
    FAULT4_MAP(FAULT4_ROW)  // every code with its text
#undef FAULT4_ROW
    {0, nullptr},  // the end row
};

static const char kCrlf[] = "\r\n";
static const char kPrompt[] = "\r\nPress a key ...";

int exitStatusOf(int16_t code) {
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
    fault4write(kCrlf);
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
    fault4write(kCrlf);
    fault4write(line);
  }
  fault4write(kPrompt);
  // Nobody else's update waits on this one while it waits for a key.
  if (ctx != nullptr) releaseUpdateLocks(ctx);
  _getch();
  return code;
}

int16_t fault4raise(Context4* ctx, int16_t code, const char* line) {
  return fault4raiseLines(ctx, code, line, nullptr, nullptr);
}

void fault4severe(int16_t code, const char* line) {
  fault4write("\r\n\r\nSevere Error Number");
  fault4writeCode(code);
  fault4write(kCrlf);
  fault4write(line);
  fault4write(kPrompt);
  _getch();
  exit(1);
}

void fault4exit(Context4* ctx) {
  exit(ctx ? exitStatusOf(ctx->errorCode) : 0);
}

void fault4exitIfError(Context4* ctx) {
  if (errorPending(ctx)) fault4exit(ctx);
}
