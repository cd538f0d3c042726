// The tests' clock: the server's clock (<q4/clock.h>) running kRate times
// as fast as the real one, with every wait kRate times shorter, so that a
// 5 s budget passes in a second while real sockets and real processes
// keep working. Its time is the real monotonic time times kRate: the same
// in every process of a test, so that a test and the server it runs
// measure on one clock.
//
// An in-process test installs it (FastClock, for the life of a fixture); a
// child process gets it through the preloaded library q4fast_clock
// (fast_clock_preload.cpp; POSIX), which replaces the seam's functions
// (fastClockEnvironment gives a child its environment). A test written on q4clock::nowMs and
// sleepFor runs on either clock: the few cases kept on the real one show that the real path holds
// the same budgets.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <q4/clock.h>

namespace testclock {

// How much faster the tests' clock runs. With 5 the stall budget of 5 s is
// 1 s of real time, and a pause of the server (1 s of its clock) is 200 ms:
// longer than the hold-ups of a loaded machine that runs the sanitizers.
constexpr int64_t kRate = 5;

// The real monotonic time in milliseconds.
inline int64_t realNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

inline int64_t fastNowMs() {
  return realNowMs() * kRate;
}

inline int64_t fastWaitMs(int64_t ms) {
  return ms <= 0 ? 0 : (ms + kRate - 1) / kRate;
}

inline constexpr q4clock::Source kFast = {fastNowMs, fastWaitMs};

// The fast clock installed for the life of the object, the real one again
// after it.
class FastClock {
 public:
  FastClock() { q4clock::install(&kFast); }
  ~FastClock() { q4clock::install(nullptr); }
  FastClock(const FastClock&) = delete;
  FastClock& operator=(const FastClock&) = delete;
};

// Sleeps for ms milliseconds of the server's clock.
inline void sleepFor(int64_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(q4clock::realWaitMs(ms)));
}

#ifdef Q4_FAST_CLOCK_PRELOAD
// The environment entries ("NAME=value") that put a child on the fast
// clock, in place of this process's LD_PRELOAD and ASAN_OPTIONS: the
// preloaded library, and (under AddressSanitizer, which must otherwise come
// first in a process it watches) leave for it to come first.
inline std::vector<std::string> fastClockEnvironment() {
  const char* asan = getenv("ASAN_OPTIONS");
  std::string options = asan ? std::string(asan) + ":" : "";
  return {"LD_PRELOAD=" Q4_FAST_CLOCK_PRELOAD,
          "ASAN_OPTIONS=" + options + "verify_asan_link_order=0"};
}

// True for an entry of environ that fastClockEnvironment replaces.
inline bool replacedByFastClock(const char* entry) {
  return strncmp(entry, "LD_PRELOAD=", 11) == 0 || strncmp(entry, "ASAN_OPTIONS=", 13) == 0;
}

// This process's environment for a child, to be made before the fork: the
// entries keep(entry) is true for, on the fast clock when `fast`.
template <typename Keep>
std::vector<std::string> childEnvironment(bool fast, Keep keep) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    if (keep(*e) && !(fast && replacedByFastClock(*e))) environment.push_back(*e);
  }
  if (fast) {
    for (const std::string& e : fastClockEnvironment()) environment.push_back(e);
  }
  return environment;
}
#endif

// Milliseconds of the server's clock since start (a q4clock::nowMs).
inline int64_t since(int64_t start) {
  return q4clock::nowMs() - start;
}

}  // namespace testclock
