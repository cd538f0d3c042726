// The receive-path fuzz harness (see receive_harness.h).
#include "tests/transport/fuzz/receive_harness.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <winsock.h>

#include "transport/transport.h"

#include "tests/engine/fake_engine.h"

#include "transport/internal.h"
#include "tests/transport/socket_helpers.h"

namespace {

constexpr int kClientsMax = 4;
constexpr size_t kPieceMax = 16 * 1024;
constexpr int kServeCalls = 64;

void check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "receive fuzz: %s\n", what);
  abort();
}

// The engine's Java handler: takes what waits and answers nothing; gone
// when the stream has ended.
int32_t javaDrain(EngineContext*, SOCKET s, uint32_t, uint16_t) {
  char buffer[4096];
  for (;;) {
    int got = recv(s, buffer, sizeof buffer, 0);
    if (got > 0) continue;
    // An empty but open stream gives 0; an end (recv returns 0) or another error gives -1.
    if (got == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) return 0;
    return -1;
  }
}

// connections[k] is the server's side of clients[k]. An ended client becomes INVALID_SOCKET, while
// its connection stays until the run is torn down.
struct Run {
  Socket4net* net = nullptr;
  SOCKET clients[kClientsMax] = {};
  Connection4net* connections[kClientsMax] = {};
  int count = 0;
};

bool serveable(Connection4net* c) {
  return c->connected && (c->ready || loop::readable(c->socket, 0));
}

// Receive calls until no connection has anything for the transport.
void serve(Run& run) {
  // The bound keeps a connection that stays serveable from holding the run for ever; a call that
  // returns no message uses up one of the 64 too.
  for (int i = 0; i < kServeCalls; i++) {
    bool any = false;
    for (int k = 0; k < run.count; k++) any = any || serveable(run.connections[k]);
    if (!any) return;
    EngineMessage* m = socket4netReceive(run.net);
    if (!m) continue;
    uint32_t total = static_cast<uint32_t>(q4net::get16(m->data + NET4OFFSET_LEN1)) +
                     q4net::get16(m->data + NET4OFFSET_LEN2);
    check(total >= NET4HEADER_LEN && total <= NET4MESSAGE_MAX, "a message that does not fit");
    check(run.net->lastServed >= 1 && run.net->lastServed <= run.count, "served an unknown place");
    engine4messageFree(fake::context(), m);
  }
}

// A second call for the same client does nothing, so the input may end one repeatedly and the
// final loop may end them all.
void end(Run& run, int k, bool resetIt) {
  if (run.clients[k] == INVALID_SOCKET) return;
  if (resetIt) {
    loop::reset(run.clients[k]);
  } else {
    closesocket(run.clients[k]);
  }
  run.clients[k] = INVALID_SOCKET;
  // Let the end reach the server's socket.
  loop::readable(run.connections[k]->socket, 20);
}

}  // namespace

// Byte 0 sets the number of clients, 1 to 4; the rest is a list of operations. A broken
// expectation aborts in check, which libFuzzer records as a crash.
int q4receiveFuzzOne(const uint8_t* data, size_t size) {
  static loop::Started sockets;
  if (size == 0) return 0;
  fake::reset();
  fake::setJavaHandler(javaDrain);
  Run run;
  run.net = socket4netAlloc(fake::server());
  check(run.net != nullptr, "no transport");
  check(socket4netInitServer(run.net, nullptr, "0") == 0, "no listening socket");
  u_short port = loop::portOf(run.net->listenSocket);
  sockaddr_in to = loop::address(port);
  run.count = 1 + data[0] % kClientsMax;
  for (int k = 0; k < run.count; k++) {
    // Each client is connected and accepted before the next, so that clients[k] and connections[k]
    // are the two ends of one stream.
    SOCKET s = loop::connectTo(port);
    check(s != INVALID_SOCKET, "no client");
    int32_t on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    run.clients[k] = s;
    Connection4net* c = connection4netAlloc(run.net, NET4VERSION);
    connection4netInit(c, run.net);
    socket4netConnectClient(run.net, nullptr, c);
    check(socket4netConnected(run.net) == 1, "client not accepted");
    fake::server()->clientCount++;
    run.connections[k] = c;
  }
  (void)to;

  size_t at = 1;
  while (at < size) {
    uint8_t h = data[at++];
    // The whole byte picks the client and its top two bits the operation: with 3 clients, 0xC4
    // (196) gives client 1 and operation 3, an end, and its bit of value 4 makes that a reset.
    int k = h % run.count;
    switch (h >> 6) {
      case 0:
      case 1: {
        size_t n = 0;
        // Low byte first: 05 01 means 261 bytes. With fewer than two bytes left, at passes size
        // and the loop ends.
        if (at + 2 <= size) n = data[at] | (data[at + 1] << 8);
        at += 2;
        if (at > size) break;
        if (n > size - at) n = size - at;
        // at moves on by the capped n: with 20000 bytes left and a length of 65535, 16384 go to
        // this piece and the other 3616 are read as operations.
        if (n > kPieceMax) n = kPieceMax;
        if (run.clients[k] != INVALID_SOCKET && n > 0) {
          // What the sockets do not take now is left out: a client that is
          // no longer read from must not hold the run.
          send(run.clients[k], reinterpret_cast<const char*>(data + at), static_cast<int>(n), 0);
          loop::readable(run.connections[k]->socket, 20);
        }
        at += n;
        serve(run);
        break;
      }
      case 2:
        serve(run);
        break;
      default:
        end(run, k, (h & 4) != 0);
        serve(run);
        break;
    }
  }
  for (int k = 0; k < run.count; k++) end(run, k, false);
  // Up to 8 times 64 receive calls, so that the transport can notice each closed client before the
  // check below.
  for (int round = 0; round < 8; round++) serve(run);
  for (int k = 0; k < run.count; k++) {
    check(run.connections[k]->connected == 0, "a closed client was never dropped");
    connection4netDisconnect(run.connections[k]);
    connection4netFree(run.connections[k]);
    fake::server()->clientCount--;
  }
  check(socket4netInitUndo(run.net) == 0, "close failed");
  check(socket4netFree(run.net) == 0, "free failed");
  check(fake::liveBlocks() == 0, "engine memory leaked");
  check(fake::liveMessages() == 0, "message buffer leaked");
  check(fake::misuse().empty(), "engine misused");
  check(fake::reports().empty(), "a report");
  return 0;
}
