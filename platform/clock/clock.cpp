// The server's clock on every side: the installed source, or the system's
// monotonic clock (systemMs, one half per side: posix/clock, win/clock).
#include <q4/clock.h>

#include <atomic>

namespace {

std::atomic<const q4clock::Source*> installed{nullptr};

}  // namespace

namespace q4clock {

int64_t nowMs() {
  if (const Source* s = installed.load(std::memory_order_acquire)) return s->now();
  return systemMs();
}

int64_t realWaitMs(int64_t ms) {
  if (const Source* s = installed.load(std::memory_order_acquire)) return s->realWaitMs(ms);
  return ms;
}

void install(const Source* source) {
  installed.store(source, std::memory_order_release);
}

}  // namespace q4clock
