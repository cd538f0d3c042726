// Transport objects: the listening Socket4net and the Connection4net of each
// client, their creation and teardown, and the error reporting that every
// operation shares.
#include <ctype.h>
#include <string.h>

#include <q4/listener.h>
#include <q4/waitone.h>
#include <q4/wsaerrors.h>

#include "transport/internal.h"
#include "transport/report.h"

namespace q4net {

int32_t foldError(int error) {
  return q4wsa::detailOf(error);
}

int32_t net4errorNumber() {
  return foldError(WSAGetLastError());
}

int32_t reportSocket(EngineContext* context) {
  return reportSocketError(context, WSAGetLastError());
}

int32_t reportMemory(EngineContext* context) {
  return engine4error(context, NET4ERROR_MEMORY, NET4DETAIL_MEMORY);
}

namespace {

// Clients waiting to be accepted that the listening socket holds.
constexpr int kListenBacklog = FD_SETSIZE;

// The port of a port text, read as atoi reads a number (leading white space,
// a sign, decimal digits; no digits gives 0) and cut to 16 bits. The value is
// kept modulo 2^16 while it is read, so that any length of digits is safe.
uint16_t portOf(const char* text) {
  if (!text) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (isspace(*p)) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint16_t value = 0;
  while (*p >= '0' && *p <= '9') value = static_cast<uint16_t>(value * 10 + (*p++ - '0'));
  return negative ? static_cast<uint16_t>(0 - value) : value;
}

// What a connection holds besides its socket, released once the socket is
// closed; the owner learns that a descriptor is free again. Without a socket
// the connection is gone: a receive no longer watches it (a select on the
// closed socket would fail on every call and serve nobody), so connected
// becomes 0, where the documented InitUndo leaves it as it was.
void releaseState(Connection4net* c) {
  releaseOutput(c);
  c->inputHave = 0;
  c->ready = 0;
  if (c->owner) {
    changeList(c->owner, c, ListChange::dropped);
    c->owner->receive.descriptorFreed = 1;
  } else {
    connection4netConnected(c, 0);
  }
}

// True when something listens on port (network order) of this host: a
// connect to 127.0.0.1 there is answered within a short wait.
bool listenedOn(u_short port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = port;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  u_long on = 1;
  bool answered = false;
  // FIONBIO is an unsigned constant on Windows, the command a long: the
  // API's own types.
  if (ioctlsocket(s, static_cast<long>(FIONBIO), &on) == 0) {
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
      answered = true;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
      fd_set done, failed;
      FD_ZERO(&done);
      FD_ZERO(&failed);
      FD_SET(s, &done);
      FD_SET(s, &failed);
      timeval limit = {0, 200000};  // 200 ms
      // A refused connect is in the error set on Windows, but may read as
      // writable too elsewhere: connected is what has a peer.
      sockaddr_in peer;
      int length = sizeof peer;
      answered = select(0, nullptr, &done, &failed, &limit) > 0 && FD_ISSET(s, &done) &&
                 !FD_ISSET(s, &failed) &&
                 getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
    }
  }
  closesocket(s);
  return answered;
}

}  // namespace

int waitReadable(SOCKET s, long ms) {
  return q4ws::waitOne(s, q4ws::Awaited::readable, static_cast<long>(q4clock::realWaitMs(ms)));
}

int waitError(SOCKET s, long ms) {
  return q4ws::waitOne(s, q4ws::Awaited::error, static_cast<long>(q4clock::realWaitMs(ms)));
}

int setResetOnClose(SOCKET s) {
  linger reset;
  reset.l_onoff = 1;
  reset.l_linger = 0;
  return setOption(s, SOL_SOCKET, SO_LINGER, reset);
}

void holdSpare(Socket4net* net) {
  if (net->spare != 0) return;
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  net->spare = s == INVALID_SOCKET ? 0 : s;
}

}  // namespace q4net

using namespace q4net;

