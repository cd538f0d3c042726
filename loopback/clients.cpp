// The tests' loopback clients: a plain connect, and one that gives up after
// a time (a non-blocking connect and a bounded wait for it).
#include "loopback/loopback.h"

#include <q4/waitone.h>

namespace loopback {

SOCKET connectTo(u_short port, const Options& options) {
  return connectAddress(address(port), options);
}

SOCKET connectWithin(u_short port, long ms) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return s;
  u_long on = 1;
  // FIONBIO is an unsigned constant on Windows, the command a long: the
  // API's own types.
  ioctlsocket(s, static_cast<long>(FIONBIO), &on);
  sockaddr_in a = address(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == SOCKET_ERROR) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
      closesocket(s);
      return INVALID_SOCKET;
    }
    int error = 0;
    int length = sizeof error;
    if (q4ws::waitOne(s, q4ws::Awaited::writable, ms) != 1 ||
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0 ||
        error != 0) {
      closesocket(s);
      return INVALID_SOCKET;
    }
  }
  u_long off = 0;
  ioctlsocket(s, static_cast<long>(FIONBIO), &off);
  return s;
}

}  // namespace loopback
