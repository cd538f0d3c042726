// select over sets that the caller keeps from one call to the next.
//
// A server that watches the same sockets call after call keeps its three
// sets and changes them only where a socket changed. q4selectKept selects
// on copies of them, as select does on its sets: the answer goes to
// `answer` (each non-null where `kept` is), the kept sets are only read.
// `version` is a number the caller changes whenever it changes a kept set
// (0: unknown). The same kept sets with the same version as at the last
// call promise the same members, so that the layer need not compare or
// copy them again. The result and the errors are select's.
#pragma once

#include <stdint.h>
#include <winsock.h>

int q4selectKept(const fd_set* const kept[3], uint32_t version, fd_set* const answer[3],
                 const struct timeval* timeout);
