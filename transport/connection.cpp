// Operations on one accepted connection: replies, disconnect notices, the
// liveness probe, the peer's address and id, and the small exports that
// name the pending connection or do nothing.
#include <string.h>

#include "transport/internal.h"
#include "transport/report.h"

using namespace q4net;

namespace {

// A disconnect notice does not wait for room (the documented wait is up to
// one second, and a select before the send even without a wait): the
// socket is non-blocking, so that a client that does not read cannot hold
// the server thread; the notice goes out when the socket takes it, and is
// otherwise lost like any best-effort notice. The send alone says so, a
// select first would be one call more for every client.

// What a send buffer grown to take a connection's queue (handOverOutput)
// holds besides it: the bytes the system holds already.
constexpr uint32_t kHandOverSlack = 128 * 1024;

// Appends bytes to c's queue; false when the queue would pass its bound or
// no memory is left for it (the caller drops the connection).
bool enqueue(Connection4net* c, const char* bytes, uint32_t length, int64_t now) {
  if (!c->output) {
    c->output = static_cast<char*>(engine4alloc(c->context, NET4OUTPUT_MAX));
    if (!c->output) return false;
    c->outputStart = c->outputEnd = 0;
    c->outputAt = now;
  }
  uint32_t queued = c->outputEnd - c->outputStart;
  if (length > NET4OUTPUT_MAX - queued) return false;
  if (length > NET4OUTPUT_MAX - c->outputEnd) {
    memmove(c->output, c->output + c->outputStart, queued);
    c->outputStart = 0;
    c->outputEnd = queued;
  }
  memcpy(c->output + c->outputEnd, bytes, length);
  c->outputEnd += length;
  return true;
}

// Sends the disconnect notice to c (bytes, n): best effort, without waiting.
// Nothing is queued on c (the notice is sent only then), so what the socket
// takes now needs no queue. A client that ended its input in order gets the
// rest behind it through the queue and handOverOutput, so that the notice
// arrives whole; to any other the rest is lost, as the notice is when the
// socket takes none of it.
void sendNotice(Connection4net* c, const char* bytes, uint32_t n, bool inOrder, int64_t now) {
  int sent = send(c->socket, bytes, static_cast<int>(n), 0);
  if (!inOrder) return;
  if (sent == SOCKET_ERROR) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
      breakOutput(c, NET4DROP_RESET);
      return;
    }
    sent = 0;
  }
  uint32_t taken = static_cast<uint32_t>(sent);
  if (taken < n && enqueue(c, bytes + taken, n - taken, now)) handOverOutput(c, now);
}

}  // namespace

namespace q4net {

bool listed(Connection4net* connection) {
  return connection->owner && q4::listHolds(connection->owner->connections, connection);
}

void releaseOutput(Connection4net* c) {
  if (c->output) engine4free(c->output);
  c->output = nullptr;
  c->outputStart = c->outputEnd = 0;
  c->heldBack = 0;
}

void breakOutput(Connection4net* c, uint8_t reason) {
  noteDrop(c, reason);
  releaseOutput(c);
  c->outputBroken = 1;
  if (c->owner) {
    changeList(c->owner, c, ListChange::dropped);
  } else {
    connection4netConnected(c, 0);
  }
}

bool flushOutput(Connection4net* c, int64_t now) {
  while (c->output && c->outputStart < c->outputEnd) {
    int n = send(c->socket, c->output + c->outputStart,
                 static_cast<int>(c->outputEnd - c->outputStart), 0);
    if (n == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEWOULDBLOCK) break;
      breakOutput(c, NET4DROP_RESET);
      return false;
    }
    if (n == 0) break;
    c->outputStart += static_cast<uint32_t>(n);
    c->outputAt = now;
    if (c->heldBack && queuedOf(c) < NET4OUTPUT_LOW) {
      // Read again. The input in hand waited for us, not for the client:
      // its stall time starts afresh.
      c->heldBack = 0;
      c->inputAt = now;
    }
  }
  // Drained: the queue's memory goes back until it is needed again.
  if (c->output && c->outputStart == c->outputEnd) releaseOutput(c);
  stateChanged(c);
  return true;
}

bool handOverOutput(Connection4net* c, int64_t now) {
  if (!flushOutput(c, now)) return false;
  if (!c->output) return true;
  // The system may hold less than asked for; what it does not take stays.
  int32_t room = static_cast<int32_t>(queuedOf(c) + kHandOverSlack);
  setOption(c->socket, SOL_SOCKET, SO_SNDBUF, room);
  return flushOutput(c, now) && !c->output;
}

}  // namespace q4net

