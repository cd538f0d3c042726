// The system's monotonic clock on Windows: the performance counter, as
// steady_clock reads it.
#include <q4/clock.h>

#include <chrono>

int64_t q4clock::systemMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
