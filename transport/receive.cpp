// Accepting clients and receiving their messages.
//
// One select covers the listening socket and every live connection; ready
// connections are served in turn, starting after the one served last, so
// that one busy client cannot starve the others. The first two bytes of a
// client tell a Java client (the marker) from a native one; native messages
// are read whole into an engine message buffer, Java traffic goes to the
// engine's handler.
#include <string.h>

#include "internal.h"

using namespace q4net;

namespace {

// Empty polls a receive call allows in the middle of a message, and how long
// each one waits for the socket to become readable.
constexpr int kPollBudget = 5000;
constexpr long kPollWaitMicros = 1000;

constexpr long kReceiveWaitSeconds = 10;

// Send and receive buffer of each accepted socket. It holds several whole
// messages: with buffers of a few hundred bytes a message of 8 KiB needs
// many round trips of the TCP window (4 messages a second on Windows
// Sockets), and under load the clients are dropped by the send time-out.
constexpr int32_t kSocketBuffer = 64 * 1024;

// How serving one connection ended.
enum class Served {
  message,  // a whole native message is in the buffer
  ended,    // the call returns null (buffer already given back)
  goOn,     // a Java client was served; the walk goes on
};

struct ReceiveCall {
  Socket4net* net;
  EngineMessage* buffer;
  int readyCount;     // ready connections that select reported
  int emptyPolls;     // empty polls so far in this call, across both parts
  bool servedBefore;  // the wrap-around's connection was served in the first pass
};

void giveBack(ReceiveCall& call) {
  engine4messageFree(call.net->context, call.buffer);
  call.buffer = nullptr;
}

Served drop(ReceiveCall& call, Connection4net* c, int32_t position) {
  call.net->lastServed = position;
  giveBack(call);
  connection4netConnected(c, 0);
  return Served::ended;
}

enum class Part { complete, dropped, askFailed };

// Reads until the part holds `need` bytes, `have` of which are in hand. Takes
// at most what is missing, so the next message stays in the socket. While
// nothing is waiting, each empty poll waits about a millisecond for the
// socket to become readable; past the budget the client counts as gone.
Part readPart(ReceiveCall& call, Connection4net* c, char* part, uint32_t need, uint32_t have) {
  while (have < need) {
    u_long waiting = 0;
    if (ioctlsocket(c->socket, FIONREAD, &waiting) == SOCKET_ERROR) return Part::askFailed;
    uint32_t missing = need - have;
    uint32_t take = waiting < missing ? static_cast<uint32_t>(waiting) : missing;
    if (take == 0) {
      if (++call.emptyPolls > kPollBudget) return Part::dropped;
      if (waitSocket(c->socket, true, false, false, 0, kPollWaitMicros) == 1) {
        // Readable: data has come, or the peer has closed or failed, which a
        // read of one byte (no more than is missing) tells.
        if (ioctlsocket(c->socket, FIONREAD, &waiting) == SOCKET_ERROR) return Part::askFailed;
        if (waiting == 0) {
          int got = recv(c->socket, part + have, 1, 0);
          if (got == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) continue;
          if (got <= 0) return Part::dropped;
          have += static_cast<uint32_t>(got);
        }
      }
      continue;
    }
    int got = recv(c->socket, part + have, static_cast<int>(take), 0);
    if (got <= 0) return Part::dropped;
    have += static_cast<uint32_t>(got);
  }
  return Part::complete;
}

Served serve(ReceiveCall& call, Connection4net* c, int32_t position, bool firstPass) {
  Socket4net* net = call.net;
  bool firstWordRead = false;
  char first[2];
  if (c->protocol == protocolUnknown) {
    if (recv(c->socket, first, 2, 0) < 2) return drop(call, c, position);
    unsigned marker =
        (static_cast<unsigned char>(first[0]) << 8) | static_cast<unsigned char>(first[1]);
    c->protocol = marker == NET4JAVA_MARKER ? protocolJava : protocolNative;
    firstWordRead = true;
  }

  if (c->protocol == protocolJava) {
    int32_t result =
        java4processMessage(net->context, c->socket, c->id, static_cast<uint16_t>(firstWordRead));
    net->lastServed = position;
    // In the wrap-around a client served once already in this call may well
    // have nothing left, so its result is not looked at; one met there for
    // the first time is dropped when the handler says it has gone, or a
    // closed Java client at the head of the list would never be dropped.
    if ((firstPass || !call.servedBefore) && result < 0) return drop(call, c, position);
    if (firstPass && call.readyCount > 1) return Served::goOn;
    giveBack(call);
    return Served::ended;
  }

  char* data = call.buffer->data;
  uint32_t have = 0;
  if (firstWordRead) {
    data[0] = first[0];
    data[1] = first[1];
    have = 2;
  }
  Part header = readPart(call, c, data, NET4HEADER_LEN, have);
  if (header == Part::dropped) return drop(call, c, position);
  if (header == Part::askFailed) {
    net->lastServed = position;
    giveBack(call);
    return Served::ended;
  }
  // The whole message must fit the buffer, header included.
  uint32_t total =
      static_cast<uint32_t>(get16(data + NET4OFFSET_LEN1)) + get16(data + NET4OFFSET_LEN2);
  if (total < NET4HEADER_LEN || total > NET4MESSAGE_MAX) return drop(call, c, position);
  if (total > NET4HEADER_LEN) {
    Part body = readPart(call, c, data + NET4HEADER_LEN, total - NET4HEADER_LEN, 0);
    if (body == Part::dropped) return drop(call, c, position);
    if (body == Part::askFailed) {
      net->lastServed = position;
      giveBack(call);
      return Served::ended;
    }
  }
  net->lastServed = position;
  return Served::message;
}

}  // namespace

