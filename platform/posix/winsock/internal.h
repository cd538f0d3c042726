// What the files of our Windows Sockets layer share: the error of the
// calling thread, the handle of a socket, and the two ways of select (the
// epoll set, epoll.cpp, and poll, poll.cpp). Hidden: none of it is a call
// of Windows Sockets.
#pragma once

#include <winsock.h>

#include <stdint.h>

#include <q4/keptselect.h>

#include <atomic>

namespace q4winsock {

#pragma GCC visibility push(hidden)

extern thread_local int lastError;

// The epoll set of select (epoll.cpp): made by the first start, closed by the
// last clean-up.
void openEpollSet();
void closeEpollSet();
int closeOutOfEpollSet(int fd);

// Descriptors below this have their state in a direct table (winsock.cpp)
// and their registration in the epoll set's; those above it always poll.
constexpr int kDirectStates = 65536;

// Sets lastError to wsaError; SOCKET_ERROR.
int fail(int wsaError);
// fail with the Windows Sockets code of errno.
int failErrno();

// The descriptor of an open socket handle, or -1.
int fdOf(SOCKET s);

// The steady clock in milliseconds (poll.cpp).
long long nowMs();

// The wait of a time-out in milliseconds (-1: none); false when it is not
// valid (poll.cpp).
bool waitOf(const struct timeval* timeout, long long* waitMs);

// Selects on at most this many set members use poll: for a handful of
// sockets poll is one system call as epoll_wait is, and the epoll set is
// kept for the caller that watches many.
constexpr u_int kPollAtMost = 8;

// select over poll, and q4selectReady over it (poll.cpp).
int pollSelect(fd_set* const sets[3], const struct timeval* timeout);
int pollSelectReady(const fd_set* const kept[3], SelectReady* ready, const struct timeval* timeout);

// select over the epoll set, and q4selectReady over it (epoll.cpp); false
// when the call is to poll instead.
bool epollSelect(const fd_set* const in[3], fd_set* const sets[3], long long waitMs, int* result);
bool epollSelectReady(const fd_set* const kept[3], uint32_t version, SelectReady* ready,
                      long long waitMs, int* result);

#pragma GCC visibility pop

}  // namespace q4winsock
