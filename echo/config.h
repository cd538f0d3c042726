// The echo engine's settings: the server name and the port text, from the
// command line and the server's configuration data file.
#pragma once

#include <stdint.h>

// The settings' defaults, the one place they are written: the server name,
// and the port text (q4echo's too, when it is given no word). Macros, so
// that usage texts can hold them.
#define ECHO4DEFAULT_NAME "ECHO"
#define ECHO4DEFAULT_PORT "8090"

// Largest server name kept, terminator excluded.
inline constexpr int kEchoNameMax = 255;
// Largest port text kept, terminator excluded.
inline constexpr int kEchoPortMax = 15;

// Largest TIMEOUT taken, in seconds (68 years).
inline constexpr int32_t kEchoTimeoutMax = INT32_MAX;

struct EchoSettings {
  char name[kEchoNameMax + 1];  // SERVERID of record 1, trailing blanks dropped
  char port[kEchoPortMax + 1];  // PORT of record 1, or a port word of the command line
  int32_t timeout;              // TIMEOUT of record 1: seconds a client may stay idle; 0 for ever
  bool clientLog;               // log each client's connect and disconnect (LOGGING not F)
  char file[260];               // the configuration file read, "" when none was
};

// Fills `out` from the command line, split into words as cmdline.h says
// (so a quoted file name may hold blanks). A word made only of decimal
// digits is the port text; any other word names the configuration data file
// (".DBF" is added when it has no extension). A second port word or a second
// file word fails with echoErrorSetting, naming it. Without a file word
// the file CONFIG.DBF in the working directory is read when it exists.
// A port word overrides the file's PORT; what neither gives keeps the
// defaults (ECHO4DEFAULT_NAME, ECHO4DEFAULT_PORT, no time-out). A blank or absent TIMEOUT, or 0,
// lets clients stay idle for ever.
//
// Returns 0, or the data file library's negative error code when a named
// file cannot be read (not found, not a data file, no record), or
// echoErrorSetting (-930, internal.h) when the file has no SERVERID field,
// the port is not a number from 0
// to 65535 (0: the system picks one), TIMEOUT is not a number of seconds or
// the command line has a word too many;
// the cause is reported on standard error first. The file is opened for reading only and
// shared, so the configuration editor may have it open at the same time.
int32_t echoReadSettings(const char* commandLine, EchoSettings* out);