extern "C" {

int32_t socket4netConnected(Socket4net* net) {
  long wait = net->owner->clientCount != 0 ? 0 : 1;
  int ready = waitSocket(net->listenSocket, true, false, false, wait);
  if (ready == 0) return 0;
  if (ready < 0) return reportSocket(net->context);

  // Each accept needs a connection named by socket4netConnectClient; one
  // object is never accepted into twice.
  Connection4net* c = net->pending;
  if (!c) return 0;
  SOCKET s = accept(net->listenSocket, nullptr, nullptr);
  if (s == INVALID_SOCKET) return reportSocket(net->context);
  c->socket = s;
  net->pending = nullptr;
  engine4listAddAfter(&net->connections, net->connections.last, c);

  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) == SOCKET_ERROR) return reportSocket(net->context);
  int32_t size = kSocketBuffer;
  if (setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size) ==
      SOCKET_ERROR) {
    return reportSocket(net->context);
  }
  if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size) ==
      SOCKET_ERROR) {
    return reportSocket(net->context);
  }
  int32_t noDelay = 512;
  if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                 sizeof noDelay) == SOCKET_ERROR) {
    return reportSocket(net->context);
  }
  connection4netConnected(c, 1);

  sockaddr_in peer;
  int length = sizeof peer;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) == SOCKET_ERROR) {
    return reportSocket(net->context);
  }
  // The port and the address as stored (network order), each read as a
  // little-endian number, added modulo 2^32.
  const unsigned char* port = reinterpret_cast<const unsigned char*>(&peer.sin_port);
  const unsigned char* addr = reinterpret_cast<const unsigned char*>(&peer.sin_addr);
  uint32_t portValue = port[0] | (port[1] << 8);
  uint32_t addrValue =
      addr[0] | (addr[1] << 8) | (addr[2] << 16) | (static_cast<uint32_t>(addr[3]) << 24);
  c->id = portValue + addrValue;
  return 1;
}

EngineMessage* socket4netReceive(Socket4net* net) {
  if (net->owner->clientCount == 0) return nullptr;

  // The read set holds the listening socket first, then each live connection
  // in list order; the error set the same connections. Sockets past the 64th
  // are left out and wait for a later call. A dropped connection is no longer
  // watched: it has nothing more for the engine, which disconnects it.
  fd_set readSet;
  fd_set errorSet;
  FD_ZERO(&readSet);
  FD_ZERO(&errorSet);
  FD_SET(net->listenSocket, &readSet);
  Connection4net* first = nullptr;
  if (net->connections.last) first = reinterpret_cast<Connection4net*>(net->connections.last->next);
  if (first) {
    Connection4net* c = first;
    do {
      if (c->connected) {
        FD_SET(c->socket, &readSet);
        FD_SET(c->socket, &errorSet);
      }
      c = reinterpret_cast<Connection4net*>(c->link.next);
    } while (c != first);
  }

  ReceiveCall call{net, engine4messageAlloc(net->context, ENGINE4MESSAGE_SIZE), 0, 0, false};
  if (!call.buffer) {
    reportMemory(net->context);
    return nullptr;
  }

  timeval limit;
  limit.tv_sec = kReceiveWaitSeconds;
  limit.tv_usec = 0;
  int ready = select(0, &readSet, nullptr, errorSet.fd_count ? &errorSet : nullptr, &limit);
  if (ready == 0) {
    giveBack(call);
    return nullptr;
  }
  if (ready < 0) {
    giveBack(call);
    reportSocket(net->context);
    return nullptr;
  }
  if (FD_ISSET(net->listenSocket, &readSet)) {
    giveBack(call);
    return nullptr;
  }

  // A connection in the error set (urgent data, for one) is dropped, so that
  // it cannot keep every later call returning at once; the others are served.
  int readyConnections = 0;
  if (first) {
    Connection4net* c = first;
    do {
      if (c->connected && FD_ISSET(c->socket, &errorSet)) connection4netConnected(c, 0);
      if (c->connected && FD_ISSET(c->socket, &readSet)) readyConnections++;
      c = reinterpret_cast<Connection4net*>(c->link.next);
    } while (c != first);
  }
  call.readyCount = readyConnections;

  // First pass: serve the next readable connection after lastServed; remember
  // the first readable one for the wrap-around.
  Connection4net* firstReadable = nullptr;
  int32_t firstReadablePosition = 0;
  int32_t listed = 0;
  if (first) {
    Connection4net* c = first;
    do {
      listed++;
      Connection4net* next = reinterpret_cast<Connection4net*>(c->link.next);
      if (c->connected && FD_ISSET(c->socket, &readSet)) {
        if (!firstReadable) {
          firstReadable = c;
          firstReadablePosition = listed;
        }
        if (listed > net->lastServed) {
          if (c == firstReadable) call.servedBefore = true;
          Served outcome = serve(call, c, listed, true);
          if (outcome == Served::message) return call.buffer;
          if (outcome == Served::ended) return nullptr;
        }
      }
      c = next;
    } while (c != first);
  }

  // Wrap-around: with every client listed, start again at the first readable.
  if (listed >= net->owner->clientCount && firstReadable && firstReadable->connected) {
    if (serve(call, firstReadable, firstReadablePosition, false) == Served::message) {
      return call.buffer;
    }
    return nullptr;
  }
  giveBack(call);
  return nullptr;
}

}  // extern "C"
