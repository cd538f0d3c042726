// The calls of a round trip straight to the system (transfer.h): ppoll and
// epoll_pwait without a signal mask are poll and epoll_wait, and every
// architecture has them.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "platform/posix/winsock/transfer.h"

namespace q4winsock {

int transferPoll(pollfd* fds, unsigned long count, int timeoutMs) {
  timespec limit = {timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
  return static_cast<int>(
      ::syscall(SYS_ppoll, fds, count, timeoutMs < 0 ? nullptr : &limit, nullptr, 0));
}

ssize_t transferSend(int fd, const void* buf, size_t len, int flags) {
  return ::syscall(SYS_sendto, fd, buf, len, flags | MSG_NOSIGNAL, nullptr, 0);
}

ssize_t transferRecv(int fd, void* buf, size_t len, int flags) {
  return ::syscall(SYS_recvfrom, fd, buf, len, flags, nullptr, nullptr);
}

int transferEpollWait(int epfd, EpollReady* out, int max, int timeoutMs) {
  constexpr int kChunk = 256;
  epoll_event got[kChunk];
  int n = static_cast<int>(
      ::syscall(SYS_epoll_pwait, epfd, got, max < kChunk ? max : kChunk, timeoutMs, nullptr, 0));
  for (int i = 0; i < n; i++) out[i] = EpollReady{got[i].events, got[i].data.u64};
  return n;
}

}  // namespace q4winsock
