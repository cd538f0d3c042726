// A plain Windows Sockets 1.1 select server with the framing of the server's
// transport, the anchor of the Windows benchmarks: one select over the
// listening socket and every client, blocking sockets, one accept per
// readable listening socket, one recv per readable client, and each whole
// native message (a 44-byte header whose 16-bit little-endian lengths at
// offsets 12 and 14 add up to the total, at most 8150) sent back in one
// send. A stream that starts with the Java marker 0x54 0xC4 has its bytes
// echoed as they come. A message that cannot fit ends the connection. The
// listening socket holds a socket set of waiting clients, as the
// transport's does (Windows Sockets 1.1 has SOMAXCONN 5).
//
//   SELECT_ECHO.EXE [port]    prints "listening on port N", runs until killed
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <winsock.h>

#include <vector>

#include "transport/wire.h"

namespace {

struct Client {
  SOCKET socket = INVALID_SOCKET;
  int kind = 0;          // 0 unknown, 1 Java, 2 native
  std::vector<char> in;  // bytes received and not yet answered
};

// Sends what in holds that is whole (every byte for Java); false when the
// stream cannot be framed or the peer is gone.
bool answer(Client* c) {
  size_t at = 0;
  if (c->kind == 0 && c->in.size() >= 2) {
    bool java = q4net::getBig16(c->in.data()) == NET4JAVA_MARKER;
    c->kind = java ? 1 : 2;
    if (java) at = 2;
  }
  size_t end = at;
  if (c->kind == 1) {
    end = c->in.size();
  } else {
    while (c->kind == 2 && c->in.size() - end >= NET4HEADER_LEN) {
      const char* header = &c->in[end];
      size_t total = static_cast<size_t>(q4net::get16(header + NET4OFFSET_LEN1)) +
                     q4net::get16(header + NET4OFFSET_LEN2);
      if (total < NET4HEADER_LEN || total > NET4MESSAGE_MAX) return false;
      if (c->in.size() - end < total) break;
      end += total;
    }
  }
  for (size_t sent = at; sent < end;) {
    int n = send(c->socket, &c->in[sent], static_cast<int>(end - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  c->in.erase(c->in.begin(), c->in.begin() + static_cast<long>(end));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  WSADATA data;
  if (WSAStartup(0x0101, &data) != 0) return 1;
  SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(argc > 1 ? atoi(argv[1]) : 0));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (listener == INVALID_SOCKET ||
      bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, FD_SETSIZE) != 0) {
    fprintf(stderr, "select_echo: cannot listen (%d)\n", WSAGetLastError());
    return 1;
  }
  int length = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
  printf("listening on port %u\n", static_cast<unsigned>(ntohs(addr.sin_port)));
  fflush(stdout);

  std::vector<Client> clients;
  std::vector<char> chunk(65536);
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    if (clients.size() < FD_SETSIZE - 1) FD_SET(listener, &readable);
    for (const Client& c : clients) FD_SET(c.socket, &readable);
    if (select(0, &readable, nullptr, nullptr, nullptr) <= 0) continue;
    for (size_t i = 0; i < clients.size();) {
      Client& c = clients[i];
      bool alive = true;
      if (FD_ISSET(c.socket, &readable)) {
        int got = recv(c.socket, chunk.data(), static_cast<int>(chunk.size()), 0);
        alive = got > 0;
        if (alive) {
          c.in.insert(c.in.end(), chunk.data(), chunk.data() + got);
          alive = answer(&c);
        }
      }
      if (alive) {
        i++;
      } else {
        closesocket(c.socket);
        clients.erase(clients.begin() + static_cast<long>(i));
      }
    }
    if (FD_ISSET(listener, &readable)) {
      SOCKET s = accept(listener, nullptr, nullptr);
      if (s != INVALID_SOCKET) {
        BOOL on = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        Client c;
        c.socket = s;
        clients.push_back(c);
      }
    }
  }
}
