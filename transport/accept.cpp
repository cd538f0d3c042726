// Accepting clients: one per call, into the connection the engine named;
// turned away with every place taken, and drained when descriptors run out.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "transport/receive.h"

using namespace q4net;

namespace {

bool anywhereIn(const fd_set& set, SOCKET s) {
  for (u_int i = 0; i < set.fd_count; i++) {
    if (set.fd_array[i] == s) return true;
  }
  return false;
}

// Adds s to a set built in list order. The sets are filled directly: each
// socket is added once, so FD_SET's search for duplicates is not needed.
void addTo(fd_set& set, SOCKET s) {
  if (set.fd_count < FD_SETSIZE) set.fd_array[set.fd_count++] = s;
}

// Reports at most once in kReportGapMs; the status, or 0 when kept quiet.
int32_t reportRarely(Socket4net* net, int64_t* lastAt, int64_t now, int error) {
  if (*lastAt != 0 && now - *lastAt < kReportGapMs) return 0;
  *lastAt = now;
  return engine4error(net->context, NET4ERROR_SOCKET, foldError(error));
}

// A client turned away for want of room: the report's status. The report
// carries the client's address and port as its text ("127.0.0.1:50412"),
// so that the log can say whom. Every refusal is reported: the engine's log
// limits how many it shows and counts the others, so that its counts add
// up.
int32_t reportRefused(Socket4net* net, const sockaddr_in& peer) {
  const char* address = inet_ntoa(peer.sin_addr);
  char who[32];
  snprintf(who, sizeof who, "%s:%u", address ? address : "?",
           static_cast<unsigned>(ntohs(peer.sin_port)));
  return engine4errorDescribe(net->context, NET4ERROR_SOCKET, foldError(WSAECONNREFUSED), who,
                              nullptr, nullptr);
}

// Closes a socket with a reset: no time-wait state is left behind.
void resetClose(SOCKET s) {
  setResetOnClose(s);
  closesocket(s);
}

// accept failed for want of descriptors (error). The waiting client is
// accepted with the spare descriptor and closed at once, so that the
// listening socket does not stay readable; without a spare, accepting rests
// until a connection's socket is closed or a second has passed.
int32_t exhausted(Socket4net* net, int64_t now, int error) {
  if (net->spare != 0) {
    closesocket(net->spare);
    net->spare = 0;
    SOCKET s = accept(net->listenSocket, nullptr, nullptr);
    if (s != INVALID_SOCKET) resetClose(s);
    holdSpare(net);
  }
  if (net->spare == 0) {
    net->receive.acceptPaused = 1;
    net->receive.pausedAt = now;
    net->receive.descriptorFreed = 0;
  }
  return reportRarely(net, &net->receive.exhaustedReportAt, now, error);
}

// accept failed: the result of socket4netConnected. Out of descriptors the
// documented accept reports each failure and leaves the client waiting, so
// the listening socket stays readable and the server spins; ours drains it
// (exhausted) and reports at most once a second. Any other failure is
// reported.
int32_t acceptFailed(Socket4net* net, int64_t now) {
  int error = WSAGetLastError();
  // Nobody waiting (the non-blocking accept of a call that may not wait),
  // until a select sees one.
  if (error == WSAEWOULDBLOCK) {
    net->clientWaiting = 0;
    return 0;
  }
  if (error == WSAEMFILE) return exhausted(net, now, error);
  return reportSocket(net->context);
}

// With every place taken: drops the connections whose clients have closed
// or reset and that have nothing more to read, so that a client that comes
// as another leaves is not turned away. One select over the live
// connections, then a peek at each readable one.
void dropGone(Socket4net* net) {
  fd_set readSet;
  readSet.fd_count = 0;
  forEachListed(net, [&](Connection4net* c, int32_t) {
    if (c->connected) addTo(readSet, c->socket);
  });
  if (readSet.fd_count == 0) return;
  timeval none = {0, 0};
  if (select(0, &readSet, nullptr, nullptr, &none) <= 0) return;
  forEachListed(net, [&](Connection4net* c, int32_t) {
    if (c->connected && anywhereIn(readSet, c->socket)) {
      char byte;
      int got = recv(c->socket, &byte, 1, MSG_PEEK);
      if (got == 0 || (got == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK)) {
        drop(net, c, net->lastServed, got == 0 ? NET4DROP_CLOSED : NET4DROP_RESET);
      }
    }
  });
}

}  // namespace

