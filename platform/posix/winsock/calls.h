// The system calls under our Windows Sockets layer, as one table.
//
// Everything the layer asks of the system passes through winsockCalls, so
// that a test can replace an entry. The entries use plain C types only: this
// header is included beside our <winsock.h>, which cannot share a
// translation unit with the C library's socket headers. Each entry returns -1
// and sets errno on failure, like the call it wraps. Option levels and names are the
// system's; systemOption translates those of Windows Sockets.
#pragma once

#include <stddef.h>
#include <sys/types.h>

struct pollfd;

namespace q4winsock {

// What an epoll instance is asked to do with a descriptor (epollCtl).
enum EpollOp { epollAdd, epollModify, epollDelete };

// One readiness event of epollWait: the poll bits (POLLIN, POLLOUT, POLLPRI,
// POLLERR, POLLHUP, which are the epoll bits) and the data the descriptor was
// registered with.
struct EpollReady {
  unsigned events;
  unsigned long long data;
};

struct WinsockCalls {
  // A non-blocking, close-on-exec stream or datagram socket.
  int (*socket)(int domain, int type, int protocol);
  int (*bind)(int fd, const void* addr, unsigned len);
  int (*listen)(int fd, int backlog);
  // The accepted socket is non-blocking and close-on-exec.
  int (*accept)(int fd, void* addr, unsigned* len);
  int (*connect)(int fd, const void* addr, unsigned len);
  int (*poll)(struct pollfd* fds, unsigned long count, int timeoutMs);
  // Never raises SIGPIPE.
  ssize_t (*send)(int fd, const void* buf, size_t len, int flags);
  ssize_t (*recv)(int fd, void* buf, size_t len, int flags);
  int (*shutdown)(int fd, int how);
  int (*close)(int fd);
  // Bytes waiting to be read.
  int (*available)(int fd, int* count);
  int (*setsockopt)(int fd, int level, int name, const void* value, unsigned len);
  int (*getsockopt)(int fd, int level, int name, void* value, unsigned* len);
  int (*getpeername)(int fd, void* addr, unsigned* len);
  int (*getsockname)(int fd, void* addr, unsigned* len);
  // A close-on-exec epoll instance (level-triggered registrations).
  int (*epollCreate)();
  // Registers, changes or removes fd in epfd, for the poll bits `events`.
  int (*epollCtl)(int epfd, EpollOp op, int fd, unsigned events, unsigned long long data);
  // Waits up to timeoutMs (-1: without limit) for at most max events.
  int (*epollWait)(int epfd, EpollReady* out, int max, int timeoutMs);
};

// The table every call of the layer goes through.
extern WinsockCalls winsockCalls;

// The system's level and name for a Windows Sockets option; false when the
// option is not one we carry.
bool systemOption(int level, int name, int* sysLevel, int* sysName);

// The system's recv/send flags for those of Windows Sockets (MSG_OOB,
// MSG_PEEK); MSG_NOSIGNAL is added by the send entry itself.
int systemFlags(int flags);

}  // namespace q4winsock
