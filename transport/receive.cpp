// Accepting clients and receiving their messages.
//
// Each connection is a small state machine: its input is assembled in a
// buffer of its own across receive calls, its output that the socket did not
// take waits in a queue of its own (connection.cpp), and nothing ever waits
// on one client. One select covers the listening socket and every live
// connection; its answer is remembered (a ready mark per connection) and
// serves the following receive calls, one whole message per call, in turn
// from the connection after the one served last, so that one busy client
// cannot starve the others. A new select is made when the answer is used up
// or older than kAnswerAgeMs. The first two bytes of a client tell a Java
// client (the marker) from a native one; Java traffic goes to the engine's
// handler.
//
// The documented receive selects in every call and reads one message whole
// within the call, polling its client until the message is complete, so that
// a slow or stalled client holds every other one. Each place where ours
// differs says what the original form was and why it changed.
//
// Accepting is accept.cpp, the select and its answer poll.cpp, serving
// serve.cpp; this file keeps the list's caches in step with its
// connections (changeList) and checks them.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "transport/receive.h"

using namespace q4net;

namespace {

// No stall deadline (stallDue), and the deadline of a connection to be
// judged at the next look.
constexpr int64_t kNoStall = INT64_MAX;
constexpr int64_t kDueNow = 0;

}  // namespace

namespace q4net {

// When live connection c is to be judged (ms), unless it makes progress
// first: its input stopped in the middle of a message (a whole message in
// hand, or input held back, waits for us, not for the client, and the end
// of a client's input leaves nothing to wait for), or its queued output;
// at the next look once its client ended its input and nothing is owed to
// it any more. kNoStall when none of these runs. The timer heap holds each
// live connection's deadline (changeList).
int64_t stallDue(const Connection4net* c) {
  if (c->inputEnded && !c->ready && !c->output) return kDueNow;
  int64_t due = kNoStall;
  if (c->inputHave > 0 && !c->ready && !c->heldBack && !c->inputEnded &&
      c->protocol != protocolJava) {
    due = c->inputAt + kStallMs;
  }
  if (c->output) due = std::min(due, c->outputAt + kStallMs);
  return due;
}

}  // namespace q4net

namespace {

// The sets and counts connection c belongs in (a mask of Kept).
uint8_t wantedOf(const Connection4net* c) {
  if (c->position == 0 || !c->connected) return 0;
  uint8_t want = keptLive;
  if (c->socket == 0) return want;
  want |= keptError;
  if (!c->heldBack && !c->inputEnded) want |= keptRead;
  if (c->output) want |= keptWrite;
  return want;
}

}  // namespace

namespace q4net {

// A kept set changed: the next select compares the sets again.
void keptChanged(Receive4net& r) {
  if (++r.keptVersion == 0) r.keptVersion = 1;
}

}  // namespace q4net

namespace {

// Adds live connection c to keptRead, whose connections stay in list
// order, so that a select's answer comes in list order and each ready
// connection joins the ring at its end. A new connection comes last.
void readAdd(Receive4net& r, Connection4net* c) {
  fd_set& set = r.keptRead;
  if (set.fd_count >= FD_SETSIZE) return;
  u_int from = r.listenKept ? 1 : 0;
  u_int at = set.fd_count;
  while (at > from) {
    Connection4net* m = indexFind(r, set.fd_array[at - 1]);
    if (!m || m->position < c->position) break;
    at--;
  }
  memmove(set.fd_array + at + 1, set.fd_array + at, (set.fd_count - at) * sizeof(SOCKET));
  set.fd_array[at] = c->socket;
  set.fd_count++;
}

// Moves c's entries in the counts, the kept sets and the index from those
// it has (c->kept, under c->keptSocket) to those of `want` under its socket
// (one that changed its socket leaves them all under the old one). Out of
// line: most changes of a connection change none of them.
[[gnu::noinline]] void rekeep(Receive4net& r, Connection4net* c, uint8_t want) {
  uint8_t had = c->kept;
  SOCKET old = c->keptSocket;
  bool moved = old != c->socket;
  uint8_t out = moved ? had : static_cast<uint8_t>(had & ~want);
  uint8_t in = moved ? want : static_cast<uint8_t>(want & ~had);
  if (out & keptRead) setRemove(r.keptRead, old, r.listenKept ? 1 : 0);
  if (out & keptWrite) setRemove(r.keptWrite, old, 0);
  if (out & keptError) {
    setRemove(r.keptError, old, 0);
    indexRemove(r, old, c);
  }
  if (out & keptLive) r.liveCount--;
  if (in & keptError) {
    setAdd(r.keptError, c->socket);
    indexAdd(r, c->socket, c);
  }
  if (in & keptRead) readAdd(r, c);
  if (in & keptWrite) setAdd(r.keptWrite, c->socket);
  if (in & keptLive) r.liveCount++;
  c->kept = want;
  c->keptSocket = c->socket;
  if ((out | in) & (keptRead | keptWrite | keptError)) keptChanged(r);
}

// Brings the caches to what follows from c's state: the counts and kept
// sets it belongs in (rekeep), the ring when it is ready and alive, the
// timer heap when it has a stall deadline. Costs what c's own entries cost.
void refresh(Socket4net* net, Connection4net* c) {
  Receive4net& r = net->receive;
  uint8_t want = wantedOf(c);
  if (want != c->kept || (c->kept != 0 && c->keptSocket != c->socket)) rekeep(r, c, want);
  bool ring = (want & keptLive) && c->ready;
  if (ring != static_cast<bool>(c->inRing)) {
    if (ring) {
      ringAdd(r, c);
    } else {
      ringRemove(r, c);
    }
  }
  int64_t due = (want & keptLive) ? stallDue(c) : kNoStall;
  if (due == kNoStall) {
    if (c->timerAt != 0) timerRemove(r, c);
  } else if (c->timerAt == 0 || c->due != due) {
    timerSet(r, c, due);
  }
}

}  // namespace

