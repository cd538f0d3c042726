// Waking a server that waits in select on its listening socket.
#include "loopback/loopback.h"

namespace loopback {

void wake(u_short port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return;
  sockaddr_in to = address(port);
  // What came of the connect does not matter: the attempt is what wakes the
  // server.
  (void)connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  closesocket(s);
}

}  // namespace loopback
