// The server's clock: the one source of "what time is it" for every
// deadline, budget and time-out of the transport and the echo engine, and
// of how long a wait measured on it lasts.
//
// The real clock is the system's monotonic one in milliseconds (systemMs;
// posix/clock/clock.cpp: CLOCK_MONOTONIC; win/clock/clock.cpp: the
// performance counter, as steady_clock reads it; clock/clock.cpp chooses
// between it and an installed source on both sides), and a wait of n of
// its milliseconds lasts n real milliseconds. A test may install another
// source: one that runs k times faster and waits k times shorter keeps
// real sockets and real processes working while a 5 s budget passes in a
// fraction of that (tests/support/test_clock.h). Code that waits on a
// socket turns its wait into real time through realWaitMs at the one
// place where it becomes a select time-out, so that a faster clock is not
// left waiting real seconds.
//
// On POSIX the clock lives in the shared Windows Sockets layer, one copy per
// process, so that the engine and the transport it loads read the same
// source; a test replaces it in a child process by preloading a library
// of the tests whose nowMs and realWaitMs come before these (nothing an
// operator sets or can set by mistake: no environment variable of the
// product reads it).
#pragma once

#include <stdint.h>

namespace q4clock {

// Milliseconds of the installed source: a monotonic count with an
// arbitrary origin.
int64_t nowMs();

// The real milliseconds that a wait of ms milliseconds of the installed
// source lasts (ms >= 0; a wait that is not 0 stays at least 1).
int64_t realWaitMs(int64_t ms);

// The system's monotonic clock, whatever source is installed.
int64_t systemMs();

// Another source of time: now() and realWaitMs(ms) as above.
struct Source {
  int64_t (*now)();
  int64_t (*realWaitMs)(int64_t ms);
};

// Installs source (which must outlive its use) for every later reading;
// null puts the real clock back. For tests: install before the threads that
// read the clock start.
void install(const Source* source);

}  // namespace q4clock
