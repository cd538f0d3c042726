// The structures the receive keeps across its calls (Receive4net): the
// kept sets, the index of live connections by socket, the ring of ready
// connections and the timer heap of stall deadlines. Only the list's owner
// (changeList, receive.cpp) changes them; each operation here costs what
// the connections it names cost, never a walk of the list.
#include <string.h>

#include <algorithm>

#include "transport/internal.h"

namespace q4net {

void setAdd(fd_set& set, SOCKET s) {
  if (set.fd_count < FD_SETSIZE) set.fd_array[set.fd_count++] = s;
}

void setRemove(fd_set& set, SOCKET s, u_int from) {
  for (u_int i = from; i < set.fd_count; i++) {
    if (set.fd_array[i] != s) continue;
    set.fd_array[i] = set.fd_array[--set.fd_count];
    return;
  }
}

void setCopy(fd_set& to, const fd_set& from) {
  to.fd_count = from.fd_count;
  memcpy(to.fd_array, from.fd_array, from.fd_count * sizeof(SOCKET));
}

void indexAdd(Receive4net& r, SOCKET s, Connection4net* c) {
  if (r.indexCount >= static_cast<int32_t>(FD_SETSIZE)) return;
  SOCKET* sockets = r.indexSocket;
  int32_t at = static_cast<int32_t>(std::upper_bound(sockets, sockets + r.indexCount, s) - sockets);
  int32_t after = r.indexCount - at;
  memmove(sockets + at + 1, sockets + at, after * sizeof(SOCKET));
  memmove(r.indexOwner + at + 1, r.indexOwner + at, after * sizeof(Connection4net*));
  sockets[at] = s;
  r.indexOwner[at] = c;
  r.indexCount++;
}

void indexRemove(Receive4net& r, SOCKET s, Connection4net* c) {
  SOCKET* sockets = r.indexSocket;
  int32_t at = static_cast<int32_t>(std::lower_bound(sockets, sockets + r.indexCount, s) - sockets);
  for (; at < r.indexCount && sockets[at] == s; at++) {
    if (r.indexOwner[at] != c) continue;
    int32_t after = r.indexCount - at - 1;
    memmove(sockets + at, sockets + at + 1, after * sizeof(SOCKET));
    memmove(r.indexOwner + at, r.indexOwner + at + 1, after * sizeof(Connection4net*));
    r.indexCount--;
    return;
  }
}

Connection4net* indexFind(const Receive4net& r, SOCKET s) {
  const SOCKET* sockets = r.indexSocket;
  const SOCKET* at = std::lower_bound(sockets, sockets + r.indexCount, s);
  return at != sockets + r.indexCount && *at == s ? r.indexOwner[at - sockets] : nullptr;
}

namespace {

bool ringBefore(const Connection4net* a, int32_t position) {
  return a->position < position;
}

}  // namespace

void ringAdd(Receive4net& r, Connection4net* c) {
  if (r.ringCount >= static_cast<int32_t>(FD_SETSIZE)) return;
  Connection4net** ring = r.ring;
  int32_t at = static_cast<int32_t>(
      std::lower_bound(ring, ring + r.ringCount, c->position, ringBefore) - ring);
  memmove(ring + at + 1, ring + at, (r.ringCount - at) * sizeof(Connection4net*));
  ring[at] = c;
  r.ringCount++;
  c->inRing = 1;
}

void ringRemove(Receive4net& r, Connection4net* c) {
  Connection4net** ring = r.ring;
  Connection4net** at = std::find(ring, ring + r.ringCount, c);
  if (at == ring + r.ringCount) return;
  memmove(at, at + 1, (ring + r.ringCount - at - 1) * sizeof(Connection4net*));
  r.ringCount--;
  c->inRing = 0;
}

Connection4net* ringAfter(const Receive4net& r, int32_t position) {
  Connection4net* const* ring = r.ring;
  Connection4net* const* at = std::lower_bound(ring, ring + r.ringCount, position + 1, ringBefore);
  return at != ring + r.ringCount ? *at : nullptr;
}

namespace {

void timerPlace(Receive4net& r, int32_t i, Connection4net* c) {
  r.timers[i] = c;
  c->timerAt = static_cast<int16_t>(i + 1);
}

// Moves the member at i up or down the heap to its place.
void timerSift(Receive4net& r, int32_t i) {
  Connection4net* c = r.timers[i];
  while (i > 0) {
    int32_t parent = (i - 1) / 2;
    if (r.timers[parent]->due <= c->due) break;
    timerPlace(r, i, r.timers[parent]);
    i = parent;
  }
  for (;;) {
    int32_t child = 2 * i + 1;
    if (child >= r.timerCount) break;
    if (child + 1 < r.timerCount && r.timers[child + 1]->due < r.timers[child]->due) child++;
    if (c->due <= r.timers[child]->due) break;
    timerPlace(r, i, r.timers[child]);
    i = child;
  }
  timerPlace(r, i, c);
}

}  // namespace

void timerSet(Receive4net& r, Connection4net* c, int64_t due) {
  c->due = due;
  if (c->timerAt == 0) {
    if (r.timerCount >= static_cast<int32_t>(FD_SETSIZE)) return;
    timerPlace(r, r.timerCount++, c);
  }
  timerSift(r, c->timerAt - 1);
}

void timerRemove(Receive4net& r, Connection4net* c) {
  if (c->timerAt == 0) return;
  int32_t i = c->timerAt - 1;
  c->timerAt = 0;
  Connection4net* last = r.timers[--r.timerCount];
  if (i == r.timerCount) return;
  timerPlace(r, i, last);
  timerSift(r, i);
}

Connection4net* timerFirst(const Receive4net& r) {
  return r.timerCount > 0 ? r.timers[0] : nullptr;
}

}  // namespace q4net
