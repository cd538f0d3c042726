// Loopback helpers for the transport's tests: clients on 127.0.0.1, written
// against our Windows Sockets layer.
#pragma once

#include <winsock.h>

#include <stdint.h>
#include <string.h>

#include <string>

namespace loop {

// Starts Windows Sockets for the test's own sockets and ends it again.
struct Started {
  Started() {
    WSADATA data;
    ok = WSAStartup(0x0101, &data) == 0;
  }
  ~Started() {
    if (ok) WSACleanup();
  }
  bool ok;
};

inline sockaddr_in address(u_short port, const char* host = "127.0.0.1") {
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = inet_addr(host);
  return a;
}

// The local port a socket is bound to, 0 on failure.
inline u_short portOf(SOCKET s) {
  sockaddr_in a;
  int len = sizeof a;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == SOCKET_ERROR) return 0;
  return ntohs(a.sin_port);
}

// A blocking client connected to 127.0.0.1:port, INVALID_SOCKET on failure.
// A receiveBuffer above 0 is set before connecting (a small one keeps what
// the client does not read with the server).
inline SOCKET connectTo(u_short port, int32_t receiveBuffer = 0) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return s;
  if (receiveBuffer > 0) {
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer),
               sizeof receiveBuffer);
  }
  sockaddr_in a = address(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == SOCKET_ERROR) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// A listening socket on 127.0.0.1 port 0.
inline SOCKET listenLocal() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in a = address(0);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == SOCKET_ERROR ||
      listen(s, 16) == SOCKET_ERROR) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

inline bool sendAll(SOCKET s, const std::string& bytes) {
  return send(s, bytes.data(), static_cast<int>(bytes.size()), 0) == static_cast<int>(bytes.size());
}

// Reads exactly n bytes (blocking socket); fewer when the peer ends first.
inline std::string readBytes(SOCKET s, size_t n) {
  std::string out(n, '\0');
  size_t have = 0;
  while (have < n) {
    int got = recv(s, &out[have], static_cast<int>(n - have), 0);
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  out.resize(have);
  return out;
}

// Waits up to ms for s to become readable.
inline bool readable(SOCKET s, long ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval t;
  t.tv_sec = ms / 1000;
  t.tv_usec = (ms % 1000) * 1000;
  return select(0, &set, nullptr, nullptr, &t) == 1;
}

// Closes s with a reset instead of an orderly end.
inline void reset(SOCKET s) {
  linger l;
  l.l_onoff = 1;
  l.l_linger = 0;
  setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  closesocket(s);
}

}  // namespace loop
