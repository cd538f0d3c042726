// A client of any address, with the options a caller asks for. (Kept apart
// from the loopback address, so that q4ping, which connects to any host,
// imports no call that only the loopback address needs.)
#include "loopback/loopback.h"

namespace loopback {

sockaddr_in address(u_short port, const char* host) {
  return addressOf(inet_addr(host), port);
}

SOCKET connectAddress(const sockaddr_in& to, const Options& options, Failure* failure) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    if (failure) *failure = {"socket", WSAGetLastError()};
    return s;
  }
  if (options.receiveBuffer > 0) {
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&options.receiveBuffer),
               sizeof options.receiveBuffer);
  }
  if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == SOCKET_ERROR) {
    // The error is taken before the close, which may set another.
    if (failure) *failure = {"connect", WSAGetLastError()};
    closesocket(s);
    return INVALID_SOCKET;
  }
  if (options.noDelay) {
    int32_t on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  }
  return s;
}

}  // namespace loopback
