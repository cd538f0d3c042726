// The one writer of report and event lines for the programs that run the
// engine (the engine library, q4server, q4echo): standard error, one line
// per event.
//
// No thread that logs ever waits for standard error. A line goes into a
// bounded buffer that a thread of the writer's own writes out; when the
// buffer is full (a pipe nobody reads, a terminal paused with Ctrl-S, a stuck
// journal) the line is counted instead, and the count is written as a line
// of its own once standard error takes lines again. Lines that clients can
// cause are rate-limited per kind (q4log::limited), so that a storm of
// clients cannot fill any log.
//
// Each line is time-stamped, unless JOURNAL_STREAM says that standard error
// is the journal: then it starts with the "<N>" priority prefix that the
// journal reads (sd-daemon(3)) and the journal stamps it.
//
// Each module that links this library has a writer of its own; each write is
// of whole lines and at most PIPE_BUF bytes, so lines of two writers never
// mix on a pipe.
#pragma once

#include <stdint.h>

#include <string>

#include "common/line_limit.h"

namespace q4log {

// Priorities, as the journal numbers them.
enum Level : int {
  error = 3,    // a failure
  warning = 4,  // the server turns a client away
  notice = 5,   // start and stop
  info = 6,     // a client came or went
};

// Queues one line (no newline) for standard error; never waits.
void write(Level level, const std::string& text);

// Queues lines as they are (each ending in '\n', no stamp or priority), as
// one piece: a block such as the status report. Never waits.
void writeLines(const std::string& lines);

// As write, for lines a client event makes: at most `burst` lines of this
// key at once and then one a second. The lines left out are counted: a
// handful or more (kFoldMax + 1) are reported in a line of their own
// ("<prefix>: N more lines like "label" left out") a second after the last
// one shown, or just before the next one shown; fewer ride on the next line
// shown of the key ("...; 2 more like it left out before"), so that a slow
// trickle above the limit makes no lines of its own. What is still counted
// at the end (flush) is reported whatever its size. `summaryPrefix` is the
// prefix of the count's line ("q4dll"); `label` says which lines were left
// out.
// (The rules are line_limit.h's.)
void limited(Level level, const std::string& key, int burst, const char* summaryPrefix,
             const std::string& label, const std::string& text);

// How long the end of a program (and the release of an engine's server)
// waits for the lines still queued: long enough for a standard error that
// takes lines, short enough that one that takes nothing does not hold the
// stop.
inline constexpr int kEndFlushMs = 150;

// Waits up to `ms` milliseconds for every queued line to be written; true
// when they were. For the end of a program: a standard error that takes
// nothing costs this wait, not the stop.
bool flush(int ms);

// Starts the writer's thread now rather than at the first line. A program
// calls it before it starts anything that may hang: a thread is not made
// while another thread holds the locks of a library load (a start that
// hangs in one), and the stop's line must not wait for that.
void startWriter();

// Names the program in the writer's own lines ("q4dll: 12 lines left out
// ..."); "q4" until set.
void setProgram(const char* name);

// value in decimal. (std::to_string would leave instances of the standard
// library's templates among the exports of the engine library.)
std::string number(long long value);

// The platform side (posix/log.cpp, win/log.cpp).
namespace platform {
// Called first on the writer's thread: no signal is ever taken on it, and a
// write to a pipe whose reader has gone fails instead of raising SIGPIPE.
void writerStarts();
// True when JOURNAL_STREAM names standard error's device and inode.
bool toJournal();
// The local time as "YYYY-MM-DD HH:MM:SS.mmm", into out (24 bytes at least).
void stamp(char* out, size_t size);
// The process's id.
unsigned long processId();
// Writes all of bytes to standard error, waiting as long as that takes;
// false when standard error fails (closed, broken pipe).
bool writeAll(const char* bytes, size_t length);
}  // namespace platform

}  // namespace q4log
