// The echo engine's Java echo: the handler the transport calls from inside
// its receive with a Java client's socket.
#include <q4/waitone.h>
#include <winsock.h>

#include "echo/echo.h"
#include "echo/server.h"
#include "engine/list.h"

using namespace q4echo;

namespace q4echo {

// 1 when socket has something to read (bytes or the end of the stream) now.
int readableNow(SOCKET socket) {
  return q4ws::waitOne(socket, q4ws::Awaited::readable, 0);
}

}  // namespace q4echo

namespace {

// Echoes the bytes waiting on a Java client's socket: 0 done (or nothing to
// do), negative when the peer has gone or the echo failed.
int32_t javaEcho(SOCKET socket, uint16_t firstWordRead) {
  u_long waiting = 0;
  if (ioctlsocket(socket, FIONREAD, &waiting) != 0) return -1;
  if (waiting == 0) {
    // Readable with nothing waiting is the end of the stream or a failure,
    // unless the marker alone was read just now or nothing is readable.
    if (firstWordRead || readableNow(socket) != 1) return 0;
    char probe;
    int got = recv(socket, &probe, 1, MSG_PEEK);
    if (got > 0) return 0;
    if (got < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return 0;
    return -1;
  }
  char buffer[ENGINE4MESSAGE_SIZE];
  while (waiting > 0) {
    int want =
        waiting < sizeof buffer ? static_cast<int>(waiting) : static_cast<int>(sizeof buffer);
    int got = recv(socket, buffer, want, 0);
    if (got <= 0) return -1;
    waiting -= static_cast<u_long>(got);
    int sent = 0;
    while (sent < got) {
      int rc = send(socket, buffer + sent, got - sent, 0);
      if (rc > 0) {
        sent += rc;
        continue;
      }
      // A full socket means the client has stopped reading its echoes:
      // it is let go at once, since waiting for it would hold every other
      // client of the one server thread.
      return -1;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

int32_t java4processMessage(EngineContext* context, SOCKET socket, uint32_t,
                            uint16_t firstWordRead) {
  int32_t rc = javaEcho(socket, firstWordRead);
  EchoServer* s = context ? static_cast<EchoServer*>(context->server) : nullptr;
  if (!s || !s->net) return rc;
  // The engine is handed the socket; its connection is the listed one that
  // holds it, looked for only when something is to be noted on it.
  auto clientOf = [&]() {
    return q4::walkList<Connection4net>(
        s->net->connections, [&](Connection4net* c, int32_t) { return c->socket == socket; });
  };
  if (rc == 0) {
    // The transport hands a Java client over when its socket is readable.
    if (Connection4net* c = clientOf()) heardFrom(s, c);
  } else if (rc < 0) {
    // The peer has gone. Mark its connection dropped here as well: the
    // transport does not look at the result when it serves the client in its
    // second round, and a closed socket stays readable for ever.
    if (Connection4net* c = clientOf()) s->api.connectionConnected(c, 0);
    s->sweep = true;
  }
  return rc;
}

}  // extern "C"
