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
// With --duties it also carries the three duties that the protocol gives the
// server's transport and that a plain echo does not need: it asks accept for
// the peer's address (a connection's id is made of it), it reads a new
// client's first two bytes by themselves (they tell a Java client, whose
// stream after them belongs to another reader), and it sends the disconnect
// notice (44 bytes; two, 0x55 0x28, to a Java client) to a client whose
// stream has ended before it closes the socket. Its sockets are then
// non-blocking, as the transport's are (the accepted ones inherit the mode
// and TCP_NODELAY from the listening socket, so no call per client sets
// them).
//
//   SELECT_ECHO.EXE [port] [--duties]
//       prints "listening on port N", runs until killed
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <winsock.h>

#include <vector>

#include "transport/wire.h"

namespace {

bool duties = false;

struct Client {
  SOCKET socket = INVALID_SOCKET;
  uint32_t id = 0;       // with --duties: made of the peer's address and port
  int kind = 0;          // 0 unknown, 1 Java, 2 native
  std::vector<char> in;  // bytes received and not yet answered
};

// Sends what in holds that is whole (every byte for Java); false when the
// stream cannot be framed or the peer is gone.
// Sends n bytes from p; on a non-blocking socket (--duties) waits for room
// when the system has none. False when the peer is gone.
bool sendAll(SOCKET s, const char* p, size_t n) {
  for (size_t sent = 0; sent < n;) {
    int k = send(s, p + sent, static_cast<int>(n - sent), 0);
    if (k < 0 && duties && WSAGetLastError() == WSAEWOULDBLOCK) {
      fd_set writable;
      FD_ZERO(&writable);
      FD_SET(s, &writable);
      if (select(0, nullptr, &writable, nullptr, nullptr) <= 0) return false;
      continue;
    }
    if (k <= 0) return false;
    sent += static_cast<size_t>(k);
  }
  return true;
}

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
  if (!sendAll(c->socket, &c->in[at], end - at)) return false;
  c->in.erase(c->in.begin(), c->in.begin() + static_cast<long>(end));
  return true;
}

// With --duties: the first two bytes of a new client, read by themselves.
// False when fewer than two came (the client is dropped, as the transport
// drops it); true with nothing read when none is there yet.
bool readKind(Client* c) {
  char first[2];
  int got = recv(c->socket, first, 2, 0);
  if (got < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return true;
  if (got != 2) return false;
  c->in.assign(first, first + 2);
  return true;
}

// With --duties: the disconnect notice, best effort, as the transport sends
// it to a client whose stream has ended: two bytes to a Java client, the
// 44-byte native notice to any other.
void sendNotice(const Client& c) {
  char notice[NET4HEADER_LEN] = {};
  if (c.kind == 1) {
    notice[0] = static_cast<char>(NET4JAVA_DISCONNECT >> 8);
    notice[1] = static_cast<char>(NET4JAVA_DISCONNECT & 0xFF);
    sendAll(c.socket, notice, 2);
    return;
  }
  q4net::putNotice(notice, c.id);
  sendAll(c.socket, notice, sizeof notice);
}

}  // namespace

int main(int argc, char** argv) {
  const char* port = nullptr;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--duties") == 0) {
      duties = true;
    } else {
      port = argv[i];
    }
  }
  WSADATA data;
  if (WSAStartup(0x0101, &data) != 0) return 1;
  SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port ? atoi(port) : 0));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (listener == INVALID_SOCKET ||
      bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, FD_SETSIZE) != 0) {
    fprintf(stderr, "select_echo: cannot listen (%d)\n", WSAGetLastError());
    return 1;
  }
  if (duties) {
    u_long on = 1;
    BOOL nodelay = TRUE;
    ioctlsocket(listener, FIONBIO, &on);
    setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nodelay),
               sizeof nodelay);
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
        if (duties && c.kind == 0 && c.in.empty()) alive = readKind(&c);
        if (alive) {
          int got = recv(c.socket, chunk.data(), static_cast<int>(chunk.size()), 0);
          bool later = duties && got < 0 && WSAGetLastError() == WSAEWOULDBLOCK;
          alive = got > 0 || later;
          if (got > 0) c.in.insert(c.in.end(), chunk.data(), chunk.data() + got);
          if (alive) alive = answer(&c);
        }
      }
      if (alive) {
        i++;
      } else {
        if (duties) sendNotice(c);
        closesocket(c.socket);
        clients.erase(clients.begin() + static_cast<long>(i));
      }
    }
    if (FD_ISSET(listener, &readable)) {
      sockaddr_in peer;
      int peerLength = sizeof peer;
      SOCKET s = duties ? accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength)
                        : accept(listener, nullptr, nullptr);
      if (s != INVALID_SOCKET) {
        Client c;
        c.socket = s;
        if (duties) {
          c.id = ntohl(peer.sin_addr.s_addr) ^ (static_cast<uint32_t>(ntohs(peer.sin_port)) << 16);
        } else {
          BOOL on = TRUE;
          setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        }
        clients.push_back(c);
      }
    }
  }
}
