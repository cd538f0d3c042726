// Serving the connections marked ready: reading what a client sent, telling
// its kind from its first two bytes, and handing the engine a whole native
// message or a Java client's traffic to its handler.
#include <stdint.h>
#include <string.h>

#include "transport/receive.h"

using namespace q4net;

namespace {

// Reads a serve makes on one connection at most: the one the select
// promised, and one more after a short read, which finds the end of the
// stream of a client that sent part of a message and went. (The documented
// serve reads on until the part is complete, up to 5000 empty polls.)
constexpr int kReadsPerServe = 2;

}  // namespace

namespace q4net {

void drop(Socket4net* net, Connection4net* c, int32_t position, uint8_t reason) {
  noteDrop(c, reason);
  net->lastServed = position;
  changeList(net, c, ListChange::dropped);
}

}  // namespace q4net

namespace {

uint32_t totalOf(const char* header) {
  return static_cast<uint32_t>(get16(header + NET4OFFSET_LEN1)) + get16(header + NET4OFFSET_LEN2);
}

// True when a whole native message (or one whose lengths are out of bounds,
// which its serve drops) is at the start of c's input.
bool wholeInHand(const Connection4net* c) {
  if (c->protocol != protocolNative || c->inputHave < NET4HEADER_LEN) return false;
  uint32_t total = totalOf(c->input);
  return total < NET4HEADER_LEN || total > NET4MESSAGE_MAX || c->inputHave >= total;
}

// The client of c ended its input (a read gave 0): c is not read again. When
// nothing is owed to it (no whole message in hand, nothing queued) it is
// dropped as closed now, as the documented receive drops it; otherwise it
// stays alive until the whole messages it sent are served and its replies
// have left (markPass), and then it is dropped as closed. (The documented
// receive dropped it at once, losing the replies it was owed.)
Served endOfInput(Socket4net* net, Connection4net* c, int32_t position) {
  c->inputEnded = 1;
  bool whole = wholeInHand(c);
  if (!whole && !c->output) {
    drop(net, c, position, NET4DROP_CLOSED);
    return Served::ended;
  }
  c->ready = whole;
  return Served::none;
}

// Hands the engine the whole message at the start of c's input, if there is
// one. A message whose lengths add up to less than the header or to more
// than the receive buffer holds drops c (no report), as a client that
// stalls is dropped: the documented receive leaves such a message open, and
// read as written it would take a negative body length or write past the
// buffer. The engine's buffer is taken only now, for a whole message (the
// documented receive takes one at the start of every call); when none is
// left the failure is reported and the message stays in hand for the next
// call.
Served takeWhole(Socket4net* net, Connection4net* c, int32_t position, int64_t now,
                 EngineMessage** out) {
  if (c->inputHave < NET4HEADER_LEN) return Served::none;
  uint32_t total = totalOf(c->input);
  if (total < NET4HEADER_LEN || total > NET4MESSAGE_MAX) {
    drop(net, c, position, NET4DROP_LENGTHS);
    return Served::ended;
  }
  if (c->inputHave < total) return Served::none;
  EngineMessage* m = engine4messageAlloc(net->context, ENGINE4MESSAGE_SIZE);
  if (!m) {
    reportMemory(net->context);
    c->ready = 1;
    return Served::ended;
  }
  memcpy(m->data, c->input, total);
  uint32_t rest = c->inputHave - total;
  if (rest > 0) {
    // The client sent ahead: the next message is (partly) in hand already.
    memmove(c->input, c->input + total, rest);
    c->inputAt = now;
  }
  c->inputHave = static_cast<uint16_t>(rest);
  c->ready = rest > 0;
  net->lastServed = position;
  *out = m;
  return Served::message;
}

// True when the stream of socket s has ended: a look at what waits, without
// taking it, finds the end.
bool streamEnded(SOCKET s) {
  char probe;
  return recv(s, &probe, 1, MSG_PEEK) == 0;
}

// A handler that lets its client go because the client ended its stream
// has sent it every reply it owed: the client is dropped as one that ended
// its input, so that it gets them, then the notice, then an orderly end. A
// client let go for any other cause is closed with a reset.
Served serveJava(Socket4net* net, Connection4net* c, int32_t position, bool firstWordRead) {
  net->receive.javaServed = 1;
  int32_t result =
      java4processMessage(net->context, c->socket, c->id, static_cast<uint16_t>(firstWordRead));
  net->lastServed = position;
  if (result < 0) {
    if (streamEnded(c->socket)) {
      c->inputEnded = 1;
      drop(net, c, position, NET4DROP_CLOSED);
    } else {
      drop(net, c, position, NET4DROP_JAVA);
    }
    return Served::ended;
  }
  return Served::none;
}

// Serves connection c at list position `position`: reads what its socket
// holds (without waiting) and hands on a whole message when one is in hand.
// A read that leaves the message incomplete is no serve: lastServed stays.
// (The documented serve ended only with the message complete, the client
// dropped or its FIONREAD failed, and set lastServed in each case.)
Served serve(Socket4net* net, Connection4net* c, int32_t position, int64_t now,
             EngineMessage** out) {
  c->ready = 0;
  if (c->protocol == protocolJava) return serveJava(net, c, position, false);
  int reads = 0;
  for (;;) {
    if (c->protocol == protocolNative) {
      Served s = takeWhole(net, c, position, now, out);
      if (s != Served::none) return s;
    }
    if (reads == kReadsPerServe || c->inputEnded) return Served::none;
    // Until the client's kind is known only its first two bytes are taken:
    // what follows the Java marker belongs to the engine's handler. The
    // documented read asks FIONREAD first and takes no more than the part
    // still missing; ours reads what there is (the non-blocking read says
    // how much) and keeps what belongs to the next message in hand.
    uint32_t want =
        c->protocol == protocolUnknown ? 2u - c->inputHave : NET4MESSAGE_MAX - c->inputHave;
    int got = recv(c->socket, c->input + c->inputHave, static_cast<int>(want), 0);
    reads++;
    if (got == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) return Served::none;
    if (got == 0) {
      Served s = endOfInput(net, c, position);
      if (s == Served::ended || !c->ready) return s;
      continue;  // the whole messages in hand are served first
    }
    if (got < 0) {
      // Reset or failed: the client has gone.
      drop(net, c, position, NET4DROP_RESET);
      return Served::ended;
    }
    c->inputHave = static_cast<uint16_t>(c->inputHave + got);
    c->inputAt = now;
    if (c->protocol == protocolUnknown) {
      // The documented receive drops a client whose first read gives fewer
      // than two bytes; ours waits for the second byte like any other part
      // of a message (a slow link is not a gone client).
      if (c->inputHave < 2) continue;
      if (getBig16(c->input) == NET4JAVA_MARKER) {
        c->protocol = protocolJava;
        c->inputHave = 0;
        return serveJava(net, c, position, true);
      }
      c->protocol = protocolNative;
      reads = 0;  // the rest of the first message is read as usual
    }
  }
}

}  // namespace