extern "C" {

Socket4net* socket4netAlloc(EngineServer* owner) {
  EngineContext* context = owner ? owner->context : nullptr;
  WSADATA data;
  int started = WSAStartup(0x0101, &data);
  if (started != 0) {
    reportSocketError(context, started);
    return nullptr;
  }
  Socket4net* net = static_cast<Socket4net*>(engine4alloc(context, sizeof(Socket4net)));
  if (!net) {
    engine4error(context, NET4ERROR_SOCKET_MEMORY, NET4DETAIL_MEMORY);
    return nullptr;
  }
  net->context = context;
  net->owner = owner;
  net->lastServed = 0;
  net->clientWaiting = 1;
  return net;
}

int32_t socket4netInitServer(Socket4net* net, void*, const char* port) {
  net->listenSocket = socket(AF_INET, SOCK_STREAM, 0);
  if (net->listenSocket == INVALID_SOCKET) return reportSocket(net->context);

  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(portOf(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);

  // The documented option is SO_REUSEADDR. On Windows that lets a second
  // socket bind the port while we listen on it and take our clients (and
  // under Wine a second server's bind then reads as "access denied" instead
  // of "address in use"): the platform's option keeps the port ours alone
  // (SO_EXCLUSIVEADDRUSE there, SO_REUSEADDR on POSIX).
  if (setOption(net->listenSocket, SOL_SOCKET, q4wsa::kListenerAddressOption, int32_t{1}) ==
      SOCKET_ERROR) {
    return reportSocket(net->context);
  }
  // What every accepted socket needs, set once here: an accepted socket
  // takes the listening socket's mode and options (the documented accept
  // sets them on each client's socket, four calls a client). Non-blocking,
  // so that an accept that may not wait needs no select first; buffers of
  // kSocketBuffer, set before listen so that the window they allow is
  // offered from the first segment; TCP_NODELAY with the value 1, where
  // the documented value is 512: the option is a BOOL, and Wine's Windows
  // Sockets reads only its first byte, which for 512 is 0, so that Nagle's
  // algorithm stayed on there.
  u_long on = 1;
  if (ioctlsocket(net->listenSocket, static_cast<long>(FIONBIO), &on) == SOCKET_ERROR ||
      setOption(net->listenSocket, SOL_SOCKET, SO_SNDBUF, kSocketBuffer) == SOCKET_ERROR ||
      setOption(net->listenSocket, SOL_SOCKET, SO_RCVBUF, kSocketBuffer) == SOCKET_ERROR ||
      setOption(net->listenSocket, IPPROTO_TCP, TCP_NODELAY, int32_t{1}) == SOCKET_ERROR) {
    return reportSocket(net->context);
  }
  if (bind(net->listenSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
      SOCKET_ERROR) {
    // A port that another socket holds with SO_EXCLUSIVEADDRUSE (a second
    // server of ours on Windows) refuses the bind with WSAEACCES, which
    // reads as a port this user may not use. When something answers on
    // the port, it is in use, and is reported so.
    int error = WSAGetLastError();
    if (error == WSAEACCES && address.sin_port != 0 && listenedOn(address.sin_port)) {
      error = WSAEADDRINUSE;
    }
    return reportSocketError(net->context, error);
  }
  // The documented backlog is 4. Clients that connect faster than the one
  // server thread accepts them (a burst of connects that close at once, and
  // under Wine, where each call costs more, at a few hundred a second)
  // overflowed it, and TCP made each client past it retry its connect a
  // second later: 100 such clients took 20 s. Ours holds a whole socket set.
  if (listen(net->listenSocket, kListenBacklog) == SOCKET_ERROR) {
    return reportSocket(net->context);
  }
  // One descriptor held in reserve, which the documented start does not
  // take: when accept fails for want of descriptors, closing it makes room
  // to accept the waiting client and close it at once, so that the
  // listening socket does not stay readable for ever (socket4netConnected).
  // Without it the transport still works.
  holdSpare(net);
  return 0;
}

int32_t socket4netInitUndo(Socket4net* net) {
  bool failed = closesocket(net->listenSocket) == SOCKET_ERROR;
  int error = failed ? WSAGetLastError() : 0;
  if (net->spare != 0) {
    closesocket(net->spare);
    net->spare = 0;
  }
  if (failed) return reportSocketError(net->context, error);
  return 0;
}

int32_t socket4netFree(Socket4net* net) {
  if (!net) return 0;
  if (WSACleanup() == SOCKET_ERROR) return reportSocket(net->context);
  engine4free(net);
  return 0;
}

Connection4net* connection4netAlloc(Socket4net* net, int32_t version) {
  if (version == NET4VERSION) {
    Connection4net* connection =
        static_cast<Connection4net*>(engine4alloc(net->context, sizeof(Connection4net)));
    if (!connection) reportMemory(net->context);
    return connection;
  }
  // Both versions as 10-character texts, each ended after its tenth character.
  char asked[12];
  char own[12];
  c4ltoa45(version, asked, 10);
  asked[10] = '\0';
  c4ltoa45(NET4VERSION, own, 10);
  own[10] = '\0';
  engine4errorDescribe(net->context, NET4ERROR_VERSION, NET4DETAIL_VERSION, asked, own, nullptr);
  return nullptr;
}

int32_t connection4netInit(Connection4net* connection, Socket4net* net) {
  connection->owner = net;
  connection->context = net->context;
  return 0;
}

int32_t connection4netInitUndo(Connection4net* connection) {
  CheckAfter check{connection->owner};
  if (connection->socket == 0) {
    releaseOutput(connection);
    stateChanged(connection);
    return 0;
  }
  if (endedInOrder(connection)) {
    // A client that ended its input and was owed nothing more: an orderly
    // close, so that what the system still holds for it (its last replies,
    // the notice) arrives; the client closed first, so no time-wait state
    // stays here. (The documented InitUndo resets every connection.)
    if (connection->output) handOverOutput(connection, nowMs());
  } else if (setResetOnClose(connection->socket) == SOCKET_ERROR) {
    return reportSocket(connection->context);
  }
  closesocket(connection->socket);
  connection->socket = 0;
  releaseState(connection);
  return 0;
}

int32_t connection4netFree(Connection4net* connection) {
  if (!connection) return 0;
  int32_t status = connection4netInitUndo(connection);
  // The documented free releases the object whatever InitUndo returned, and
  // so lost the socket of a connection whose linger setting failed: a
  // descriptor nobody could close again. Ours closes it (without the reset)
  // before the object goes; the status is still InitUndo's.
  if (connection->socket != 0) {
    closesocket(connection->socket);
    connection->socket = 0;
    releaseState(connection);
  }
  // The engine frees a connection after disconnecting it, but a disconnect
  // that found no buffer for its notice leaves it listed, and the pending
  // connection is named in the transport: neither may point at freed memory.
  Socket4net* owner = connection->owner;
  if (owner) {
    changeList(owner, connection, ListChange::removed);
    if (owner->pending == connection) owner->pending = nullptr;
  }
  engine4free(connection);
  afterCall(owner);
  return status;
}

}  // extern "C"