extern "C" {

int32_t connection4netSend(Connection4net* connection, EngineMessage* message) {
  CheckAfter check{connection->owner};
  const char* data = message->data;
  uint32_t length =
      static_cast<uint32_t>(get16(data + NET4OFFSET_LEN1)) + get16(data + NET4OFFSET_LEN2);
  if (length < NET4HEADER_LEN) length = NET4HEADER_LEN;
  // The engine's message buffer holds NET4MESSAGE_MAX bytes: lengths that
  // add up to more would be sent from memory past its end (the documented
  // send sends them all the same). Such a message is refused, and reported
  // as a send failure of the message's size (WSAEMSGSIZE); nothing is sent
  // and the connection stays as it was.
  if (length > NET4MESSAGE_MAX) {
    return reportSocketError(connection->context, WSAEMSGSIZE);
  }
  // A connection dropped with a reply half sent gets nothing more: the next
  // bytes would be read as the rest of the broken reply.
  if (connection->outputBroken) return 0;

  // The documented send waits up to 5 seconds for room and then sends in
  // blocking mode. Ours never waits: what the socket does not take now is
  // queued on the connection (bounded by NET4OUTPUT_MAX) and sent by later
  // receive calls as the socket drains. A queue past NET4OUTPUT_HIGH holds
  // the client's input back (the receive stops reading it), so that a client
  // that reads its replies is slowed down, never dropped, as the blocking
  // send slowed it; a queue that makes no progress for 5 seconds, or that
  // overflows all the same, drops the connection (connected 0, no report),
  // as the time-out did.
  uint32_t sent = 0;
  if (!connection->output) {
    int n = send(connection->socket, data, static_cast<int>(length), 0);
    if (n == SOCKET_ERROR) {
      if (WSAGetLastError() != WSAEWOULDBLOCK) return reportSocket(connection->context);
    } else {
      sent = static_cast<uint32_t>(n);
    }
    if (sent >= length) return 0;
  }
  // Only a queue needs the time (its stall deadline): a reply the socket
  // took whole reads no clock.
  int64_t now = nowMs();
  if (!enqueue(connection, data + sent, length - sent, now)) {
    breakOutput(connection, NET4DROP_OUTPUT);
    return 0;
  }
  if (sent > 0) connection->outputAt = now;
  if (queuedOf(connection) > NET4OUTPUT_HIGH) connection->heldBack = 1;
  stateChanged(connection);
  return 0;
}

int32_t connection4netDisconnect(Connection4net* connection) {
  // Output still queued goes first, as far as the socket takes it now (for a
  // client that ended its input in order, all of it: its socket closes in
  // order, and the system sends what it holds); a notice behind bytes that
  // cannot leave would never arrive whole, so it is not sent then, nor to a
  // connection whose socket is closed already or whose reply broke off (the
  // documented disconnect sends it unless its wait for room fails).
  bool inOrder = connection->socket != 0 && endedInOrder(connection);
  int64_t now = nowMs();
  if (connection->output && connection->socket != 0) {
    if (inOrder) {
      handOverOutput(connection, now);
    } else {
      flushOutput(connection, now);
    }
  }
  bool clear = connection->socket != 0 && !connection->output && !connection->outputBroken;
  if (connection->protocol == protocolJava) {
    char notice[2];
    putBig16(notice, NET4JAVA_DISCONNECT);
    if (clear) sendNotice(connection, notice, sizeof notice, inOrder, now);
  } else {
    EngineMessage* message = engine4messageAlloc(connection->context, ENGINE4MESSAGE_SIZE);
    if (!message) {
      reportMemory(connection->context);
      afterCall(connection->owner);
      return 0;
    }
    char* data = message->data;
    putNotice(data, connection->id);
    if (clear) sendNotice(connection, data, get16(data + NET4OFFSET_LEN1), inOrder, now);
    engine4messageFree(connection->context, message);
  }
  // (The documented disconnect calls engine4listRemove in any case, and what
  // that does with a member not in the list is the engine's affair.)
  if (connection->owner) changeList(connection->owner, connection, ListChange::removed);
  afterCall(connection->owner);
  return 0;
}

int32_t connection4netDisconnected(Connection4net* connection) {
  CheckAfter check{connection->owner};
  if (!connection->connected) return 1;
  int failed = waitError(connection->socket, 0);
  if (failed == 1 || failed == SOCKET_ERROR) return 1;
  if (waitReadable(connection->socket, 0) != 1) return 0;
  char scratch[NET4HEADER_LEN];
  if (recv(connection->socket, scratch, sizeof scratch, MSG_PEEK) == SOCKET_ERROR) return 1;
  return 0;
}

char* connection4netUserId(Connection4net* connection) {
  sockaddr_in peer;
  int length = sizeof peer;
  if (getpeername(connection->socket, reinterpret_cast<sockaddr*>(&peer), &length) ==
      SOCKET_ERROR) {
    reportSocket(connection->context);
    return connection->userId;
  }
  const char* text = inet_ntoa(peer.sin_addr);
  if (text) {
    strncpy(connection->userId, text, sizeof connection->userId - 1);
    connection->userId[sizeof connection->userId - 1] = '\0';
  }
  return connection->userId;
}

uint32_t connection4netId(Connection4net* connection) {
  return connection->id;
}

uint32_t connection4netDestId(Connection4net* connection) {
  return connection->id;
}

void connection4netConnected(Connection4net* connection, uint8_t flag) {
  connection->connected = flag;
  stateChanged(connection);
}

uint16_t connection4netMessageLen(void*) {
  return NET4MESSAGE_MAX;
}

int32_t socket4netConnectClient(Socket4net* net, void*, Connection4net* connection) {
  net->pending = connection;
  afterCall(net);
  return 0;
}

void socket4netYield(void*) {}

int32_t socket4netShutdownAdvertising(void*) {
  return 0;
}

}  // extern "C"
