// The steps of a receive call: serving the answer of the last select while
// it is open, or selecting once on the kept sets and marking the answer.
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include <q4/keptselect.h>
#include <q4/waitone.h>

#include "transport/receive.h"

using namespace q4net;

namespace {

// An answer older than this is not served further: a new select then also
// sees clients that became ready meanwhile, and the listening socket. Long
// enough to serve a whole answer of 63 ready connections where each call
// costs tens of microseconds (Windows Sockets under Wine: at 2 ms the
// answer expired after a handful of serves, and a select over every
// connection was made for every 7 round trips at 63 busy connections,
// against one for 47 in a plain select server), short enough that a client
// that became ready meanwhile waits no longer than a few serves would take.
constexpr int64_t kAnswerAgeMs = 20;

// A gap longer than this between two receive calls, or a select that comes
// back this much later than its bound, is a pause of the whole server (a long
// step of the engine, or the process stopped): no client's stall clock runs
// through it. A healthy server's passes are far shorter (its waits end within
// kWaitMostMs).
constexpr int64_t kPauseMs = 1000;

// The kept sets as q4selectReady numbers them.
constexpr int kReadSet = 0;
constexpr int kErrorSet = 2;

// Moves the stall clocks of net's connections past a pause of `gap` ms that
// ended at now: what a client did before the pause still counts, the pause
// does not. (Rare: a walk of the list.)
void skipPause(Socket4net* net, int64_t gap, int64_t now) {
  forEachListed(net, [&](Connection4net* c, int32_t) {
    c->inputAt = std::min(c->inputAt + gap, now);
    if (c->output) c->outputAt = std::min(c->outputAt + gap, now);
    changeList(net, c, ListChange::changed);
  });
}

// The steps of socket4netReceive: serve the open answer, or poll once and
// mark the answer, then serve it. A call reads the clock once, when it
// first needs the time (Clock).

// The time of one receive call, read when first needed; a gap since the
// last call of more than kPauseMs is a pause, skipped when it is read.
struct Clock {
  Socket4net* net;
  int64_t now = 0;
  bool read = false;
  int64_t get() {
    if (!read) {
      now = nowMs();
      read = true;
      int64_t leftAt = net->receive.leftAt;
      if (leftAt != 0 && now - leftAt > kPauseMs) skipPause(net, now - leftAt, now);
    }
    return now;
  }
};

// True when the ring holds a connection that a serve would serve.
bool servable(const Receive4net& r) {
  for (int32_t i = 0; i < r.ringCount; i++) {
    if (!ringMember(r, i)->heldBack) return true;
  }
  return false;
}

// Serves the connections marked ready while the answer of the last select is
// open and no older than kAnswerAgeMs, and closes it otherwise. (The
// documented receive selects on every call and serves one message of the
// answer; ours serves the whole answer over the following calls.) True when
// the call ends here: *out is then the message, or null when a client was
// dropped, a failure reported, a Java client served, or the answer used up
// with a client waiting to be accepted. False when a new select is to be
// made: the answer is closed. *served becomes true when a connection was
// served (read from). An answer with nothing left to serve and no client
// waiting needs no clock.
bool serveOpenAnswer(Socket4net* net, Clock* clock, EngineMessage** out, bool* served) {
  Receive4net& r = net->receive;
  r.javaServed = 0;
  if (r.answerOpen && (r.listenReady || servable(r)) && clock->get() - r.answerAt <= kAnswerAgeMs) {
    Served s = serveReady(net, clock->now, out, served);
    if (s == Served::message) return true;
    // A Java client served ends the call as it always did.
    if (s == Served::ended || r.javaServed) return true;
    if (r.listenReady) {
      // The client waiting since the last select, now that its answer is used.
      r.listenReady = 0;
      r.answerOpen = 0;
      return true;
    }
  }
  r.answerOpen = 0;
  return false;
}

// The answer of one select over the kept sets (the listening socket and
// the live connections), and how long it may wait.
struct Poll {
  // Each ready member of a kept set: of keptRead (the listening socket and
  // the live connections not held back), keptWrite (those with output
  // queued) or keptError (every live connection).
  SelectReady ready[3 * FD_SETSIZE];
  int count;       // entries of ready
  int64_t waitMs;  // the wait of the select
};

// Brings the listening socket into keptRead, as its first member, or takes
// it out.
void keepListening(Socket4net* net, bool on) {
  Receive4net& r = net->receive;
  fd_set& set = r.keptRead;
  if (on && r.listenKept) {
    if (set.fd_array[0] != net->listenSocket) {
      set.fd_array[0] = net->listenSocket;
      keptChanged(r);
    }
    return;
  }
  if (on == static_cast<bool>(r.listenKept)) return;
  if (on) {
    if (set.fd_count >= FD_SETSIZE) return;
    memmove(set.fd_array + 1, set.fd_array, set.fd_count * sizeof(SOCKET));
    set.fd_array[0] = net->listenSocket;
    set.fd_count++;
  } else {
    set.fd_count--;
    memmove(set.fd_array, set.fd_array + 1, set.fd_count * sizeof(SOCKET));
  }
  r.listenKept = on;
  keptChanged(r);
}

// Readies the kept sets for a receive (the read set holds the listening
// socket first, unless accepting rests, then each live connection not held
// back whose input has not ended; the error set every live connection; the
// write set those with output queued). A
// dropped connection is no longer watched: it has nothing more for the
// engine, which disconnects it. poll->waitMs comes with the wait so far and
// is cut where the connections need it: to 0 with a whole message in hand,
// to the first stall deadline, so that the verdict follows a look at the
// sockets. The clock is read only when a deadline or the accepting needs
// it. False when there is nothing to select on.
bool prepareSets(Socket4net* net, Clock* clock, Poll* poll) {
  Receive4net& r = net->receive;
  bool listening = true;
  if (r.acceptPaused && !r.descriptorFreed) listening = clock->get() - r.pausedAt >= kReportGapMs;
  if (r.fullAt != 0) {
    // A client waits for room: the listening socket rests until a place is
    // free or the wait is over.
    if (r.liveCount < static_cast<int32_t>(NET4CONNECTIONS_MAX)) {
      r.fullAt = 0;
    } else if (clock->get() - r.fullAt < kRoomWaitMs) {
      listening = false;
      poll->waitMs = std::min(poll->waitMs, r.fullAt + kRoomWaitMs - clock->now);
    }
  }
  keepListening(net, listening);
  if (r.keptRead.fd_count == 0 && r.keptWrite.fd_count == 0) return false;
  if (servable(r)) poll->waitMs = 0;  // a whole message is in hand already
  if (Connection4net* first = timerFirst(r)) {
    if (poll->waitMs > 0) {
      poll->waitMs = std::max<int64_t>(0, std::min(poll->waitMs, first->due - clock->get()));
    }
  }
  return true;
}

// Selects on the non-empty kept sets for at most poll->waitMs of the
// server's clock, as select on copies of them would (q4selectReady); poll
// then lists the answer. The result of select.
int selectOn(const Receive4net& r, Poll* poll) {
  timeval limit = q4ws::limitOf(q4clock::realWaitMs(poll->waitMs));
  const fd_set* const kept[3] = {r.keptRead.fd_count ? &r.keptRead : nullptr,
                                 r.keptWrite.fd_count ? &r.keptWrite : nullptr,
                                 r.keptError.fd_count ? &r.keptError : nullptr};
  int result = q4selectReady(kept, r.keptVersion, poll->ready, &limit);
  poll->count = result > 0 ? result : 0;
  return result;
}

// What marking a select's answer found.
struct Marked {
  bool listenReady;  // a client waits to be accepted
  bool dropped;      // a connection was dropped, or its output failed
};

// Judges live connection c at list position `position` right after a look
// at its socket (markPass): the only time a client is judged, so that what
// it sent or read while the server was busy elsewhere (in the engine, or
// stopped) counts before the verdict. Drops it when it stalled for kStallMs
// (input in the middle of a message, or queued output that does not move),
// or when its client ended its input and everything owed to it is done: the
// whole messages it sent were handed out in earlier calls (so the engine
// has answered them) and its replies have left the queue. True when dropped.
// (The documented receive polls a client up to 5000 times within one call,
// holding every other client meanwhile; ours measures the stall in time,
// across calls.)
bool judge(Socket4net* net, Connection4net* c, int32_t position, int64_t now) {
  if (c->inputEnded && !c->ready && !c->output) {
    drop(net, c, position, NET4DROP_CLOSED);
    return true;
  }
  if (stallDue(c) > now) return false;
  if (c->output && c->outputAt + kStallMs <= now) {
    breakOutput(c, NET4DROP_OUTPUT);
    net->lastServed = position;
  } else {
    drop(net, c, position, NET4DROP_STALLED);
  }
  return true;
}

// Marks the answer in poll's list at time now: each readable connection
// (found by its socket in the index) is marked ready and joins the ring,
// every queue is offered to its socket, a connection in the error set is
// dropped, and the connections whose stall deadline has come are judged,
// in list order. The cost is that of the sockets in the answer, the queues
// and the deadlines due, not of the list.
Marked markAnswer(Socket4net* net, const Poll& poll, int64_t now) {
  Receive4net& r = net->receive;
  Marked m = {false, false};
  for (int i = 0; i < poll.count; i++) {
    if (poll.ready[i].set != kReadSet) continue;
    SOCKET s = poll.ready[i].socket;
    if (r.listenKept && s == net->listenSocket) {
      m.listenReady = true;
      continue;
    }
    Connection4net* c = indexFind(r, s);
    if (c && c->connected && !c->ready) {
      c->ready = 1;
      changeList(net, c, ListChange::changed);
    }
  }
  // Queued output is offered to the socket on every look, writable or not:
  // the system takes bytes before select says writable (a third of its send
  // buffer free), and each byte taken is progress. (A flush may take its
  // connection out of keptWrite: the sockets are taken first.)
  if (r.keptWrite.fd_count > 0) {
    SOCKET queued[FD_SETSIZE];
    u_int n = r.keptWrite.fd_count;
    memcpy(queued, r.keptWrite.fd_array, n * sizeof(SOCKET));
    for (u_int i = 0; i < n; i++) {
      Connection4net* c = indexFind(r, queued[i]);
      if (c && c->connected && c->output && !flushOutput(c, now)) m.dropped = true;
    }
  }
  // A connection in the error set (urgent data, for one) is dropped, so that
  // it cannot keep every later call returning at once: the documented
  // receive returned null and marked nothing, and the same socket answered
  // the next select again.
  for (int i = 0; i < poll.count; i++) {
    if (poll.ready[i].set != kErrorSet) continue;
    Connection4net* c = indexFind(r, poll.ready[i].socket);
    if (c && c->connected) {
      drop(net, c, net->lastServed, NET4DROP_URGENT);
      m.dropped = true;
    }
  }
  // The deadlines that have come (the heap's members due, found from its
  // first), judged in list order. The heap holds listed live connections
  // only, so each has its position.
  Connection4net* first = timerFirst(r);
  if (first && first->due <= now) {
    Connection4net* due[FD_SETSIZE];
    int32_t count = 0;
    for (int32_t i = 0; i < r.timerCount; i++) {
      if (r.timers[i]->due <= now) due[count++] = r.timers[i];
    }
    std::sort(due, due + count, [](const Connection4net* a, const Connection4net* b) {
      return a->position < b->position;
    });
    for (int32_t i = 0; i < count; i++) {
      Connection4net* c = due[i];
      if (c->connected && judge(net, c, c->position, now)) m.dropped = true;
    }
  }
  return m;
}

// Polls once and marks the answer: selects on the kept sets for at
// most waitMs (without waiting when served: a call that has read from a
// client already, part of a message, only looks for more), marks the
// connections and the ring; the answer is then open, and the clock holds
// the time it came (read after a select that waited, or when it was not
// read before; a select that did not wait took no time worth a second
// read). True when the answer is to be served in this call. False when the
// call returns null: nothing to watch, a failed select (reported), a
// connection dropped, a client waiting to be accepted first, or a wait that
// ended with nothing ready.
bool pollOnce(Socket4net* net, Clock* clock, int64_t waitMs, bool served) {
  Receive4net& r = net->receive;
  Poll poll;
  poll.waitMs = waitMs;
  if (!prepareSets(net, clock, &poll)) return false;
  if (served) poll.waitMs = 0;
  bool known = clock->read;
  int64_t from = known ? clock->now : r.leftAt;
  int ready = selectOn(r, &poll);
  if (ready < 0) {
    reportSocket(net->context);
    return false;
  }
  if (poll.waitMs > 0 || !known) {
    // The select came back this much past its bound (measured from the last
    // call when the clock was not read before): a pause of the server.
    clock->now = nowMs();
    clock->read = true;
    int64_t late = clock->now - from - poll.waitMs;
    if (from != 0 && late > kPauseMs) skipPause(net, late, clock->now);
  }
  int64_t now = clock->now;
  r.answerOpen = 1;
  r.answerAt = now;
  Marked m = markAnswer(net, poll, now);
  net->clientWaiting = !r.listenKept || m.listenReady;
  if (m.dropped) return false;
  // A client waiting to be accepted comes first: null lets the engine's next
  // socket4netConnected take it; the answer serves the calls after that.
  // With every place taken the answer comes first instead: clients that have
  // gone are found in it and make room, so that a client that comes as
  // another leaves is not turned away.
  r.listenReady = 0;
  if (m.listenReady) {
    if (r.liveCount < static_cast<int32_t>(NET4CONNECTIONS_MAX)) return false;
    r.listenReady = 1;
  }
  if (ready == 0 && poll.waitMs > 0) {
    r.answerOpen = 0;
    return false;
  }
  return true;
}

// Serves the answer just taken: the message of the next ready connection
// after lastServed, or null. An answer that had nothing for the engine no
// longer holds back a client waiting to be accepted.
EngineMessage* serveAnswer(Socket4net* net, int64_t now) {
  EngineMessage* out = nullptr;
  Served s = serveReady(net, now, &out);
  if (s == Served::message) return out;
  if (s == Served::none) net->receive.listenReady = 0;
  return nullptr;
}

}  // namespace

extern "C" {

EngineMessage* socket4netReceive(Socket4net* net) {
  if (net->owner->clientCount == 0) return nullptr;
  Receive4net& r = net->receive;
  Clock clock{net};
  EngineMessage* out = nullptr;
  bool served = false;
  if (!serveOpenAnswer(net, &clock, &out, &served)) {
    // The wait is waitBound (the documented 10 seconds kept a host from
    // seeing its stop, and an engine from dropping an idle client, for that
    // long), cut to the first stall deadline; none when a whole message is
    // in hand, or when this call has read from a client already.
    if (pollOnce(net, &clock, waitBound(net), served)) out = serveAnswer(net, clock.now);
  }
  r.leftAt = clock.get();
  afterCall(net);
  return out;
}

}  // extern "C"
