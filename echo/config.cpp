// Reading the echo engine's settings through the data file library.
#include "echo/config.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "common/cmdline.h"
#include "dbf/context.h"
#include "dbf/fault.h"
#include "dbf/field.h"
#include "dbf/table.h"
#include "echo/internal.h"
#include "common/log.h"

namespace {

const char kDefaultName[] = ECHO4DEFAULT_NAME;
const char kDefaultPort[] = ECHO4DEFAULT_PORT;
const char kDefaultFile[] = "CONFIG.DBF";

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

// Reports a setting the engine cannot use: the cause in words, in parts
// that the report joins with ": " (what, then the value or the reason).
void report(int32_t code, const std::string& what, const char* why = nullptr) {
  const char* texts[] = {what.c_str(), why};
  echoReport(code, echoDetailSetting, texts, why ? 2 : 1);
}

// The system's text for errno value `error`, begun in lower case as the
// rest of a sentence.
std::string systemReason(int error) {
  std::string reason = strerror(error);
  if (!reason.empty()) reason[0] = static_cast<char>(tolower(reason[0]));
  return reason;
}

// What `file` is when it is no regular file ("a FIFO"), in words; empty
// for a regular file. *error is the system's error when it cannot be
// looked at (0 otherwise). Nothing is opened: opening a FIFO waits for a
// writer, and opening a device may do what the device does on an open.
std::string oddKind(const char* file, int* error) {
  struct stat st;
  *error = 0;
  if (stat(file, &st) != 0) {
    *error = errno;
    return "";
  }
  if (S_ISREG(st.st_mode)) return "";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISCHR(st.st_mode)) return "a device";
  return "not a file of data";
}

// Why the regular file `file` could not be opened as a data file, in words:
// the system's reason when it cannot be read at all, else what the data file
// library found (`code`), with the file's length where that tells more.
std::string openFailure(const char* file, int16_t code) {
  int error = 0;
  std::string odd = oddKind(file, &error);
  if (error != 0) return systemReason(error);
  if (!odd.empty()) return "not a regular file (" + odd + ")";
  int handle = -1;
  errno_t opened = _sopen_s(&handle, file, _O_RDONLY | _O_BINARY, _SH_DENYNO, 0);
  if (opened != 0) return systemReason(opened);
  long length = _filelength(handle);
  _close(handle);
  std::string bytes = q4log::number(length) + (length == 1 ? " byte" : " bytes");
  switch (code) {
    case fault4fileRead:
    case fault4notDataFile:
      return "not a data file (it is " + bytes + " long)";
    case fault4recordTooLarge:
      return "not a data file (its records would be wider than 65,535 bytes)";
    case fault4outOfMemory:
      return "out of memory";
    default: {
      const char* text = fault4text(code);
      std::string what = text ? text : "not a data file";
      for (char& ch : what) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      return what + " (it is " + bytes + " long)";
    }
  }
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

// Reads SERVERID, PORT and TIMEOUT of record 1 of `file`, and names `file` in
// out->file once it has been read. A missing default file (`named` false) is
// no error.
int32_t readFile(const char* file, bool named, EchoSettings* out) {
  Context4 ctx;
  context4init(&ctx);
  ctx.errDisplayOff = 1;  // a server has nobody to press a key
  ctx.readOnly = 1;
  ctx.errFieldName = 0;
  ctx.errOpen = named ? 1 : 0;
  int32_t status = 0;
  const std::string cannotOpen = std::string("cannot open the configuration file ") + file;
  // A FIFO, a device or a folder is refused before anything opens it.
  int error = 0;
  std::string odd = oddKind(file, &error);
  Table4* table = odd.empty() ? table4open(&ctx, file) : nullptr;
  if (!odd.empty()) {
    status = fault4fileOpen;
    report(status, cannotOpen, ("not a regular file (" + odd + ")").c_str());
  } else if (table == nullptr) {
    int16_t code = context4error(&ctx);
    if (named || code < 0) {
      status = code < 0 ? code : int16_t{fault4fileOpen};
      std::string reason = openFailure(file, static_cast<int16_t>(status));
      report(status, cannotOpen, reason.c_str());
    }
  } else if (table4fieldByName(table, "SERVERID") == nullptr) {
    // A data file of some other kind: nothing in it is a server's setting.
    status = echoErrorSetting;
    report(status, "not a configuration file (it has no SERVERID field)", file);
  } else if (table4go(table, 1) != 0) {
    status = context4error(&ctx) < 0 ? context4error(&ctx) : int16_t{fault4fileRead};
    report(status, std::string("the configuration file ") + file + " has no record");
  } else {
    copyField(table, "SERVERID", out->name, sizeof out->name);
    copyField(table, "PORT", out->port, sizeof out->port);
    // LOGGING F (or N) turns the lines of each client's connect and
    // disconnect off; anything else leaves them on.
    char logging[4] = "";
    copyField(table, "LOGGING", logging, sizeof logging);
    if (logging[0] != '\0') out->clientLog = strchr("FfNn", logging[0]) == nullptr;
    char timeout[16] = "";
    copyField(table, "TIMEOUT", timeout, sizeof timeout);
    if (timeout[0] != '\0') {
      int64_t seconds = decimalValue(timeout, kEchoTimeoutMax);
      if (seconds < 0) {
        status = echoErrorSetting;
        report(status, "TIMEOUT is not a number of seconds", timeout);
      } else {
        out->timeout = static_cast<int32_t>(seconds);
      }
    }
    if (status >= 0) snprintf(out->file, sizeof out->file, "%s", file);
  }
  context4shutdown(&ctx);
  return status;
}

}  // namespace

int32_t echoReadSettings(const char* commandLine, EchoSettings* out) {
  snprintf(out->name, sizeof out->name, "%s", kDefaultName);
  snprintf(out->port, sizeof out->port, "%s", kDefaultPort);
  out->timeout = 0;
  out->clientLog = true;
  out->file[0] = '\0';

  // One file word and one port word at most: a second of either would
  // otherwise be taken silently in place of the first.
  char file[260] = "";
  char port[kEchoPortMax + 1] = "";
  bool named = false;
  for (const std::string& word : splitCommandLine(commandLine)) {
    bool digits = !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
    if (digits ? port[0] != '\0' : named) {
      report(echoErrorSetting, "one word too many: the command line takes [FILE] [PORT]",
             word.c_str());
      return echoErrorSetting;
    }
    char* into = digits ? port : file;
    size_t size = digits ? sizeof port : sizeof file;
    if (word.size() >= size) {
      report(echoErrorSetting, digits ? "the port word is too long" : "the file name is too long",
             word.c_str());
      return echoErrorSetting;
    }
    memcpy(into, word.c_str(), word.size() + 1);
    if (!digits) named = true;
  }

  const char* read = named ? file : kDefaultFile;
  int32_t status = readFile(read, named, out);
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
