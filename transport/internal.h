// What the transport's source files share.
#pragma once

#include <stdint.h>

#include <bit>
#include <q4/clock.h>

#include "engine/list.h"
#include "transport/transport.h"
#include "transport/wire.h"

namespace q4net {

// The detail number for a Windows Sockets error: the codes of Windows Sockets
// 1.1, in ascending order, become 80273 to 80322. Other numbers go through
// the same arithmetic and are then not unique.
int32_t foldError(int error);

// foldError of the last failed Windows Sockets call.
int32_t net4errorNumber();

// Reports the last Windows Sockets failure on context; returns the status.
int32_t reportSocket(EngineContext* context);

// Reports a failed message buffer or connection allocation.
int32_t reportMemory(EngineContext* context);

// Limits of the per-connection state machine.
enum : uint32_t {
  // Connections served at once: with the listening socket they fill one
  // socket set of 64. The documented transport accepts more and leaves
  // those that do not fit the set unpolled; ours turns them away
  // (socket4netConnected).
  NET4CONNECTIONS_MAX = FD_SETSIZE - 1,
  // Queued output of one connection; more than the largest message that the
  // two 16-bit lengths can describe, so that one reply always fits. (The
  // documented send queues nothing: it waits for room, then blocks.)
  NET4OUTPUT_MAX = 256 * 1024,
  // Back-pressure: a connection whose queued output passes the high mark is
  // neither read nor served until the queue is below the low mark again, so
  // that a client that reads its replies more slowly than it sends requests
  // is slowed down by TCP instead of overflowing the queue. The gap between
  // the high mark and NET4OUTPUT_MAX holds the one reply that may still come
  // for a message handed out before the mark was passed.
  NET4OUTPUT_HIGH = 64 * 1024,
  NET4OUTPUT_LOW = 16 * 1024,
};
// Send and receive buffer of each accepted socket, set on the listening
// socket, whose accepted sockets take it. The documented size is 512 bytes;
// ours holds several whole messages: with buffers of a few hundred bytes a
// message of 8 KiB needs many round trips of the TCP window (4 messages a
// second on Windows Sockets), and under load the clients are dropped by the
// send time-out.
constexpr int32_t kSocketBuffer = 64 * 1024;
// A connection that makes no progress for this long in the middle of a
// message, or whose queued output makes none, is dropped; it is judged only
// right after a look at its socket (poll.cpp, judge), and every byte the
// system takes from its queue is progress. The documented
// limits are 5000 empty polls within one receive call and a 5-second wait
// for room in each send; ours is one time for both, measured across calls.
constexpr int64_t kStallMs = 5000;
// Reports of refused clients and of descriptor exhaustion: at most one in
// this time.
constexpr int64_t kReportGapMs = 1000;

// Milliseconds of the server's clock (<q4/clock.h>): every deadline and
// budget of the transport is measured on it, and every wait it asks of a
// select is turned into real time by q4clock::realWaitMs.
inline int64_t nowMs() {
  return q4clock::nowMs();
}

// Sends what connection c has queued, without waiting. Returns false when
// the socket failed; the connection is then dropped (no report). Every byte
// the system takes is progress: the queue's stall clock (outputAt) moves.
bool flushOutput(Connection4net* c, int64_t now);

// True when c's client ended its input and nothing was held against it: its
// replies and its notice are owed and its socket closes in order (the
// system sends what it holds before the end). A client dropped for cause is
// closed with a reset.
inline bool endedInOrder(const Connection4net* c) {
  return c->inputEnded && !c->outputBroken &&
         (c->dropReason == NET4DROP_NONE || c->dropReason == NET4DROP_CLOSED);
}

// Hands what c has queued to the system, for a client whose socket is to be
// closed in order: what the socket does not take now is taken by a send
// buffer made large enough for it (the system sends it after the close).
// True when nothing is left queued.
bool handOverOutput(Connection4net* c, int64_t now);

// Keeps why c was dropped: the first reason found stands.
inline void noteDrop(Connection4net* c, uint8_t reason) {
  if (c->dropReason == NET4DROP_NONE) c->dropReason = reason;
}

// Drops connection c for good after its output failed (NET4DROP_RESET) or
// stalled or overflowed (NET4DROP_OUTPUT): the queue is released and nothing
// more is sent to it.
void breakOutput(Connection4net* c, uint8_t reason);

// True when c is a member of its owner's list (false without an owner).
bool listed(Connection4net* c);

// What happens to a connection of net's list (changeList).
enum class ListChange : uint8_t {
  accepted,  // appended at the end of the list
  dropped,   // stays listed, no longer alive (connected 0): nothing more is read or served
  removed,   // taken out of the list (when it is listed)
  changed,   // its state changed (ready mark, input, output, hold, clocks, socket)
};

// The sets and counts a connection is in (Connection4net::kept).
enum Kept : uint8_t {
  keptLive = 1,   // counted in liveCount
  keptRead = 2,   // in keptRead: alive, not held back, its input not ended
  keptWrite = 4,  // in keptWrite: alive with output queued
  keptError = 8,  // in keptError and the index: alive with a socket
};

// The one place where the connection list, and what follows from it,
// changes: every accept, drop, disconnect and free goes through it, and so
// does every change of a connection's state that the receive's caches
// follow. Its caches (Receive4net): each listed connection's position
// (a removal moves the later members up one place), the counts, the kept
// sets, the index by socket, the ring of ready connections and the timer
// heap of stall deadlines. A drop clears the connection's ready mark and
// its input. lastServed is the engine's to read and is left as it is (the
// turn goes on from that position).
void changeList(Socket4net* net, Connection4net* c, ListChange change);

// changeList(owner, c, changed) for a connection that has an owner.
inline void stateChanged(Connection4net* c) {
  if (c->owner) changeList(c->owner, c, ListChange::changed);
}

// The structures of Receive4net that changeList keeps (kept.cpp); none
// walks the list.
// A kept set: s appended (when there is room); s taken out of the members
// from `from` on, the others keeping their order.
void setAdd(fd_set& set, SOCKET s);
void setRemove(fd_set& set, SOCKET s, u_int from);
// The index of live connections by socket: add, remove, and the connection
// of socket s (null when none; the first one added of a socket listed
// twice).
void indexAdd(Receive4net& r, SOCKET s, Connection4net* c);
void indexRemove(Receive4net& r, SOCKET s, Connection4net* c);
constexpr uint32_t kIndexSlots = 2 * FD_SETSIZE;
static_assert((kIndexSlots & (kIndexSlots - 1)) == 0, "the index's size is a power of two");
// The home slot of socket s (Fibonacci hashing: the top bits of a
// product), and the slot after slot i.
inline uint32_t indexHome(SOCKET s) {
  constexpr int kBits = std::countr_zero(kIndexSlots);
  return static_cast<uint32_t>((static_cast<uint64_t>(s) * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
}
inline uint32_t indexNext(uint32_t i) {
  return (i + 1) & (kIndexSlots - 1);
}
inline Connection4net* indexFind(const Receive4net& r, SOCKET s) {
  for (uint32_t i = indexHome(s); r.indexOwner[i]; i = indexNext(i)) {
    if (r.indexSocket[i] == s) return r.indexOwner[i];
  }
  return nullptr;
}
// The ring of ready connections, in list order (by position): c joins it
// or leaves it (inRing follows); the first member after list position
// `position`, or null. (In line for a ring of no member or of c alone, as
// with one busy client; ringInsert and ringErase do the rest.)
void ringInsert(Receive4net& r, Connection4net* c);
void ringErase(Receive4net& r, Connection4net* c);
inline void ringAdd(Receive4net& r, Connection4net* c) {
  if (r.ringCount != 0) {
    ringInsert(r, c);
    return;
  }
  r.ringStart = 0;
  r.ring[0] = c;
  r.ringCount = 1;
  c->inRing = 1;
}
inline void ringRemove(Receive4net& r, Connection4net* c) {
  if (!c->inRing) return;
  if (r.ringCount != 1 || r.ring[r.ringStart] != c) {
    ringErase(r, c);
    return;
  }
  r.ringStart = 0;
  r.ringCount = 0;
  c->inRing = 0;
}
Connection4net* ringAfterSearch(const Receive4net& r, int32_t position);
inline Connection4net* ringAfter(const Receive4net& r, int32_t position) {
  if (r.ringCount == 0) return nullptr;
  Connection4net* first = r.ring[r.ringStart];
  return first->position > position ? first : ringAfterSearch(r, position);
}
// The ring's member i (0 to ringCount - 1), in list order.
inline Connection4net* ringMember(const Receive4net& r, int32_t i) {
  return r.ring[r.ringStart + i];
}
// The timer heap: c's deadline set to due (joining the heap when it is not
// in it), c taken out, and the member due first (null when none).
void timerSet(Receive4net& r, Connection4net* c, int64_t due);
void timerRemove(Receive4net& r, Connection4net* c);
inline Connection4net* timerFirst(const Receive4net& r) {
  return r.timerCount > 0 ? r.timers[0] : nullptr;
}

// What must hold of net between two transport calls: the list is a ring
// whose length is a walk's count and listedCount; each member's position is
// its place in a walk; the pending connection is not listed; and every
// cache is what a rebuild from the connections gives: the counts, the kept
// sets (as sets), the index (sorted, its members those of keptError), the
// ring (its members exactly the ready live connections, in list order), the
// timer heap (its members exactly the live connections with a stall
// deadline, each with that deadline, in heap order). Null when all holds,
// else what broke, in words.
const char* checkInvariants(const Socket4net* net);

// Runs checkInvariants after a transport call when the environment variable
// Q4_NET_CHECK is set to anything but 0 (the test suites set it), and ends
// the process with the broken invariant on standard error. Otherwise it costs
// one test of a flag read once.
void afterCall(const Socket4net* net);

// afterCall(net) when the scope ends, for an operation with several returns.
struct CheckAfter {
  const Socket4net* net;
  ~CheckAfter() { afterCall(net); }
};

// Releases c's queue, if any.
void releaseOutput(Connection4net* c);

// Bytes queued on c.
inline uint32_t queuedOf(const Connection4net* c) {
  return c->output ? c->outputEnd - c->outputStart : 0;
}

// Linger on with time 0, so that closing s resets the connection at once and
// drops unsent data: no time-wait state is left behind. The result of
// setsockopt (SOCKET_ERROR on failure, nothing reported).
int setResetOnClose(SOCKET s);

// Takes a spare descriptor into net->spare when it has none; no report.
void holdSpare(Socket4net* net);

// Wait up to ms milliseconds of the server's clock for s alone to be
// readable, or in select's error set; each returns the result of select (1 ready, 0 time-out,
// SOCKET_ERROR on failure).
int waitReadable(SOCKET s, long ms);
int waitError(SOCKET s, long ms);

// The longest wait of the server thread for traffic, in socket4netReceive
// and socket4netConnected (the documented waits are 10 seconds and 1
// second). A host learns that it is to stop only between the engine's
// calls, and neither the host nor the engine can reach the transport's
// select: this bound is how soon a stop, a restart or an idle time-out of
// the engine is seen when no client sends anything. The engine may ask for
// less (Socket4net::waitLimitMs), and stall deadlines cut it further. Each
// wake of an idle server costs a select over every connection (0.055-0.069%
// of a core with 63 idle clients here, bench/echo/idle_cpu.py): 400 ms keeps
// that cost low and a stop well under a second.
constexpr int64_t kWaitMostMs = 400;

// The wait of the call now beginning: kWaitMostMs, or the engine's limit
// when that is shorter.
inline int64_t waitBound(const Socket4net* net) {
  return net->waitLimitMs > 0 && net->waitLimitMs < kWaitMostMs ? net->waitLimitMs : kWaitMostMs;
}

// Sets socket option name at level to value (an int32_t, or a struct such as
// linger), passed as Windows Sockets takes it: the bytes of value and their
// count. The result of setsockopt: 0, or SOCKET_ERROR (nothing reported).
template <typename Value>
int setOption(SOCKET s, int level, int name, const Value& value) {
  return setsockopt(s, level, name, reinterpret_cast<const char*>(&value),
                    static_cast<int>(sizeof value));
}

}  // namespace q4net
