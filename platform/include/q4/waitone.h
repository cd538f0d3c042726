// A bounded wait on one socket: select on a set that holds only it, with
// the bound in milliseconds. The one place where a wait's milliseconds
// become a timeval (limitOf, also for the transport's select on its kept
// sets); for the product's code and the tests alike, on every platform (it
// needs only Windows Sockets' select).
#pragma once

#include <winsock.h>

namespace q4ws {

// The timeval of a wait of ms milliseconds (ms >= 0).
inline timeval limitOf(long long ms) {
  timeval limit;
  limit.tv_sec = static_cast<long>(ms / 1000);
  limit.tv_usec = static_cast<long>(ms % 1000) * 1000;
  return limit;
}

// Which of select's three sets the socket goes into.
enum class Awaited { readable, writable, error };

// select's result for socket s alone: 1 when it became ready within ms
// milliseconds (ms >= 0; 0 asks without waiting), 0 when the time ran out,
// SOCKET_ERROR when the wait failed.
inline int waitOne(SOCKET s, Awaited awaited, long ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval limit = limitOf(ms);
  return select(0, awaited == Awaited::readable ? &set : nullptr,
                awaited == Awaited::writable ? &set : nullptr,
                awaited == Awaited::error ? &set : nullptr, &limit);
}

}  // namespace q4ws
