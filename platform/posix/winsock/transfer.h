// The four calls a server makes on every round trip: poll, send, recv and
// epoll_wait, each returning -1 with errno set on failure. Two forms, one
// chosen by the build (platform/CMakeLists.txt): direct.cpp goes to the
// system straight, past the C library's wrappers, which are cancellation
// points (in a process with threads they switch the thread to asynchronous
// cancellation and back around each call, and no thread that calls this
// layer is ever cancelled); wrapped.cpp goes through the C library, for the
// sanitizer builds, whose own wrappers check the buffers each transfer
// reads or writes and order the threads that meet on a socket.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include "platform/posix/winsock/calls.h"

namespace q4winsock {

int transferPoll(pollfd* fds, unsigned long count, int timeoutMs);
ssize_t transferSend(int fd, const void* buf, size_t len, int flags);  // never raises SIGPIPE
ssize_t transferRecv(int fd, void* buf, size_t len, int flags);
// At most max ready members, from epoll_wait(epfd), into out.
int transferEpollWait(int epfd, EpollReady* out, int max, int timeoutMs);

}  // namespace q4winsock
