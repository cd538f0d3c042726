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
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <q4/keptselect.h>

#include "transport/internal.h"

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

// With every place taken a new client waits this long in the listening
// socket's queue before it is turned away: a client that leaves as another
// comes may not have been seen leaving yet.
constexpr int64_t kRoomWaitMs = 50;

// Reads a serve makes on one connection at most: the one the select
// promised, and one more after a short read, which finds the end of the
// stream of a client that sent part of a message and went. (The documented
// serve reads on until the part is complete, up to 5000 empty polls.)
constexpr int kReadsPerServe = 2;

// How serving one connection ended.
enum class Served {
  none,     // nothing for the engine from it; the walk goes on
  message,  // a whole native message for the engine
  ended,    // the call returns null: a client dropped, or a failure reported
};

// A gap longer than this between two receive calls, or a select that comes
// back this much later than its bound, is a pause of the whole server (a long
// step of the engine, or the process stopped): no client's stall clock runs
// through it. A healthy server's passes are far shorter (its waits end within
// kWaitMostMs).
constexpr int64_t kPauseMs = 1000;

// Calls visit(connection, position) for each listed connection in list
// order, positions counted from 1 (q4::walkList; a visit that returns true
// ends the walk). A visit may drop its connection, not unlink it.
template <typename Visit>
Connection4net* forEachListed(Socket4net* net, Visit visit) {
  return q4::walkList<Connection4net>(net->connections, visit);
}

// No stall deadline (stallDue), and the deadline of a connection to be
// judged at the next look.
constexpr int64_t kNoStall = INT64_MAX;
constexpr int64_t kDueNow = 0;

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

// A kept set changed: the next select compares the sets again.
void keptChanged(Receive4net& r) {
  if (++r.keptVersion == 0) r.keptVersion = 1;
}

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

void drop(Socket4net* net, Connection4net* c, int32_t position, uint8_t reason) {
  noteDrop(c, reason);
  net->lastServed = position;
  changeList(net, c, ListChange::dropped);
}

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
  if (!wholeInHand(c) && !c->output) {
    drop(net, c, position, NET4DROP_CLOSED);
    return Served::ended;
  }
  c->ready = wholeInHand(c);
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

Served serveJava(Socket4net* net, Connection4net* c, int32_t position, bool firstWordRead) {
  net->receive.javaServed = 1;
  int32_t result =
      java4processMessage(net->context, c->socket, c->id, static_cast<uint16_t>(firstWordRead));
  net->lastServed = position;
  if (result < 0) {
    drop(net, c, position, NET4DROP_JAVA);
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
Served serveReady(Socket4net* net, int64_t now, EngineMessage** out, bool* served = nullptr) {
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
  fd_set readSet;   // of the listening socket and the live connections not held back
  fd_set writeSet;  // of the live connections with output queued
  fd_set errorSet;  // of the live connections
  int64_t waitMs;   // the wait of the select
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

// Selects on the non-empty kept sets for at most poll->waitMs, as select
// on copies of them (q4selectKept); poll's sets then hold the answer (those
// of empty kept sets are empty). The result of select.
int selectOn(const Receive4net& r, Poll* poll) {
  timeval limit;
  limit.tv_sec = static_cast<long>(poll->waitMs / 1000);
  limit.tv_usec = static_cast<long>(poll->waitMs % 1000) * 1000;
  const fd_set* const kept[3] = {r.keptRead.fd_count ? &r.keptRead : nullptr,
                                 r.keptWrite.fd_count ? &r.keptWrite : nullptr,
                                 r.keptError.fd_count ? &r.keptError : nullptr};
  fd_set* const answer[3] = {&poll->readSet, &poll->writeSet, &poll->errorSet};
  for (int k = 0; k < 3; k++) {
    if (!kept[k]) answer[k]->fd_count = 0;
  }
  return q4selectKept(kept, r.keptVersion, answer, &limit);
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

// Marks the answer in poll's sets at time now: each readable connection
// (found by its socket in the index) is marked ready and joins the ring,
// every queue is offered to its socket, a connection in the error set is
// dropped, and the connections whose stall deadline has come are judged,
// in list order. The cost is that of the sockets in the answer, the queues
// and the deadlines due, not of the list.
Marked markAnswer(Socket4net* net, const Poll& poll, int64_t now) {
  Receive4net& r = net->receive;
  Marked m = {false, false};
  for (u_int i = 0; i < poll.readSet.fd_count; i++) {
    SOCKET s = poll.readSet.fd_array[i];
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
  for (u_int i = 0; i < poll.errorSet.fd_count; i++) {
    Connection4net* c = indexFind(r, poll.errorSet.fd_array[i]);
    if (c && c->connected) {
      drop(net, c, net->lastServed, NET4DROP_URGENT);
      m.dropped = true;
    }
  }
  // The deadlines that have come (the heap's members due, found from its
  // first), judged in list order.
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
      if (c->connected && c->position > 0 && judge(net, c, c->position, now)) m.dropped = true;
    }
  }
  return m;
}

// Polls once and marks the answer: copies the kept sets, selects for at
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
  int32_t live = r.liveCount;
  if (live >= static_cast<int32_t>(NET4CONNECTIONS_MAX)) {
    dropGone(net);
    live = r.liveCount;
  }
  if (live >= static_cast<int32_t>(NET4CONNECTIONS_MAX)) {
    if (r.fullAt == 0) r.fullAt = now;
    if (now - r.fullAt < kRoomWaitMs) return 0;  // the receive leaves it waiting meanwhile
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
  const unsigned char* port = reinterpret_cast<const unsigned char*>(&peer.sin_port);
  const unsigned char* addr = reinterpret_cast<const unsigned char*>(&peer.sin_addr);
  uint32_t portValue = static_cast<uint32_t>(port[0] | (port[1] << 8));
  uint32_t addrValue = static_cast<uint32_t>(addr[0] | (addr[1] << 8) | (addr[2] << 16)) |
                       (static_cast<uint32_t>(addr[3]) << 24);
  c->id = portValue + addrValue;
  return 1;
}

}  // namespace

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

// Brings the caches to what follows from c's state: the counts and kept
// sets it belongs in (under its socket; one that changed its socket leaves
// them under the old one), the ring when it is ready and alive, the timer
// heap when it has a stall deadline. Costs what c's own entries cost.
void refresh(Socket4net* net, Connection4net* c) {
  Receive4net& r = net->receive;
  uint8_t want = wantedOf(c);
  uint8_t had = c->kept;
  if (want != had || (had != 0 && c->keptSocket != c->socket)) {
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
  bool ring = (want & keptLive) && c->ready;
  if (ring && !c->inRing) {
    ringAdd(r, c);
  } else if (!ring && c->inRing) {
    ringRemove(r, c);
  }
  int64_t due = (want & keptLive) ? stallDue(c) : kNoStall;
  if (due == kNoStall) {
    timerRemove(r, c);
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

extern "C" {

int32_t socket4netConnected(Socket4net* net) {
  int32_t status = acceptWaiting(net);
  afterCall(net);
  return status;
}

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
