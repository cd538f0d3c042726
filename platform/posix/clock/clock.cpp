// The system's monotonic clock on POSIX: CLOCK_MONOTONIC.
#include <q4/clock.h>

#include <time.h>

int64_t q4clock::systemMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}
