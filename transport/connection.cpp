// Operations on one accepted connection: replies, disconnect notices, the
// liveness probe, the peer's address and id, and the small exports that
// name the pending connection or do nothing.
#include <string.h>

#include "internal.h"

using namespace q4net;

namespace {

constexpr long kSendWaitSeconds = 5;
constexpr long kNoticeWaitSeconds = 1;

// True when connection is a member of its owner's list.
bool listed(Connection4net* connection) {
  EngineLink* last = connection->owner ? connection->owner->connections.last : nullptr;
  if (!last) return false;
  EngineLink* link = last;
  do {
    link = link->next;
    if (link == &connection->link) return true;
  } while (link != last);
  return false;
}

}  // namespace

extern "C" {

int32_t connection4netSend(Connection4net* connection, EngineMessage* message) {
  const char* data = message->data;
  uint32_t length =
      static_cast<uint32_t>(get16(data + NET4OFFSET_LEN1)) + get16(data + NET4OFFSET_LEN2);
  if (length < NET4HEADER_LEN) length = NET4HEADER_LEN;

  // The socket stays non-blocking: each time it takes no more, wait up to 5
  // seconds for room. A client that stops reading is dropped then, even in
  // the middle of a message, instead of holding the server in a send for
  // ever.
  uint32_t sent = 0;
  for (;;) {
    int ready = waitSocket(connection->socket, false, true, false, kSendWaitSeconds);
    if (ready <= 0) {
      connection4netConnected(connection, 0);
      if (ready < 0) return reportSocket(connection->context);
      return 0;
    }
    int n = send(connection->socket, data + sent, static_cast<int>(length - sent), 0);
    if (n == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEWOULDBLOCK) continue;
      return reportSocket(connection->context);
    }
    sent += static_cast<uint32_t>(n);
    if (sent >= length) return 0;
  }
}

int32_t connection4netDisconnect(Connection4net* connection) {
  if (connection->protocol == protocolJava) {
    static const char notice[2] = {static_cast<char>(NET4JAVA_DISCONNECT >> 8),
                                   static_cast<char>(NET4JAVA_DISCONNECT & 0xff)};
    if (connection->socket != 0 &&
        waitSocket(connection->socket, false, true, false, kNoticeWaitSeconds) != SOCKET_ERROR) {
      send(connection->socket, notice, sizeof notice, 0);
    }
  } else {
    EngineMessage* message = engine4messageAlloc(connection->context, ENGINE4MESSAGE_SIZE);
    if (!message) {
      reportMemory(connection->context);
      return 0;
    }
    char* data = message->data;
    put16(data + NET4OFFSET_CODE, NET4DISCONNECT_CODE);
    put32(data + NET4OFFSET_ID, connection->id);
    data[NET4OFFSET_FLAG1] = 1;
    data[NET4OFFSET_FLAG2] = 1;
    put16(data + NET4OFFSET_LEN1, NET4HEADER_LEN);
    if (connection->socket != 0 &&
        waitSocket(connection->socket, false, true, false, kNoticeWaitSeconds) != SOCKET_ERROR) {
      send(connection->socket, data, get16(data + NET4OFFSET_LEN1), 0);
    }
    engine4messageFree(connection->context, message);
  }
  // Only a listed connection is taken out: one that was never accepted, or is
  // disconnected a second time, leaves the list as it is.
  if (listed(connection)) engine4listRemove(&connection->owner->connections, connection);
  return 0;
}

int32_t connection4netDisconnected(Connection4net* connection) {
  if (!connection->connected) return 1;
  int failed = waitSocket(connection->socket, false, false, true, 0);
  if (failed == 1 || failed == SOCKET_ERROR) return 1;
  if (waitSocket(connection->socket, true, false, false, 0) != 1) return 0;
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
}

uint16_t connection4netMessageLen(void*) {
  return NET4MESSAGE_MAX;
}

int32_t socket4netConnectClient(Socket4net* net, void*, Connection4net* connection) {
  net->pending = connection;
  return 0;
}

void socket4netYield(void*) {}

int32_t socket4netShutdownAdvertising(void*) {
  return 0;
}

}  // extern "C"
