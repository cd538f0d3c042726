// Whole writes and reads on a blocking socket, for clients that send a
// message and wait for all of its answer. (Without a time bound, so that a
// program that needs none, such as q4ping, imports no select.)
#include <limits.h>

#include "loopback/loopback.h"

namespace loopback {

namespace {

// At most what one call of send or recv takes.
int callSize(size_t len) {
  return len > INT_MAX ? INT_MAX : static_cast<int>(len);
}

}  // namespace

bool sendAll(SOCKET s, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    int n = send(s, p, callSize(len), 0);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

int recvSome(SOCKET s, void* data, size_t len, size_t* have) {
  int n = recv(s, static_cast<char*>(data) + *have, callSize(len - *have), 0);
  if (n <= 0) return n == 0 ? 0 : -1;
  *have += static_cast<size_t>(n);
  return 1;
}

int recvAll(SOCKET s, void* data, size_t len, size_t* got) {
  size_t have = 0;
  int result = 1;
  while (have < len && (result = recvSome(s, data, len, &have)) == 1) {
  }
  if (got) *got = have;
  return result;
}

}  // namespace loopback
