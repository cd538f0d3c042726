// select over sets that the caller keeps from one call to the next (see the
// POSIX layer's q4/keptselect.h for the contract). Windows Sockets has no
// such call: the kept sets are copied into the answer, which select then
// overwrites, as a caller that builds its sets each time would.
#pragma once

#include <winsock.h>

#include <stdint.h>
#include <string.h>

inline int q4selectKept(const fd_set* const kept[3], uint32_t, fd_set* const answer[3],
                        const struct timeval* timeout) {
  fd_set* sets[3] = {nullptr, nullptr, nullptr};
  for (int k = 0; k < 3; k++) {
    if (!kept[k]) continue;
    answer[k]->fd_count = kept[k]->fd_count;
    memcpy(answer[k]->fd_array, kept[k]->fd_array, kept[k]->fd_count * sizeof(SOCKET));
    sets[k] = answer[k];
  }
  // (The system's select takes the time-out as a pointer to change.)
  struct timeval limit;
  if (timeout) limit = *timeout;
  return select(0, sets[0], sets[1], sets[2], timeout ? &limit : nullptr);
}
