// The system side of our Windows Sockets layer: the table of system calls and
// the translation of option names. Only this file and the calls of a round
// trip (transfer.h) see the C library's socket headers.
#include "platform/posix/winsock/calls.h"

#include "platform/posix/winsock/options.h"
#include "platform/posix/winsock/transfer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace q4winsock {
namespace {

// The option levels: the Windows Sockets numbers from the list, the
// system's beside them (the list's names are the C library's macros here).
#define Q4WS_LEVEL(lv, sys, number)       \
  constexpr int kWinLevel##lv = (number); \
  constexpr int kSysLevel##lv = (sys);
Q4WS_LEVELS(Q4WS_LEVEL)
#undef Q4WS_LEVEL

int sysSocket(int domain, int type, int protocol) {
  return ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}
int sysBind(int fd, const void* addr, unsigned len) {
  return ::bind(fd, static_cast<const sockaddr*>(addr), len);
}
int sysListen(int fd, int backlog) {
  return ::listen(fd, backlog);
}
int sysAccept(int fd, void* addr, unsigned* len) {
  return ::accept4(fd, static_cast<sockaddr*>(addr), len, SOCK_NONBLOCK | SOCK_CLOEXEC);
}
int sysConnect(int fd, const void* addr, unsigned len) {
  return ::connect(fd, static_cast<const sockaddr*>(addr), len);
}
int sysShutdown(int fd, int how) {
  return ::shutdown(fd, how);
}
int sysClose(int fd) {
  return ::close(fd);
}
int sysAvailable(int fd, int* count) {
  return ::ioctl(fd, FIONREAD, count);
}
int sysSetsockopt(int fd, int level, int name, const void* value, unsigned len) {
  return ::setsockopt(fd, level, name, value, len);
}
int sysGetsockopt(int fd, int level, int name, void* value, unsigned* len) {
  return ::getsockopt(fd, level, name, value, len);
}
int sysGetpeername(int fd, void* addr, unsigned* len) {
  return ::getpeername(fd, static_cast<sockaddr*>(addr), len);
}
int sysGetsockname(int fd, void* addr, unsigned* len) {
  return ::getsockname(fd, static_cast<sockaddr*>(addr), len);
}

// select registers POLL bits and tests the returned events against POLL masks with no translation,
// which holds only while these values agree.
static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLPRI == POLLPRI &&
                  EPOLLERR == POLLERR && EPOLLHUP == POLLHUP,
              "epoll and poll share their event bits");

int sysEpollCreate() {
  return ::epoll_create1(EPOLL_CLOEXEC);
}
int sysEpollCtl(int epfd, EpollOp op, int fd, unsigned events, unsigned long long data) {
  static const int ops[] = {EPOLL_CTL_ADD, EPOLL_CTL_MOD, EPOLL_CTL_DEL};
  epoll_event e;
  e.events = events;
  e.data.u64 = data;
  return ::epoll_ctl(epfd, ops[op], fd, &e);
}

}  // namespace

WinsockCalls winsockCalls = {
    sysSocket,     sysBind,        sysListen,      sysAccept,      sysConnect,   transferPoll,
    transferSend,  transferRecv,   sysShutdown,    sysClose,       sysAvailable, sysSetsockopt,
    sysGetsockopt, sysGetpeername, sysGetsockname, sysEpollCreate, sysEpollCtl,  transferEpollWait,
};

// Each row's name stands here for the system's own number (the C library's
// macro); the list gives the Windows Sockets numbers beside it.
bool systemOption(int level, int name, int* sysLevel, int* sysName) {
#define Q4WS_TRANSLATE(lv, sys, number)             \
  if (level == kWinLevel##lv && name == (number)) { \
    *sysLevel = kSysLevel##lv;                      \
    *sysName = (sys);                               \
    return true;                                    \
  }
  Q4WS_OPTIONS(Q4WS_TRANSLATE)
#undef Q4WS_TRANSLATE
  return false;
}

int systemFlags(int flags) {
  int out = 0;
#define Q4WS_TRANSLATE(sys, number) \
  if (flags & (number)) out |= (sys);
  Q4WS_FLAGS(Q4WS_TRANSLATE)
#undef Q4WS_TRANSLATE
  return out;
}

}  // namespace q4winsock