namespace q4net {

void changeList(Socket4net* net, Connection4net* c, ListChange change) {
  Receive4net& r = net->receive;
  switch (change) {
    case ListChange::accepted:
      // Added at the end: the other members keep their positions.
      engine4listAddAfter(&net->connections, net->connections.last, c);
      c->position = ++r.listedCount;
      break;
    case ListChange::dropped:
      // Still listed, at the same position, and in no cache of the live.
      c->ready = 0;
      c->inputHave = 0;
      connection4netConnected(c, 0);
      break;
    case ListChange::removed: {
      // Only a listed connection is taken out: one that was never accepted,
      // or is removed a second time, leaves the list as it is. It leaves
      // every cache first; the members after it move up one place.
      if (!listed(c)) return;
      c->position = 0;
      refresh(net, c);
      engine4listRemove(&net->connections, c);
      int32_t length = 0;
      q4::walkList<Connection4net>(net->connections, [&](Connection4net* m, int32_t position) {
        m->position = position;
        length = position;
        return false;
      });
      r.listedCount = length;
      return;
    }
    case ListChange::changed:
      break;
  }
  refresh(net, c);
}

namespace {

// The members of a set, sorted: sets compared as sets.
void sortedMembers(const fd_set& set, u_int from, SOCKET* out, u_int* n) {
  *n = 0;
  for (u_int i = from; i < set.fd_count && i < FD_SETSIZE; i++) out[(*n)++] = set.fd_array[i];
  std::sort(out, out + *n);
}

bool sameMembers(const fd_set& a, u_int fromA, const fd_set& b) {
  SOCKET x[FD_SETSIZE], y[FD_SETSIZE];
  u_int nx, ny;
  sortedMembers(a, fromA, x, &nx);
  sortedMembers(b, 0, y, &ny);
  return nx == ny && std::equal(x, x + nx, y);
}

// What a connection's entries must be, from its state alone.
const char* checkConnection(const Receive4net& r, const Connection4net* c) {
  uint8_t want = wantedOf(c);
  if (c->kept != want) return "a connection is not in the sets and counts its state asks for";
  if (want != 0 && c->keptSocket != c->socket) return "a connection is kept under another socket";
  if ((want & keptError) && !indexFind(r, c->socket))
    return "a live connection is not in the index";
  bool ring = (want & keptLive) && c->ready;
  if (static_cast<bool>(c->inRing) != ring) {
    return "ring membership is not the ready live connections";
  }
  int64_t due = (want & keptLive) ? stallDue(c) : kNoStall;
  if ((due != kNoStall) != (c->timerAt != 0)) {
    return "the timer entries are not the connections with a stall deadline";
  }
  if (c->timerAt != 0) {
    if (c->timerAt > r.timerCount || r.timers[c->timerAt - 1] != c) {
      return "a timer entry is not at its place in the heap";
    }
    if (c->due != due) return "a timer entry's deadline is not the connection's";
  }
  return nullptr;
}

}  // namespace

const char* checkInvariants(const Socket4net* net) {
  const Receive4net& r = net->receive;
  const EngineList& list = net->connections;
  int32_t length = 0;
  if (list.last) {
    // A ring: the walk from the first member comes back to it within as many
    // steps as there can be members.
    const EngineLink* link = list.last->next;
    do {
      if (!link) return "a list link is null";
      length++;
      if (length > 1 << 20) return "the list is not a ring through its last member";
      link = link->next;
    } while (link != list.last->next);
  }
  if (net->pending && q4::listHolds(list, net->pending)) return "the pending connection is listed";
  if (net->pending && (net->pending->kept || net->pending->inRing || net->pending->timerAt)) {
    return "the pending connection is in a cache";
  }
  if (r.listedCount != length) return "listedCount is not the list's length";
  // What a rebuild from the connections gives, in list order.
  fd_set read, write, error;
  read.fd_count = write.fd_count = error.fd_count = 0;
  int32_t live = 0, ring = 0, timers = 0;
  const char* broken = nullptr;
  q4::walkList<Connection4net>(list, [&](Connection4net* c, int32_t position) {
    if (c->position != position) {
      broken = "a connection's position is not its place in the list";
    } else {
      broken = checkConnection(r, c);
    }
    uint8_t want = wantedOf(c);
    if (want & keptRead) setAdd(read, c->socket);
    if (want & keptWrite) setAdd(write, c->socket);
    if (want & keptError) setAdd(error, c->socket);
    live += (want & keptLive) ? 1 : 0;
    ring += c->inRing;
    timers += c->timerAt != 0;
    return broken != nullptr;
  });
  if (broken) return broken;
  if (r.liveCount != live) return "liveCount is not the count of live connections";
  if (r.ringCount != ring) return "the ring holds a connection that is not listed";
  if (r.timerCount != timers) return "the timer heap holds a connection that is not listed";
  for (int32_t i = 1; i < r.ringCount; i++) {
    if (ringMember(r, i - 1)->position >= ringMember(r, i)->position) {
      return "the ring is not in list order";
    }
  }
  if (r.ringStart < 0 || r.ringStart + r.ringCount > static_cast<int32_t>(FD_SETSIZE)) {
    return "the ring lies outside its array";
  }
  for (int32_t i = 1; i < r.timerCount; i++) {
    if (r.timers[(i - 1) / 2]->due > r.timers[i]->due) return "the timer heap is out of order";
  }
  if (r.indexCount != static_cast<int32_t>(error.fd_count)) {
    return "the index does not hold exactly the live connections";
  }
  for (uint32_t i = 0; i < 2 * FD_SETSIZE; i++) {
    const Connection4net* c = r.indexOwner[i];
    if (c && (!(c->kept & keptError) || c->keptSocket != r.indexSocket[i])) {
      return "the index holds a connection under a socket it is not kept under";
    }
  }
  if (r.listenKept && (r.keptRead.fd_count == 0 || r.keptRead.fd_array[0] != net->listenSocket)) {
    return "the listening socket is not the first member of the kept read set";
  }
  if (!sameMembers(r.keptRead, r.listenKept ? 1 : 0, read) || !sameMembers(r.keptWrite, 0, write) ||
      !sameMembers(r.keptError, 0, error)) {
    return "the kept sets are not what a rebuild gives";
  }
  for (u_int i = r.listenKept ? 2 : 1; i < r.keptRead.fd_count; i++) {
    const Connection4net* a = indexFind(r, r.keptRead.fd_array[i - 1]);
    const Connection4net* b = indexFind(r, r.keptRead.fd_array[i]);
    if (a && b && a->position >= b->position) return "the kept read set is not in list order";
  }
  return nullptr;
}

namespace {

// Q4_NET_CHECK, read once when the library is loaded (a static of a
// function would cost a test of its guard on every call).
const bool checking = [] {
  const char* v = getenv("Q4_NET_CHECK");
  return v && *v && strcmp(v, "0") != 0;
}();

}  // namespace

void afterCall(const Socket4net* net) {
  if (!checking || !net) return;
  if (const char* broken = checkInvariants(net)) {
    fprintf(stderr, "q4sock: a transport invariant is broken: %s\n", broken);
    fflush(stderr);
    abort();
  }
}

}  // namespace q4net
