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
    set.fd_count--;
    memmove(set.fd_array + i, set.fd_array + i + 1, (set.fd_count - i) * sizeof(SOCKET));
    return;
  }
}

void indexAdd(Receive4net& r, SOCKET s, Connection4net* c) {
  if (r.indexCount >= static_cast<int32_t>(FD_SETSIZE)) return;
  uint32_t i = indexHome(s);
  while (r.indexOwner[i]) i = indexNext(i);
  r.indexSocket[i] = s;
  r.indexOwner[i] = c;
  r.indexCount++;
}

void indexRemove(Receive4net& r, SOCKET s, Connection4net* c) {
  uint32_t i = indexHome(s);
  while (r.indexOwner[i] && (r.indexOwner[i] != c || r.indexSocket[i] != s)) i = indexNext(i);
  if (!r.indexOwner[i]) return;
  // The members after it that would no longer be found move back into the
  // gap (deletion by backward shift: no marks of deleted slots).
  for (uint32_t j = indexNext(i); r.indexOwner[j]; j = indexNext(j)) {
    uint32_t home = indexHome(r.indexSocket[j]);
    // j may move to i when its home is not cyclically within (i, j].
    bool within = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (within) continue;
    r.indexSocket[i] = r.indexSocket[j];
    r.indexOwner[i] = r.indexOwner[j];
    i = j;
  }
  r.indexOwner[i] = nullptr;
  r.indexSocket[i] = 0;
  r.indexCount--;
}

Connection4net* ringAfterSearch(const Receive4net& r, int32_t position) {
  Connection4net* const* first = r.ring + r.ringStart;
  Connection4net* const* end = first + r.ringCount;
  Connection4net* const* at = std::upper_bound(
      first, end, position, [](int32_t p, const Connection4net* m) { return p < m->position; });
  return at != end ? *at : nullptr;
}

void ringInsert(Receive4net& r, Connection4net* c) {
  if (r.ringCount >= static_cast<int32_t>(FD_SETSIZE)) return;
  if (r.ringStart + r.ringCount == static_cast<int32_t>(FD_SETSIZE)) {
    std::copy(r.ring + r.ringStart, r.ring + r.ringStart + r.ringCount, r.ring);
    r.ringStart = 0;
  }
  Connection4net** first = r.ring + r.ringStart;
  Connection4net** end = first + r.ringCount;
  Connection4net** at = end;
  // A select's answer comes in list order: each member joins at the end.
  if (r.ringCount > 0 && end[-1]->position > c->position) {
    at = std::lower_bound(first, end, c->position,
                          [](const Connection4net* m, int32_t p) { return m->position < p; });
    std::copy_backward(at, end, end + 1);
  }
  *at = c;
  r.ringCount++;
  c->inRing = 1;
}

void ringErase(Receive4net& r, Connection4net* c) {
  Connection4net** first = r.ring + r.ringStart;
  Connection4net** end = first + r.ringCount;
  // The serve goes round in order: the one served is usually the first.
  if (r.ringCount > 0 && *first == c) {
    r.ringStart = r.ringCount == 1 ? 0 : r.ringStart + 1;
  } else {
    Connection4net** at = std::find(first, end, c);
    if (at == end) return;
    std::copy(at + 1, end, at);
    if (r.ringCount == 1) r.ringStart = 0;
  }
  r.ringCount--;
  c->inRing = 0;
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

}  // namespace q4net
