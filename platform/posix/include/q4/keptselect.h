// select over sets that the caller keeps from one call to the next, with
// the answer as a list.
//
// A server that watches the same sockets call after call keeps its three
// sets and changes them only where a socket changed. q4selectReady selects
// on them as select would on copies of them, and lists the answer instead of
// writing it into sets: one entry for each member that select would leave in
// its set (a socket in two sets that is ready in both has two entries), in
// no given order. The kept sets are only read. `version` is a number the
// caller changes whenever it changes a kept set (0: unknown); the same kept
// sets with the same version as at the last call promise the same members,
// so that the layer need not compare them again. `ready` has room for every
// member of the kept sets. The result is select's, the count of entries, or
// SOCKET_ERROR with select's errors.
#pragma once

#include <stdint.h>
#include <winsock.h>

// One entry of the answer: `socket` is ready in kept set `set` (0 the read
// set, 1 the write set, 2 the error set).
struct SelectReady {
  SOCKET socket;
  int set;
};

int q4selectReady(const fd_set* const kept[3], uint32_t version, SelectReady* ready,
                  const struct timeval* timeout);
