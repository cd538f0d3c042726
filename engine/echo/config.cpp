// Reading the echo engine's settings through the data file library.
#include "config.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "cmdline.h"
#include "dbf/context.h"
#include "dbf/field.h"
#include "dbf/table.h"
#include "internal.h"

namespace {

const char kDefaultName[] = "ECHO";
const char kDefaultPort[] = "8090";
const char kDefaultFile[] = "CONFIG.DBF";
// Detail number of the engine's settings reports.
constexpr int32_t kSettingsDetail = 70200;

// Copies the field's text without leading and trailing blanks into `out`
// (`size` bytes, at least 1); an absent field leaves `out` alone.
void copyField(Table4* table, const char* name, char* out, size_t size) {
  FieldDesc4* field = table4fieldByName(table, name);
  if (field == nullptr) return;
  const char* text = f4getText(field);
  if (text == nullptr) return;
  size_t begin = 0;
  size_t end = strlen(text);
  while (begin < end && text[begin] == ' ') ++begin;
  while (end > begin && text[end - 1] == ' ') --end;
  if (end == begin) return;
  size_t n = end - begin < size - 1 ? end - begin : size - 1;
  memcpy(out, text + begin, n);
  out[n] = '\0';
}

void report(int32_t code, const char* what, const char* file) {
  const char* texts[] = {what, file};
  echoReport(code, kSettingsDetail, texts, 2);
}

// The value of a text of decimal digits, -1 when it has anything else or
// exceeds `max`.
int64_t decimalValue(const char* text, int64_t max) {
  if (*text == '\0') return -1;
  int64_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + (*p - '0');
    if (value > max) return -1;
  }
  return value;
}

// Reads SERVERID, PORT and TIMEOUT of record 1 of `file`. A missing default file
// (`named` false) is no error.
int32_t readFile(const char* file, bool named, EchoSettings* out) {
  Context4 ctx;
  context4init(&ctx);
  ctx.errDisplayOff = 1;  // a server has nobody to press a key
  ctx.readOnly = 1;
  ctx.errFieldName = 0;
  ctx.errOpen = named ? 1 : 0;
  int32_t status = 0;
  Table4* table = table4open(&ctx, file);
  if (table == nullptr) {
    int16_t code = context4error(&ctx);
    if (named || code < 0) {
      status = code < 0 ? code : -60;
      report(status, "cannot open the configuration file", file);
    }
  } else if (table4go(table, 1) != 0) {
    status = context4error(&ctx) < 0 ? context4error(&ctx) : -70;
    report(status, "the configuration file has no record", file);
  } else {
    copyField(table, "SERVERID", out->name, sizeof out->name);
    copyField(table, "PORT", out->port, sizeof out->port);
    char timeout[16] = "";
    copyField(table, "TIMEOUT", timeout, sizeof timeout);
    if (timeout[0] != '\0') {
      int64_t seconds = decimalValue(timeout, echoTimeoutMax);
      if (seconds < 0) {
        status = echoErrorSetting;
        report(status, "TIMEOUT is not a number of seconds", timeout);
      } else {
        out->timeout = static_cast<int32_t>(seconds);
      }
    }
  }
  context4shutdown(&ctx);
  return status;
}

}  // namespace

int32_t echoReadSettings(const char* commandLine, EchoSettings* out) {
  snprintf(out->name, sizeof out->name, "%s", kDefaultName);
  snprintf(out->port, sizeof out->port, "%s", kDefaultPort);
  out->timeout = 0;

  // One file word and one port word at most: a second of either would
  // otherwise be taken silently in place of the first.
  char file[260] = "";
  char port[echoPortMax + 1] = "";
  bool named = false;
  for (const std::string& word : cmdline4split(commandLine)) {
    bool digits = !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
    if (digits ? port[0] != '\0' : named) {
      report(echoErrorSetting, "one word too many: the command line takes [FILE] [PORT]",
             word.c_str());
      return echoErrorSetting;
    }
    char* into = digits ? port : file;
    size_t size = digits ? sizeof port : sizeof file;
    if (word.size() >= size) {
      report(echoErrorSetting, digits ? "port text too long" : "file name too long", "");
      return echoErrorSetting;
    }
    memcpy(into, word.c_str(), word.size() + 1);
    if (!digits) named = true;
  }

  int32_t status = readFile(named ? file : kDefaultFile, named, out);
  if (status < 0) return status;
  if (port[0] != '\0') snprintf(out->port, sizeof out->port, "%s", port);
  // The transport reads a port text as far as it is a number and cuts it to
  // 16 bits: "80x" would listen on 80 and "65616" on 80, "abc" on a port of
  // the system's choosing. None of those is what the operator asked for.
  if (decimalValue(out->port, 65535) < 0) {
    report(echoErrorSetting, "the port is not a number from 0 to 65535", out->port);
    return echoErrorSetting;
  }
  return 0;
}
