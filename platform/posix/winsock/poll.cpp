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

// select over poll: one poll entry per socket, whatever sets it is in. The
// way for every call that the epoll sets do not take.
int pollSelect(fd_set* const sets[3], const struct timeval* timeout) {
  const short wanted[3] = {POLLIN, POLLOUT, POLLPRI};
  // A receive that asks for reading and errors on the same sockets polls
  // each of them once.
  pollfd fds[3 * FD_SETSIZE];
  unsigned short entry[3][FD_SETSIZE];  // poll entry of each set member
  unsigned long count = 0;
  for (int k = 0; k < 3; k++) {
    if (!sets[k]) continue;
    for (u_int i = 0; i < sets[k]->fd_count; i++) {
      int fd = fdOf(sets[k]->fd_array[i]);
      if (fd < 0) return fail(WSAENOTSOCK);
      // Sets usually list the same sockets in the same order: look near
      // the same place first, then everywhere.
      unsigned long at = count;
      for (unsigned long guess :
           {static_cast<unsigned long>(i), static_cast<unsigned long>(i + 1)}) {
        if (guess < count && fds[guess].fd == fd) {
          at = guess;
          break;
        }
      }
      if (at == count) {
        for (unsigned long j = 0; j < count; j++) {
          if (fds[j].fd == fd) {
            at = j;
            break;
          }
        }
      }
      if (at == count) fds[count++] = pollfd{fd, 0, 0};
      fds[at].events |= wanted[k];
      entry[k][i] = static_cast<unsigned short>(at);
    }
  }
  if (count == 0) return fail(WSAEINVAL);

  long long waitMs = -1;
  if (timeout) {
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return fail(WSAEINVAL);
    waitMs = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
  }
  long long deadline = waitMs > 0 ? nowMs() + waitMs : 0;  // a wait of 0 needs no clock
  int n;
  for (;;) {
    int ms = waitMs < 0 ? -1 : static_cast<int>(waitMs > INT_MAX ? INT_MAX : waitMs);
    n = winsockCalls.poll(fds, count, ms);
    if (n >= 0) break;
    if (errno != EINTR) return failErrno();
    if (waitMs >= 0) {
      waitMs = deadline - nowMs();
      if (waitMs < 0) waitMs = 0;
    }
  }

  // Keep the ready sockets in each set, in their order.
  int ready = 0;
  for (int k = 0; k < 3; k++) {
    if (!sets[k]) continue;
    u_int kept = 0;
    for (u_int i = 0; i < sets[k]->fd_count; i++) {
      short got = n > 0 ? fds[entry[k][i]].revents : 0;
      if (got & POLLNVAL) return fail(WSAENOTSOCK);
      bool isReady;
      if (k == 0) {
        // A closed or failed connection reads as readable: recv reports it.
        isReady = got & (POLLIN | POLLHUP | POLLERR);
      } else if (k == 1) {
        isReady = got & (POLLOUT | POLLHUP | POLLERR);
      } else {
        isReady = got & POLLPRI;
      }
      if (isReady) sets[k]->fd_array[kept++] = sets[k]->fd_array[i];
    }
    sets[k]->fd_count = kept;
    ready += static_cast<int>(kept);
  }
  return ready;
}

}  // namespace q4winsock
