// Whole reads on a blocking socket within a time, for the tests' clients,
// which must never wait for ever on a server that went wrong.
#include <chrono>

#include "loopback/loopback.h"

namespace loopback {

int recvAllWithin(SOCKET s, void* data, size_t len, long ms, size_t* got) {
  using namespace std::chrono;
  const steady_clock::time_point end = steady_clock::now() + milliseconds(ms);
  size_t have = 0;
  int result = 1;
  while (have < len) {
    long long left = duration_cast<microseconds>(end - steady_clock::now()).count();
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval limit = {static_cast<long>(left / 1000000), static_cast<long>(left % 1000000)};
    if (left <= 0 || select(0, &readable, nullptr, nullptr, &limit) != 1) {
      result = -1;
      break;
    }
    result = recvSome(s, data, len, &have);
    if (result != 1) break;
  }
  if (got) *got = have;
  return result;
}

}  // namespace loopback