namespace q4net {

// socket4netConnected.
int32_t acceptWaiting(Socket4net* net) {
  Receive4net& r = net->receive;
  // With nobody connected the documented accept waits a second for a
  // client; ours waits at most waitBound, so that a stop is seen soon.
  long wait = net->owner->clientCount != 0 ? 0 : static_cast<long>(waitBound(net));
  int64_t now = nowMs();
  if (r.acceptPaused) {
    if (!r.descriptorFreed && now - r.pausedAt < kReportGapMs) {
      // Resting: the listening socket stays readable, so the wait that an
      // idle server makes is taken on a set that never answers.
      if (wait) waitError(net->listenSocket, wait);
      return 0;
    }
    r.acceptPaused = 0;
    holdSpare(net);
  }
  // The listening socket is non-blocking: when the call may not wait, the
  // accept itself says whether a client is there (the documented accept
  // asks select first, one call more for each client).
  if (wait != 0) {
    int ready = waitReadable(net->listenSocket, wait);
    if (ready == 0) {
      net->clientWaiting = 0;
      return 0;
    }
    if (ready < 0) return reportSocket(net->context);
  }

  // Each accept needs a connection named by socket4netConnectClient; one
  // object is never accepted into twice. (The documented accept leaves
  // pending set: a second accept without a new connection from the engine
  // reused the object, losing its first client's socket and listing it
  // twice.)
  Connection4net* c = net->pending;
  if (!c) return 0;

  // The documented transport accepts every client and leaves those past the
  // 63rd unserved (they do not fit the socket set) with their descriptors
  // held. Ours accepts such a client and closes it at once, reporting that
  // at most once a second. Connections already dropped do not count: they
  // are no longer served and wait only for the engine to release them.
  // While the client waits for room the receive serves the others first
  // and drops those that have gone as it reads their end; only at the end
  // of the wait are the readable ones asked (dropGone), which costs a peek
  // at each, most of them clients with a request waiting.
  int32_t live = r.liveCount;
  if (live >= static_cast<int32_t>(NET4CONNECTIONS_MAX)) {
    if (r.fullAt == 0) r.fullAt = now;
    if (now - r.fullAt < kRoomWaitMs) return 0;  // the receive leaves it waiting meanwhile
    dropGone(net);
    live = r.liveCount;
  }
  if (live >= static_cast<int32_t>(NET4CONNECTIONS_MAX)) {
    sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    int length = sizeof peer;
    SOCKET s = accept(net->listenSocket, reinterpret_cast<sockaddr*>(&peer), &length);
    if (s == INVALID_SOCKET) return acceptFailed(net, now);
    resetClose(s);
    return reportRefused(net, peer);
  }
  r.fullAt = 0;

  // The documented accept drops the address accept gives and asks
  // getpeername for it afterwards; ours keeps it (Connection4net::peer),
  // for the id and for the engine, which would otherwise ask again. The
  // options the documented accept sets on each socket (non-blocking mode,
  // buffers, TCP_NODELAY) are the listening socket's, which every accepted
  // socket takes (socket4netInitServer): the accept path makes no calls
  // but the accept.
  sockaddr_in peer;
  memset(&peer, 0, sizeof peer);
  int length = sizeof peer;
  SOCKET s = accept(net->listenSocket, reinterpret_cast<sockaddr*>(&peer), &length);
  if (s == INVALID_SOCKET) return acceptFailed(net, now);
  c->socket = s;
  c->peer = peer;
  net->pending = nullptr;
  changeList(net, c, ListChange::accepted);
  connection4netConnected(c, 1);

  // The port and the address as stored (network order), each read as a
  // little-endian number, added modulo 2^32.
  c->id = static_cast<uint32_t>(get16(reinterpret_cast<const unsigned char*>(&peer.sin_port)) +
                                get32(reinterpret_cast<const unsigned char*>(&peer.sin_addr)));
  return 1;
}

}  // namespace q4net

extern "C" {

int32_t socket4netConnected(Socket4net* net) {
  int32_t status = acceptWaiting(net);
  afterCall(net);
  return status;
}

}  // extern "C"
