// The tests' fast clock (test_clock.h) in a child process: preloaded, its
// definitions of the clock's functions come before those of the Windows
// Sockets layer, so that the engine and the transport of the child read
// it. Built without the sanitizers, which must come first in a process
// they watch; it needs nothing but the system's clock.
#include "tests/support/test_clock.h"

namespace q4clock {

int64_t nowMs() {
  return testclock::fastNowMs();
}

int64_t realWaitMs(int64_t ms) {
  return testclock::fastWaitMs(ms);
}

}  // namespace q4clock
