// Listening on 127.0.0.1 at a port the system picks, and reading it back;
// starting Windows Sockets for the caller's own sockets.
#include "loopback/loopback.h"

namespace loopback {

Started::Started() {
  WSADATA data;
  ok = WSAStartup(0x0101, &data) == 0;
}

Started::~Started() {
  if (ok) WSACleanup();
}

SOCKET listenLocal(int backlog) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in a = address(0);
  if (bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == SOCKET_ERROR ||
      listen(s, backlog) == SOCKET_ERROR) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

u_short portOf(SOCKET s) {
  sockaddr_in a;
  int len = sizeof a;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == SOCKET_ERROR) return 0;
  return ntohs(a.sin_port);
}

}  // namespace loopback