namespace q4net {

// Serves the connections marked ready, in turn after the one served last,
// until one gives a message or ends the call. Positions up to lastServed are
// reached only when the list holds at least clientCount connections. Each
// ready connection is served once per answer: the documented wrap-around
// served the first readable connection a second time in the same call (a
// Java client's handler ran twice, its result not looked at); ours serves
// it again when a new select finds it ready. After a Java client the walk
// goes on to the other connections marked ready (the select's answer, and
// those with a whole message in hand); the documented walk went on only
// when the select had reported more than one ready socket, and otherwise
// ended the call with nothing for the engine.
//
// The ring (Receive4net::ring) holds every live connection marked ready,
// in list order: it is gone round instead of the list, from the first
// member after lastServed. A serve may change the ring (its connection
// leaves it, a Java handler drops another): each step looks for the next
// member after the position served.
Served serveReady(Socket4net* net, int64_t now, EngineMessage** out, bool* served) {
  const Receive4net& r = net->receive;
  int32_t listed = r.listedCount;
  if (listed == 0 || r.ringCount == 0) return Served::none;
  int32_t last = net->lastServed;
  if (last < 0 || last > listed) last = listed;
  bool wrap = listed >= net->owner->clientCount;
  Served result = Served::none;
  // Serves the members of the ring after position `from` up to `to`; true
  // when a serve ends the walk.
  auto serveRange = [&](int32_t from, int32_t to) {
    for (Connection4net* c = ringAfter(r, from); c && c->position <= to; c = ringAfter(r, from)) {
      from = c->position;
      if (!c->ready || !c->connected || c->heldBack) continue;
      if (served) *served = true;
      result = serve(net, c, from, now, out);
      changeList(net, c, ListChange::changed);
      if (result != Served::none) return true;
    }
    return false;
  };
  if (serveRange(last, listed)) return result;
  if (!wrap) return Served::none;
  serveRange(0, last);
  return result;
}

}  // namespace q4net
