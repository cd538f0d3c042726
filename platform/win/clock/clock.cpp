// The server's clock on Windows: the performance counter (steady_clock), or
// the source a test installed.
#include <q4/clock.h>

#include <atomic>
#include <chrono>

namespace {

std::atomic<const q4clock::Source*> installed{nullptr};

}  // namespace

namespace q4clock {

int64_t nowMs() {
  if (const Source* s = installed.load(std::memory_order_acquire)) return s->now();
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t realWaitMs(int64_t ms) {
  if (const Source* s = installed.load(std::memory_order_acquire)) return s->realWaitMs(ms);
  return ms;
}

void install(const Source* source) {
  installed.store(source, std::memory_order_release);
}

}  // namespace q4clock
