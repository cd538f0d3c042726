// The tests' loopback clients: a plain connect, and one that gives up after
// a time (a non-blocking connect and a bounded wait for it).
#include "loopback/loopback.h"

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
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(s, &writable);
    timeval limit = {ms / 1000, (ms % 1000) * 1000};
    int error = 0;
    int length = sizeof error;
    if (select(0, nullptr, &writable, nullptr, &limit) != 1 ||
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
