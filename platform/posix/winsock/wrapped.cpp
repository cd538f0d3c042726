// The calls of a round trip through the C library (transfer.h), for the
// sanitizer builds.
#include <sys/epoll.h>
#include <sys/socket.h>

#include "platform/posix/winsock/transfer.h"

namespace q4winsock {

int transferPoll(pollfd* fds, unsigned long count, int timeoutMs) {
  return ::poll(fds, count, timeoutMs);
}

ssize_t transferSend(int fd, const void* buf, size_t len, int flags) {
  return ::send(fd, buf, len, flags | MSG_NOSIGNAL);
}

ssize_t transferRecv(int fd, void* buf, size_t len, int flags) {
  return ::recv(fd, buf, len, flags);
}

int transferEpollWait(int epfd, EpollReady* out, int max, int timeoutMs) {
  constexpr int kChunk = 256;
  epoll_event got[kChunk];
  int n = ::epoll_wait(epfd, got, max < kChunk ? max : kChunk, timeoutMs);
  for (int i = 0; i < n; i++) out[i] = EpollReady{got[i].events, got[i].data.u64};
  return n;
}

}  // namespace q4winsock
