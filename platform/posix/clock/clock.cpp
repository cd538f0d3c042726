// The server's clock on POSIX: CLOCK_MONOTONIC, or the source a test
// installed.
#include <q4/clock.h>

#include <time.h>

#include <atomic>

namespace {

std::atomic<const q4clock::Source*> installed{nullptr};

}  // namespace

namespace q4clock {

int64_t nowMs() {
  if (const Source* s = installed.load(std::memory_order_acquire)) return s->now();
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int64_t realWaitMs(int64_t ms) {
  if (const Source* s = installed.load(std::memory_order_acquire)) return s->realWaitMs(ms);
  return ms;
}

void install(const Source* source) {
  installed.store(source, std::memory_order_release);
}

}  // namespace q4clock
