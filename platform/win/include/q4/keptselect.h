// select over sets that the caller keeps from one call to the next, with
// the answer as a list (see the POSIX layer's q4/keptselect.h for the
// contract). Windows Sockets has no such call: the kept sets are copied,
// select answers in the copies, as for a caller that builds its sets each
// time, and their members are listed.
#pragma once

#include <winsock.h>

#include <stdint.h>
#include <string.h>

struct SelectReady {
  SOCKET socket;
  int set;
};

inline int q4selectReady(const fd_set* const kept[3], uint32_t, SelectReady* ready,
                         const struct timeval* timeout) {
  fd_set copies[3];
  fd_set* sets[3] = {nullptr, nullptr, nullptr};
  for (int k = 0; k < 3; k++) {
    if (!kept[k]) continue;
    copies[k].fd_count = kept[k]->fd_count;
    memcpy(copies[k].fd_array, kept[k]->fd_array, kept[k]->fd_count * sizeof(SOCKET));
    sets[k] = &copies[k];
  }
  // (The system's select takes the time-out as a pointer to change.)
  struct timeval limit;
  if (timeout) limit = *timeout;
  int result = select(0, sets[0], sets[1], sets[2], timeout ? &limit : nullptr);
  if (result == SOCKET_ERROR) return result;
  int count = 0;
  for (int k = 0; k < 3; k++) {
    if (!sets[k]) continue;
    for (u_int i = 0; i < sets[k]->fd_count; i++)
      ready[count++] = SelectReady{sets[k]->fd_array[i], k};
  }
  return count;
}
