// Clients of and listeners on 127.0.0.1 for the tools and the tests: the one
// place that fills a loopback address, connects a client, wakes a server,
// listens on a port the system picks, sends and reads whole messages, and
// fills the bytes the clients' messages carry. Written on Windows Sockets
// 1.1 calls only, so that it builds for both sides (our POSIX layer, or the
// system's Windows Sockets); one object file per kind of use, so that a
// program imports only the calls it makes.
// The caller starts Windows Sockets first (Started, or its own WSAStartup).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <winsock.h>

namespace loopback {

// Starts Windows Sockets (version 1.1) for the caller's own sockets and ends
// it again; ok tells whether the start succeeded.
struct Started {
  Started();
  ~Started();
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  bool ok;
};

// What a connect sets on the client's socket besides connecting it.
struct Options {
  bool noDelay = false;       // TCP_NODELAY on once connected (its result ignored)
  int32_t receiveBuffer = 0;  // above 0: SO_RCVBUF set before connecting, so that a small
                              // one keeps what the client does not read with the server
};

// Why a connect failed: the call and the Windows Sockets error it left.
struct Failure {
  const char* call = nullptr;  // "socket" or "connect"
  int error = 0;               // WSAGetLastError right after that call
};

// The IPv4 address `ip` (network byte order) at port (host byte order).
inline sockaddr_in addressOf(u_long ip, u_short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = ip;
  return a;
}
// 127.0.0.1 at port (host byte order).
sockaddr_in address(u_short port);
// The address host (dotted IPv4 text) at port (host byte order).
sockaddr_in address(u_short port, const char* host);

// A blocking client connected to `to`, INVALID_SOCKET on failure (then
// *failure, when given, says why; a socket made before the failure is
// closed).
SOCKET connectAddress(const sockaddr_in& to, const Options& options = {},
                      Failure* failure = nullptr);

// A blocking client connected to 127.0.0.1:port, INVALID_SOCKET on failure.
SOCKET connectTo(u_short port, const Options& options = {});

// A client connected to 127.0.0.1:port within ms, left in blocking mode;
// INVALID_SOCKET when the connection failed or did not come in time (a
// server that accepts nobody leaves its queue full and a plain connect
// waiting for minutes).
SOCKET connectWithin(u_short port, long ms);

// Connects to 127.0.0.1:port and closes the connection at once, whatever
// came of the connect: a server waiting in select on its listening socket
// wakes up and sees, for one, that it was asked to stop.
void wake(u_short port);

// A listening socket on 127.0.0.1 at a port the system picks (portOf reads
// it back), INVALID_SOCKET on failure.
SOCKET listenLocal(int backlog = 16);

// The local port (host byte order) s is bound to, 0 on failure.
u_short portOf(SOCKET s);

// Sends the len bytes at data on the blocking socket s, in as many sends as
// it takes: true when all went, false when a send failed.
bool sendAll(SOCKET s, const void* data, size_t len);

// One recv of what is still missing of the len bytes at data, of which
// *have came already (below len): 1 when it read some (added to *have), 0
// when the peer ended the stream, -1 when it failed.
int recvSome(SOCKET s, void* data, size_t len, size_t* have);

// Reads exactly len bytes into data from the blocking socket s: 1 when they
// all came, 0 when the peer ended the stream first, -1 when a recv failed.
// *got, when given, is the count read either way.
int recvAll(SOCKET s, void* data, size_t len, size_t* got = nullptr);

// recvAll within ms milliseconds for all the reads together, waiting for
// each in select: -1 also when the time ran out first or select failed.
int recvAllWithin(SOCKET s, void* data, size_t len, long ms, size_t* got = nullptr);

// Fills count bytes with the xorshift sequence that starts from state (not
// 0): bytes of its own for each message a client sends, so that an echo
// that mixes up or damages messages shows.
void fillPattern(char* bytes, size_t count, uint32_t state);

}  // namespace loopback
