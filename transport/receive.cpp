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

// Moves the stall clocks of net's connections past a pause of `gap` ms that
// ended at now: what a client did before the pause still counts, the pause
// does not.
void skipPause(Socket4net* net, int64_t gap, int64_t now) {
  forEachListed(net, [&](Connection4net* c, int32_t) {
    c->inputAt = std::min(c->inputAt + gap, now);
    if (c->output) c->outputAt = std::min(c->outputAt + gap, now);
  });
}

// Listed connections still alive: those a select covers.
int32_t countConnected(Socket4net* net) {
  int32_t n = 0;
  forEachListed(net, [&](Connection4net* c, int32_t) { n += c->connected ? 1 : 0; });
  return n;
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
// The candidates of the answer (Socket4net::candidates) hold every
// connection that can be ready: those the select marked, those with a
// message in hand, and each one served (only a served connection becomes
// ready again). So they are walked instead of the list, from the first one
// after lastServed, and the list only once one has left it since the
// answer was taken.
Served serveReady(Socket4net* net, int64_t now, EngineMessage** out, bool* served = nullptr) {
  const Receive4net& r = net->receive;
  bool fromCandidates = r.candidatesValid;
  int32_t listed = fromCandidates ? r.listedCount : q4::listLength(net->connections);
  if (listed == 0) return Served::none;
  int32_t last = net->lastServed;
  if (last < 0 || last > listed) last = listed;
  bool wrap = listed >= net->owner->clientCount;
  Served result = Served::none;
  // Serves c when it is ready; true when that ends the walk.
  auto serveIfReady = [&](Connection4net* c, int32_t position) {
    if (!c->ready || !c->connected || c->heldBack) return false;
    if (served) *served = true;
    result = serve(net, c, position, now, out);
    return result != Served::none;
  };
  if (fromCandidates) {
    const int32_t* at = r.candidateAt;
    int32_t count = r.candidateCount;
    int32_t after = static_cast<int32_t>(std::upper_bound(at, at + count, last) - at);
    for (int32_t i = after; i < count; i++) {
      if (serveIfReady(r.candidates[i], at[i])) return result;
    }
    if (!wrap) return Served::none;
    for (int32_t i = 0; i < after; i++) {
      if (serveIfReady(r.candidates[i], at[i])) return result;
    }
    return result;
  }
  // The positions after the one served last, then (with the wrap) those up
  // to it.
  if (forEachListed(net, [&](Connection4net* c, int32_t position) {
        return position > last && serveIfReady(c, position);
      })) {
    return result;
  }
  if (!wrap) return Served::none;
  forEachListed(net, [&](Connection4net* c, int32_t position) {
    return position > last || serveIfReady(c, position);
  });
  return result;
}

// True when s is the next member of a select result walked in list order,
// and *at then moves past it. False otherwise: the caller, finding the
// result out of list order, looks s up in the whole set (anywhereIn).
bool inResult(const fd_set& set, u_int* at, SOCKET s) {
  if (*at < set.fd_count && set.fd_array[*at] == s) {
    ++*at;
    return true;
  }
  return false;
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
// mark the answer, then serve it.

// Serves the connections marked ready while the answer of the last select is
// open and no older than kAnswerAgeMs, and closes it otherwise. (The
// documented receive selects on every call and serves one message of the
// answer; ours serves the whole answer over the following calls.) True when
// the call ends here: *out is then the message, or null when a client was
// dropped, a failure reported, a Java client served, or the answer used up
// with a client waiting to be accepted. False when a new select is to be
// made: the answer is closed. *served becomes true when a connection was
// served (read from).
bool serveOpenAnswer(Socket4net* net, int64_t now, EngineMessage** out, bool* served) {
  Receive4net& r = net->receive;
  r.javaServed = 0;
  if (r.answerOpen && now - r.answerAt <= kAnswerAgeMs) {
    Served s = serveReady(net, now, out, served);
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

// No stall deadline (stallDue).
constexpr int64_t kNoStall = INT64_MAX;

// When live connection c is to be judged stalled (ms), unless it makes
// progress first: its input stopped in the middle of a message (a whole
// message in hand, or input held back, waits for us, not for the client, and
// the end of a client's input leaves nothing to wait for), or its queued
// output. kNoStall when neither runs.
int64_t stallDue(const Connection4net* c) {
  int64_t due = kNoStall;
  if (c->inputHave > 0 && !c->ready && !c->heldBack && !c->inputEnded &&
      c->protocol != protocolJava) {
    due = c->inputAt + kStallMs;
  }
  if (c->output) due = std::min(due, c->outputAt + kStallMs);
  return due;
}

// The sets of one select over the listening socket and the live
// connections, and how long it may wait.
struct Poll {
  fd_set readSet;   // the listening socket, then the live connections not held back
  fd_set writeSet;  // the live connections with output queued
  fd_set errorSet;  // the live connections
  bool listening;   // the listening socket is in readSet
  int64_t waitMs;   // the wait of the select
};

// Fills the sets of poll for a receive at time now; poll->waitMs comes with
// the wait so far and is cut where the sets need it. The read set holds the
// listening socket first (unless accepting rests), then each live connection
// in list order; the error set the same connections; the write set those
// with output queued. A dropped connection is no longer watched: it has
// nothing more for the engine, which disconnects it. False when there is
// nothing to select on.
bool buildSets(Socket4net* net, int64_t now, Poll* poll) {
  Receive4net& r = net->receive;
  poll->readSet.fd_count = poll->writeSet.fd_count = poll->errorSet.fd_count = 0;
  poll->listening = !r.acceptPaused || r.descriptorFreed || now - r.pausedAt >= kReportGapMs;
  if (r.fullAt != 0) {
    // A client waits for room: the listening socket rests until a place is
    // free or the wait is over.
    if (countConnected(net) < static_cast<int32_t>(NET4CONNECTIONS_MAX)) {
      r.fullAt = 0;
    } else if (now - r.fullAt < kRoomWaitMs) {
      poll->listening = false;
      poll->waitMs = std::min(poll->waitMs, r.fullAt + kRoomWaitMs - now);
    }
  }
  if (poll->listening) addTo(poll->readSet, net->listenSocket);
  // A connection held back by its queued output is not read (nor served from
  // what it has in hand) until the queue drains below the low mark; one whose
  // client ended its input is not read again. The wait ends at the first
  // stall deadline, so that the verdict follows a look at the sockets.
  forEachListed(net, [&](Connection4net* c, int32_t) {
    if (!c->connected) return;
    if (!c->heldBack && !c->inputEnded) addTo(poll->readSet, c->socket);
    addTo(poll->errorSet, c->socket);
    if (c->output) addTo(poll->writeSet, c->socket);
    if (c->ready && !c->heldBack) poll->waitMs = 0;  // a whole message is in hand already
    int64_t due = stallDue(c);
    if (due != kNoStall) poll->waitMs = std::max<int64_t>(0, std::min(poll->waitMs, due - now));
  });
  return poll->readSet.fd_count != 0 || poll->writeSet.fd_count != 0;
}

// Selects on the non-empty sets of poll for at most poll->waitMs; the sets
// then hold the answer. The result of select.
int selectOn(Poll* poll) {
  timeval limit;
  limit.tv_sec = static_cast<long>(poll->waitMs / 1000);
  limit.tv_usec = static_cast<long>(poll->waitMs % 1000) * 1000;
  return select(0, poll->readSet.fd_count ? &poll->readSet : nullptr,
                poll->writeSet.fd_count ? &poll->writeSet : nullptr,
                poll->errorSet.fd_count ? &poll->errorSet : nullptr, &limit);
}

// What marking a select's answer found.
struct Marked {
  bool listenReady;  // a client waits to be accepted
  bool dropped;      // a connection was dropped, or its output failed
  int32_t live;      // listed connections still connected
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

// One pass of marking the answer in poll's sets on the listed connections at
// time now (markAnswer): a readable connection is marked ready, a writable
// one's queue is sent, one in the error set is dropped; the candidates,
// m->listenReady and m->live are set afresh, m->dropped only ever becomes
// true. In order, each socket is taken to be the next one of its result
// (inResult); anywhere, it is looked for in the whole result (anywhereIn).
// True when the results were read to their ends in order. Each kind of pass
// is compiled on its own and the walk counts in locals, written to m once at
// the end: the walk over every connection then costs what it did when it
// was written inside socket4netReceive (callgrind, bench/echo).
template <bool anywhere>
bool markPass(Socket4net* net, const Poll& poll, int64_t now, Marked* m) {
  Receive4net& r = net->receive;
  u_int atRead = 0, atWrite = 0, atError = 0;
  auto in = [&](const fd_set& set, u_int* at, SOCKET s) {
    if constexpr (anywhere) {
      return anywhereIn(set, s);
    } else {
      return inResult(set, at, s);
    }
  };
  m->listenReady = poll.listening && in(poll.readSet, &atRead, net->listenSocket);
  int32_t candidates = 0, listedCount = 0, live = 0;
  bool dropped = false;
  forEachListed(net, [&](Connection4net* c, int32_t position) {
    if (c->connected) {
      bool readable = in(poll.readSet, &atRead, c->socket);
      bool writable = c->output && in(poll.writeSet, &atWrite, c->socket);
      bool failed = in(poll.errorSet, &atError, c->socket);
      (void)writable;
      if (readable) c->ready = 1;
      // Queued output is offered to the socket on every look, writable or
      // not: the system takes bytes before select says writable (a third of
      // its send buffer free), and each byte taken is progress.
      if (c->output && !flushOutput(c, now)) dropped = true;
      // A connection in the error set (urgent data, for one) is dropped,
      // so that it cannot keep every later call returning at once: the
      // documented receive returned null and marked nothing, and the same
      // socket answered the next select again.
      if (failed && c->connected) {
        drop(net, c, net->lastServed, NET4DROP_URGENT);
        dropped = true;
      }
      if (c->connected && judge(net, c, position, now)) dropped = true;
    }
    listedCount = position;
    live += c->connected;
    if (c->ready) {
      // More than a set holds only with dropped connections still listed
      // (one that broke off its output keeps its mark): the list is
      // walked then.
      if (candidates < static_cast<int32_t>(FD_SETSIZE)) {
        r.candidates[candidates] = c;
        r.candidateAt[candidates] = position;
      }
      candidates++;
    }
  });
  r.candidateCount = candidates;
  r.listedCount = listedCount;
  m->live = live;
  if (dropped) m->dropped = true;
  return atRead == poll.readSet.fd_count && atWrite == poll.writeSet.fd_count &&
         atError == poll.errorSet.fd_count;
}

// Marks the answer in poll's sets on the connections at time now and fills
// the candidates (Receive4net::candidates), valid unless more are ready
// than a set holds. The results come back in the order the sets were built;
// should a system answer in another order, a second pass looks for each
// socket in the whole result instead.
Marked markAnswer(Socket4net* net, const Poll& poll, int64_t now) {
  Marked m = {false, false, 0};
  if (!markPass<false>(net, poll, now, &m)) markPass<true>(net, poll, now, &m);
  Receive4net& r = net->receive;
  r.candidatesValid = r.candidateCount <= static_cast<int32_t>(FD_SETSIZE);
  return m;
}

// Polls once and marks the answer: builds the sets, selects for at most
// waitMs (without waiting when served: a call that has read from a client
// already, part of a message, only looks for more), marks the connections
// and fills the candidates; the answer is then open, and *now the time it
// came. True when the answer is to be served in this call. False when the
// call returns null: nothing to watch, a failed select (reported), a
// connection dropped, a client waiting to be accepted first, or a wait that
// ended with nothing ready.
bool pollOnce(Socket4net* net, int64_t* now, int64_t waitMs, bool served) {
  Receive4net& r = net->receive;
  Poll poll;
  poll.waitMs = waitMs;
  if (!buildSets(net, *now, &poll)) return false;
  if (served) poll.waitMs = 0;
  int64_t before = *now;
  int ready = selectOn(&poll);
  if (ready < 0) {
    reportSocket(net->context);
    return false;
  }
  // A select that did not wait took no time worth a clock read: the call's
  // time stands for the whole pass.
  if (poll.waitMs > 0) {
    *now = nowMs();
    int64_t late = *now - before - poll.waitMs;
    if (late > kPauseMs) skipPause(net, late, *now);
  }
  r.answerOpen = 1;
  r.answerAt = *now;
  Marked m = markAnswer(net, poll, *now);
  net->clientWaiting = !poll.listening || m.listenReady;
  if (m.dropped) return false;
  // A client waiting to be accepted comes first: null lets the engine's next
  // socket4netConnected take it; the answer serves the calls after that.
  // With every place taken the answer comes first instead: clients that have
  // gone are found in it and make room, so that a client that comes as
  // another leaves is not turned away.
  r.listenReady = 0;
  if (m.listenReady) {
    if (m.live < static_cast<int32_t>(NET4CONNECTIONS_MAX)) return false;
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
  int32_t live = countConnected(net);
  if (live >= static_cast<int32_t>(NET4CONNECTIONS_MAX)) {
    dropGone(net);
    live = countConnected(net);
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
  uint32_t portValue = port[0] | (port[1] << 8);
  uint32_t addrValue =
      addr[0] | (addr[1] << 8) | (addr[2] << 16) | (static_cast<uint32_t>(addr[3]) << 24);
  c->id = portValue + addrValue;
  return 1;
}

}  // namespace

namespace q4net {

void changeList(Socket4net* net, Connection4net* c, ListChange change) {
  Receive4net& r = net->receive;
  switch (change) {
    case ListChange::accepted:
      engine4listAddAfter(&net->connections, net->connections.last, c);
      // Added at the end: the positions of the answer's candidates stay. A
      // connection object that comes with a mark already is served by a walk.
      r.listedCount++;
      if (c->ready) r.candidatesValid = 0;
      break;
    case ListChange::dropped:
      // Still listed, at the same position: a candidate that is no longer
      // ready and alive is passed over by the serve.
      c->ready = 0;
      c->inputHave = 0;
      connection4netConnected(c, 0);
      break;
    case ListChange::removed:
      // Only a listed connection is taken out: one that was never accepted,
      // or is removed a second time, leaves the list as it is. The members
      // after it move up one place: the candidates no longer hold their
      // positions.
      if (!listed(c)) return;
      engine4listRemove(&net->connections, c);
      r.candidatesValid = 0;
      break;
  }
}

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
  if (!r.candidatesValid) return nullptr;
  if (r.listedCount != length) return "listedCount is not the list's length";
  if (r.candidateCount < 0 || r.candidateCount > static_cast<int32_t>(FD_SETSIZE)) {
    return "candidateCount is out of bounds";
  }
  int32_t next = 0;
  const char* broken = nullptr;
  q4::walkList<Connection4net>(list, [&](Connection4net* c, int32_t position) {
    if (next < r.candidateCount && r.candidateAt[next] == position) {
      if (r.candidates[next] != c) broken = "a candidate is not the member at its position";
      next++;
    } else if (next < r.candidateCount && r.candidateAt[next] < position) {
      broken = "candidate positions do not rise";
    } else if (c->ready && c->connected) {
      broken = "a connection marked ready is not among the candidates";
    }
    return broken != nullptr;
  });
  if (broken) return broken;
  if (next != r.candidateCount) return "a candidate lies past the end of the list";
  return nullptr;
}

void afterCall(const Socket4net* net) {
  static const bool on = [] {
    const char* v = getenv("Q4_NET_CHECK");
    return v && *v && strcmp(v, "0") != 0;
  }();
  if (!on || !net) return;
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
  int64_t now = nowMs();
  Receive4net& r = net->receive;
  if (r.leftAt != 0 && now - r.leftAt > kPauseMs) skipPause(net, now - r.leftAt, now);
  EngineMessage* out = nullptr;
  bool served = false;
  if (!serveOpenAnswer(net, now, &out, &served)) {
    // The wait is waitBound (the documented 10 seconds kept a host from
    // seeing its stop, and an engine from dropping an idle client, for that
    // long), cut to the first stall deadline; none when a whole message is
    // in hand, or when this call has read from a client already.
    if (pollOnce(net, &now, waitBound(net), served)) out = serveAnswer(net, now);
  }
  r.leftAt = now;
  afterCall(net);
  return out;
}

}  // extern "C"
