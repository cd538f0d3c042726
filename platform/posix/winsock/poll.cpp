// select over poll, the way of every select that the epoll set (epoll.cpp)
// does not take; it works for any descriptor number.
#include <winsock.h>

#include <errno.h>
#include <limits.h>
#include <poll.h>

#include <chrono>

#include "platform/posix/winsock/calls.h"
#include "platform/posix/winsock/internal.h"

namespace q4winsock {

long long nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool waitOf(const struct timeval* timeout, long long* waitMs) {
  *waitMs = -1;
  if (!timeout) return true;
  if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return false;
  *waitMs = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
  return true;
}

namespace {

// One poll of the members of up to three sets: one poll entry per socket,
// whatever sets it is in.
struct Polled {
  pollfd fds[3 * FD_SETSIZE];
  unsigned short entry[3][FD_SETSIZE];  // poll entry of each set member
  unsigned long count = 0;
  int n = 0;  // poll's result
};

// A failed poll (pollSets): the error is errno's.
constexpr int kPollFailed = -1;

// Polls the members of `sets` (null: no set) for at most timeout (null:
// without limit). 0 done; else the Windows Sockets error to fail with, or
// kPollFailed.
int pollSets(const fd_set* const sets[3], const struct timeval* timeout, Polled* p) {
  const short wanted[3] = {POLLIN, POLLOUT, POLLPRI};
  // A receive that asks for reading and errors on the same sockets polls
  // each of them once.
  for (int k = 0; k < 3; k++) {
    if (!sets[k]) continue;
    for (u_int i = 0; i < sets[k]->fd_count; i++) {
      int fd = fdOf(sets[k]->fd_array[i]);
      if (fd < 0) return WSAENOTSOCK;
      // Sets usually list the same sockets in the same order: look near
      // the same place first, then everywhere.
      unsigned long at = p->count;
      if (i < p->count && p->fds[i].fd == fd) {
        at = i;
      } else if (i + 1 < p->count && p->fds[i + 1].fd == fd) {
        at = i + 1;
      } else {
        for (unsigned long j = 0; j < p->count; j++) {
          if (p->fds[j].fd == fd) {
            at = j;
            break;
          }
        }
      }
      if (at == p->count) p->fds[p->count++] = pollfd{fd, 0, 0};
      p->fds[at].events |= wanted[k];
      p->entry[k][i] = static_cast<unsigned short>(at);
    }
  }
  if (p->count == 0) return WSAEINVAL;

  long long waitMs;
  if (!waitOf(timeout, &waitMs)) return WSAEINVAL;
  long long deadline = waitMs > 0 ? nowMs() + waitMs : 0;  // a wait of 0 needs no clock
  for (;;) {
    int ms = waitMs < 0 ? -1 : static_cast<int>(waitMs > INT_MAX ? INT_MAX : waitMs);
    p->n = winsockCalls.poll(p->fds, p->count, ms);
    if (p->n >= 0) return 0;
    if (errno != EINTR) return kPollFailed;
    if (waitMs >= 0) {
      waitMs = deadline - nowMs();
      if (waitMs < 0) waitMs = 0;
    }
  }
}

// Whether member i of set k is ready by the poll: 1 ready, 0 not, -1 when
// its socket is no longer open.
int readyIn(const Polled& p, int k, u_int i) {
  short got = p.n > 0 ? p.fds[p.entry[k][i]].revents : 0;
  if (got & POLLNVAL) return -1;
  if (k == 0) {
    // A closed or failed connection reads as readable: recv reports it.
    return (got & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
  if (k == 1) return (got & (POLLOUT | POLLHUP | POLLERR)) != 0;
  return (got & POLLPRI) != 0;
}

}  // namespace

// select over poll. The way for every call that the epoll sets do not take.
int pollSelect(fd_set* const sets[3], const struct timeval* timeout) {
  Polled p;
  const fd_set* const in[3] = {sets[0], sets[1], sets[2]};
  if (int e = pollSets(in, timeout, &p)) return e == kPollFailed ? failErrno() : fail(e);
  // Keep the ready sockets in each set, in their order.
  int ready = 0;
  for (int k = 0; k < 3; k++) {
    if (!sets[k]) continue;
    u_int kept = 0;
    for (u_int i = 0; i < sets[k]->fd_count; i++) {
      int is = readyIn(p, k, i);
      if (is < 0) return fail(WSAENOTSOCK);
      if (is) sets[k]->fd_array[kept++] = sets[k]->fd_array[i];
    }
    sets[k]->fd_count = kept;
    ready += static_cast<int>(kept);
  }
  return ready;
}

int pollSelectReady(const fd_set* const kept[3], SelectReady* ready,
                    const struct timeval* timeout) {
  Polled p;
  if (int e = pollSets(kept, timeout, &p)) return e == kPollFailed ? failErrno() : fail(e);
  int count = 0;
  for (int k = 0; k < 3; k++) {
    if (!kept[k]) continue;
    for (u_int i = 0; i < kept[k]->fd_count; i++) {
      int is = readyIn(p, k, i);
      if (is < 0) return fail(WSAENOTSOCK);
      if (is) ready[count++] = SelectReady{kept[k]->fd_array[i], k};
    }
  }
  return count;
}

}  // namespace q4winsock
