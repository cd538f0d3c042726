// Windows Sockets 1.1 over POSIX sockets.
//
// A SOCKET is the descriptor plus one, so that no socket is ever 0. The real
// descriptor is always non-blocking; the blocking mode of Windows Sockets is
// kept here, per socket, and realised by waiting with poll and retrying. So
// switching modes with FIONBIO costs no system call.
//
// select keeps an epoll set of its own (epoll.cpp) for the caller that
// selects on many sockets, and polls otherwise (poll.cpp).
//
// Every call first consults q4fault under "winsock.<call>" (the rows of
// Q4FAULT_WINSOCK_POINTS in q4/fault_points.h); an armed error is a Windows
// Sockets code and is returned through WSAGetLastError.
#include <winsock.h>

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <bit>
#include <mutex>
#include <unordered_map>

#include <q4/fault_points.h>
#include <q4/keptselect.h>
#include <q4/wsaerrors.h>

#include "platform/posix/winsock/calls.h"
#include "platform/posix/winsock/internal.h"

using q4winsock::closeEpollSet;
using q4winsock::closeOutOfEpollSet;
using q4winsock::epollSelect;
using q4winsock::epollSelectReady;
using q4winsock::fail;
using q4winsock::failErrno;
using q4winsock::fdOf;
using q4winsock::kDirectStates;
using q4winsock::kPollAtMost;
using q4winsock::lastError;
using q4winsock::openEpollSet;
using q4winsock::pollSelect;
using q4winsock::pollSelectReady;
using q4winsock::systemFlags;
using q4winsock::systemOption;
using q4winsock::waitOf;
using q4winsock::winsockCalls;

namespace q4winsock {

thread_local int lastError = 0;

}  // namespace q4winsock

namespace {

std::atomic<int> startCount{0};

// Per-socket state kept by the layer.
enum : uint8_t {
  kOpen = 1,         // handed out by socket or accept, not yet closed
  kNonBlocking = 2,  // FIONBIO set
};

std::atomic<uint8_t> directStates[kDirectStates];
std::mutex farLock;
std::unordered_map<int, uint8_t> farStates;  // descriptors >= kDirectStates

uint8_t farStateOf(int fd) {
  std::lock_guard<std::mutex> g(farLock);
  auto it = farStates.find(fd);
  return it == farStates.end() ? 0 : it->second;
}

// (In line: every call on a socket asks for its state.)
inline uint8_t stateOf(int fd) {
  if (fd < kDirectStates) return directStates[fd].load(std::memory_order_relaxed);
  return farStateOf(fd);
}

void setState(int fd, uint8_t state) {
  if (fd < kDirectStates) {
    directStates[fd].store(state, std::memory_order_relaxed);
    return;
  }
  std::lock_guard<std::mutex> g(farLock);
  if (state == 0) {
    farStates.erase(fd);
  } else {
    farStates[fd] = state;
  }
}

// Each name of the list is the number it gives.
#define Q4_WSA_CHECK(name, number, posixError, text) static_assert((name) == (number));
Q4_WSA_ERRORS(Q4_WSA_CHECK)
#undef Q4_WSA_CHECK

// System errors with no code of their own in the list, and the code each
// stands for.
struct ErrnoCode {
  int posixError;
  int code;
};
constexpr ErrnoCode kAlsoMapped[] = {
    {EBADF, WSAENOTSOCK},  // a handle that is no socket of ours
    {EPERM, WSAEACCES},     {ENFILE, WSAEMFILE},  {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EPIPE, WSAECONNRESET}, {ENOMEM, WSAENOBUFS},
};

// The one map from system errors to Windows Sockets codes, made from the
// list (q4/wsaerrors.h) and kAlsoMapped: an array by error number.
constexpr int kErrnoMax = 256;
struct ErrnoMap {
  int code[kErrnoMax] = {};
  constexpr ErrnoMap() {
#define Q4_WSA_MAP(name, number, posixError, text) \
  if ((posixError) > 0 && (posixError) < kErrnoMax) code[posixError] = (number);
    Q4_WSA_ERRORS(Q4_WSA_MAP)
#undef Q4_WSA_MAP
    for (const ErrnoCode& e : kAlsoMapped) {
      if (e.posixError < kErrnoMax && code[e.posixError] == 0) code[e.posixError] = e.code;
    }
  }
};
constexpr ErrnoMap kErrnoMap;
static_assert(kErrnoMap.code[EADDRINUSE] == WSAEADDRINUSE);
static_assert(kErrnoMap.code[EBADF] == WSAENOTSOCK);

int wsaFromErrno(int e) {
  int code = e > 0 && e < kErrnoMax ? kErrnoMap.code[e] : 0;
  return code != 0 ? code : WSAEINVAL;
}

}  // namespace

namespace q4winsock {

int fail(int wsaError) {
  lastError = wsaError;
  return SOCKET_ERROR;
}

int failErrno() {
  return fail(wsaFromErrno(errno));
}

}  // namespace q4winsock

namespace {

// Common entry checks: an armed fault, then the start count. 0 to go on,
// else the error to fail with.
int enter(q4fault::Point call) {
  if (int e = q4fault::hit(call)) return e;
  if (startCount.load(std::memory_order_relaxed) <= 0) return WSANOTINITIALISED;
  return 0;
}

}  // namespace

namespace q4winsock {

// The descriptor of an open socket handle, or -1.
int fdOf(SOCKET s) {
  if (s == 0 || s > static_cast<SOCKET>(INT_MAX)) return -1;
  int fd = static_cast<int>(s - 1);
  return (stateOf(fd) & kOpen) ? fd : -1;
}

}  // namespace q4winsock

namespace {

SOCKET handleOf(int fd) {
  return static_cast<SOCKET>(fd) + 1;
}

// Common entry of the calls on one socket: enter's checks under `call`, then
// the handle. The descriptor; negative, with the error set (the fault, not
// started, or WSAENOTSOCK), when the call is to fail. (This and
// enterTransfer in line: a few tests that a call would cost as much again.)
[[gnu::always_inline]] inline int enterSocket(q4fault::Point call, SOCKET s) {
  if (int e = enter(call)) return fail(e);
  int fd = fdOf(s);
  return fd >= 0 ? fd : fail(WSAENOTSOCK);
}

// enterSocket for a send or recv of `len` bytes at `buf`, which also fails
// with WSAEFAULT on a negative length or a missing buffer. `*length` is the
// length to move: `len`, cut down when a test armed a short transfer under
// `call`.
[[gnu::always_inline]] inline int enterTransfer(q4fault::Point call, SOCKET s, const char* buf,
                                                int len, size_t* length) {
  int fd = enterSocket(call, s);
  if (fd < 0) return fd;
  if (len < 0 || (len > 0 && !buf)) return fail(WSAEFAULT);
  *length = q4fault::cap(call, static_cast<size_t>(len));
  return fd;
}

bool blocking(int fd) {
  return (stateOf(fd) & kNonBlocking) == 0;
}

// Waits without limit until fd is ready for events; false with lastError set
// when the wait itself fails.
bool waitFor(int fd, short events) {
  for (;;) {
    pollfd p = {fd, events, 0};
    int n = winsockCalls.poll(&p, 1, -1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) {
      failErrno();
      return false;
    }
  }
}

}  // namespace

int __WSAFDIsSet(SOCKET s, fd_set* set) {
  for (u_int i = 0; i < set->fd_count; i++) {
    if (set->fd_array[i] == s) return 1;
  }
  return 0;
}

void q4wsFdSet(SOCKET s, fd_set* set) {
  if (__WSAFDIsSet(s, set) || set->fd_count >= FD_SETSIZE) return;
  set->fd_array[set->fd_count++] = s;
}

void q4wsFdClr(SOCKET s, fd_set* set) {
  for (u_int i = 0; i < set->fd_count; i++) {
    if (set->fd_array[i] != s) continue;
    for (u_int k = i + 1; k < set->fd_count; k++) set->fd_array[k - 1] = set->fd_array[k];
    set->fd_count--;
    return;
  }
}

int WSAStartup(WORD versionRequested, LPWSADATA data) {
  if (int e = q4fault::hit(q4fault::winsock_WSAStartup)) return e;
  BYTE major = static_cast<BYTE>(versionRequested & 0xff);
  BYTE minor = static_cast<BYTE>(versionRequested >> 8);
  if (data) {
    memset(data, 0, sizeof *data);
    data->wVersion = MAKEWORD(1, 1);
    data->wHighVersion = MAKEWORD(1, 1);
    snprintf(data->szDescription, sizeof data->szDescription, "Windows Sockets 1.1 on POSIX");
    snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
  }
  if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
  if (!data) return WSAEFAULT;
  if (startCount.fetch_add(1, std::memory_order_relaxed) == 0) openEpollSet();
  return 0;
}

int WSACleanup(void) {
  if (int e = q4fault::hit(q4fault::winsock_WSACleanup)) return fail(e);
  int n = startCount.load(std::memory_order_relaxed);
  while (n > 0) {
    if (startCount.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
      if (n == 1) closeEpollSet();
      return 0;
    }
  }
  return fail(WSANOTINITIALISED);
}

int WSAGetLastError(void) {
  return lastError;
}

void WSASetLastError(int error) {
  lastError = error;
}

SOCKET socket(int af, int type, int protocol) {
  if (int e = enter(q4fault::winsock_socket)) {
    fail(e);
    return INVALID_SOCKET;
  }
  if (af != AF_INET) {
    fail(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  int fd = winsockCalls.socket(af, type, protocol);
  if (fd < 0) {
    failErrno();
    return INVALID_SOCKET;
  }
  setState(fd, kOpen);
  return handleOf(fd);
}

int bind(SOCKET s, const struct sockaddr* name, int namelen) {
  int fd = enterSocket(q4fault::winsock_bind, s);
  if (fd < 0) return SOCKET_ERROR;
  if (!name || namelen < static_cast<int>(sizeof(sockaddr_in))) return fail(WSAEFAULT);
  if (winsockCalls.bind(fd, name, sizeof(sockaddr_in)) < 0) return failErrno();
  return 0;
}

int listen(SOCKET s, int backlog) {
  int fd = enterSocket(q4fault::winsock_listen, s);
  if (fd < 0) return SOCKET_ERROR;
  if (winsockCalls.listen(fd, backlog) < 0) return failErrno();
  return 0;
}

SOCKET accept(SOCKET s, struct sockaddr* addr, int* addrlen) {
  int fd = enterSocket(q4fault::winsock_accept, s);
  if (fd < 0) return INVALID_SOCKET;
  if (addr && (!addrlen || *addrlen < static_cast<int>(sizeof(sockaddr_in)))) {
    fail(WSAEFAULT);
    return INVALID_SOCKET;
  }
  for (;;) {
    sockaddr_in peer;
    unsigned len = sizeof peer;
    int client = winsockCalls.accept(fd, &peer, &len);
    if (client >= 0) {
      // The accepted socket takes the listening socket's mode, as on Windows.
      setState(client, static_cast<uint8_t>(kOpen | (stateOf(fd) & kNonBlocking)));
      if (addr) {
        memcpy(addr, &peer, sizeof peer);
        *addrlen = sizeof peer;
      }
      return handleOf(client);
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && blocking(fd)) {
      if (!waitFor(fd, POLLIN)) return INVALID_SOCKET;
      continue;
    }
    failErrno();
    return INVALID_SOCKET;
  }
}

int connect(SOCKET s, const struct sockaddr* name, int namelen) {
  int fd = enterSocket(q4fault::winsock_connect, s);
  if (fd < 0) return SOCKET_ERROR;
  if (!name || namelen < static_cast<int>(sizeof(sockaddr_in))) return fail(WSAEFAULT);
  if (winsockCalls.connect(fd, name, sizeof(sockaddr_in)) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return failErrno();
  if (!blocking(fd)) return fail(WSAEWOULDBLOCK);
  if (!waitFor(fd, POLLOUT)) return SOCKET_ERROR;
  int soError = 0;
  unsigned len = sizeof soError;
  int level, optname;
  systemOption(SOL_SOCKET, SO_ERROR, &level, &optname);
  if (winsockCalls.getsockopt(fd, level, optname, &soError, &len) < 0) return failErrno();
  if (soError != 0) return fail(wsaFromErrno(soError));
  return 0;
}

namespace {

// Members of the sets, or -1 when one holds more than a set can.
int membersOf(const fd_set* const sets[3]) {
  u_int members = 0;
  for (int k = 0; k < 3; k++) {
    if (!sets[k]) continue;
    if (sets[k]->fd_count > FD_SETSIZE) return -1;
    members += sets[k]->fd_count;
  }
  return static_cast<int>(members);
}

// How the sets are waited on: 1 in the epoll set, with the time-out's wait
// in *waitMs; 0 by poll; -1 when the sets or the time-out are not valid.
int waitPathOf(const fd_set* const sets[3], const struct timeval* timeout, long long* waitMs) {
  int members = membersOf(sets);
  if (members < 0) return -1;
  if (members <= static_cast<int>(kPollAtMost)) return 0;
  return waitOf(timeout, waitMs) ? 1 : -1;
}

}  // namespace

int select(int, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
           const struct timeval* timeout) {
  if (int e = enter(q4fault::winsock_select)) return fail(e);
  fd_set* const sets[3] = {readfds, writefds, exceptfds};
  const fd_set* const in[3] = {readfds, writefds, exceptfds};
  long long waitMs;
  int path = waitPathOf(in, timeout, &waitMs);
  if (path < 0) return fail(WSAEINVAL);
  int result;
  if (path > 0 && epollSelect(in, sets, waitMs, &result)) return result;
  return pollSelect(sets, timeout);
}

int q4selectReady(const fd_set* const kept[3], uint32_t version, SelectReady* ready,
                  const struct timeval* timeout) {
  if (int e = enter(q4fault::winsock_select)) return fail(e);
  long long waitMs;
  int path = waitPathOf(kept, timeout, &waitMs);
  if (path < 0) return fail(WSAEINVAL);
  int result;
  if (path > 0 && epollSelectReady(kept, version, ready, waitMs, &result)) return result;
  return pollSelectReady(kept, ready, timeout);
}

int send(SOCKET s, const char* buf, int len, int flags) {
  size_t total = 0;
  int fd = enterTransfer(q4fault::winsock_send, s, buf, len, &total);
  if (fd < 0) return SOCKET_ERROR;
  int sysFlags = flags ? systemFlags(flags) : 0;
  bool block = blocking(fd);
  size_t done = 0;
  // A blocking send returns once the whole length is sent.
  while (done < total || total == 0) {
    ssize_t n = winsockCalls.send(fd, buf + done, total - done, sysFlags);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      if (!block || total == 0) break;
      continue;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && block) {
      if (!waitFor(fd, POLLOUT)) return SOCKET_ERROR;
      continue;
    }
    if (done > 0 && !block) break;
    return failErrno();
  }
  return static_cast<int>(done);
}

int recv(SOCKET s, char* buf, int len, int flags) {
  size_t want = 0;
  int fd = enterTransfer(q4fault::winsock_recv, s, buf, len, &want);
  if (fd < 0) return SOCKET_ERROR;
  int sysFlags = flags ? systemFlags(flags) : 0;
  for (;;) {
    ssize_t n = winsockCalls.recv(fd, buf, want, sysFlags);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && blocking(fd)) {
      if (!waitFor(fd, (flags & MSG_OOB) ? POLLPRI : POLLIN)) return SOCKET_ERROR;
      continue;
    }
    return failErrno();
  }
}

int shutdown(SOCKET s, int how) {
  int fd = enterSocket(q4fault::winsock_shutdown, s);
  if (fd < 0) return SOCKET_ERROR;
  if (how < SD_RECEIVE || how > SD_BOTH) return fail(WSAEINVAL);
  // SD_RECEIVE, SD_SEND and SD_BOTH have the values of SHUT_RD, SHUT_WR, SHUT_RDWR.
  if (winsockCalls.shutdown(fd, how) < 0) return failErrno();
  return 0;
}

int closesocket(SOCKET s) {
  int fd = enterSocket(q4fault::winsock_closesocket, s);
  if (fd < 0) return SOCKET_ERROR;
  setState(fd, 0);
  // The descriptor is gone whatever close says (EINTR included).
  if (closeOutOfEpollSet(fd) < 0 && errno != EINTR) return failErrno();
  return 0;
}

int ioctlsocket(SOCKET s, long cmd, u_long* argp) {
  int fd = enterSocket(q4fault::winsock_ioctlsocket, s);
  if (fd < 0) return SOCKET_ERROR;
  if (!argp) return fail(WSAEFAULT);
  if (cmd == FIONBIO) {
    uint8_t st = stateOf(fd);
    setState(fd, static_cast<uint8_t>(*argp ? (st | kNonBlocking) : (st & ~kNonBlocking)));
    return 0;
  }
  if (cmd == FIONREAD) {
    int waiting = 0;
    if (winsockCalls.available(fd, &waiting) < 0) return failErrno();
    *argp = static_cast<u_long>(waiting < 0 ? 0 : waiting);
    return 0;
  }
  return fail(WSAEINVAL);
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  int fd = enterSocket(q4fault::winsock_setsockopt, s);
  if (fd < 0) return SOCKET_ERROR;
  int sysLevel, sysName;
  if (!systemOption(level, optname, &sysLevel, &sysName)) return fail(WSAENOPROTOOPT);
  if (!optval) return fail(WSAEFAULT);
  if (level == SOL_SOCKET && optname == SO_LINGER) {
    if (optlen < static_cast<int>(sizeof(linger))) return fail(WSAEFAULT);
    linger l;
    memcpy(&l, optval, sizeof l);
    int sysLinger[2] = {l.l_onoff ? 1 : 0, l.l_linger};  // the system's struct linger
    if (winsockCalls.setsockopt(fd, sysLevel, sysName, sysLinger, sizeof sysLinger) < 0) {
      return failErrno();
    }
    return 0;
  }
  // The remaining options take an int; Windows also accepts a shorter value
  // for boolean options, read as far as it goes.
  if (optlen < 1) return fail(WSAEFAULT);
  int value = 0;
  if (optlen >= static_cast<int>(sizeof value)) {
    memcpy(&value, optval, sizeof value);
  } else {
    value = static_cast<unsigned char>(optval[0]);
  }
  if (winsockCalls.setsockopt(fd, sysLevel, sysName, &value, sizeof value) < 0) return failErrno();
  return 0;
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
  int fd = enterSocket(q4fault::winsock_getsockopt, s);
  if (fd < 0) return SOCKET_ERROR;
  int sysLevel, sysName;
  if (!systemOption(level, optname, &sysLevel, &sysName)) return fail(WSAENOPROTOOPT);
  if (!optval || !optlen) return fail(WSAEFAULT);
  if (level == SOL_SOCKET && optname == SO_LINGER) {
    if (*optlen < static_cast<int>(sizeof(linger))) return fail(WSAEFAULT);
    int sysLinger[2];
    unsigned len = sizeof sysLinger;
    if (winsockCalls.getsockopt(fd, sysLevel, sysName, sysLinger, &len) < 0) return failErrno();
    linger l = {static_cast<u_short>(sysLinger[0]), static_cast<u_short>(sysLinger[1])};
    memcpy(optval, &l, sizeof l);
    *optlen = sizeof l;
    return 0;
  }
  if (*optlen < static_cast<int>(sizeof(int))) return fail(WSAEFAULT);
  int value = 0;
  unsigned len = sizeof value;
  if (winsockCalls.getsockopt(fd, sysLevel, sysName, &value, &len) < 0) return failErrno();
  if (level == SOL_SOCKET && optname == SO_ERROR && value != 0) value = wsaFromErrno(value);
  memcpy(optval, &value, sizeof value);
  *optlen = sizeof value;
  return 0;
}

namespace {

int nameCall(q4fault::Point call, int (*sysCall)(int, void*, unsigned*), SOCKET s,
             struct sockaddr* name, int* namelen) {
  int fd = enterSocket(call, s);
  if (fd < 0) return SOCKET_ERROR;
  if (!name || !namelen || *namelen < static_cast<int>(sizeof(sockaddr_in))) {
    return fail(WSAEFAULT);
  }
  sockaddr_in addr;
  unsigned len = sizeof addr;
  if (sysCall(fd, &addr, &len) < 0) return failErrno();
  memcpy(name, &addr, sizeof addr);
  *namelen = sizeof addr;
  return 0;
}

// `v` between host and network byte order, either way: network order is
// big-endian, so a little-endian host swaps the bytes and a big-endian one
// keeps them.
template <typename T>
T networkByteOrder(T v) {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4);
  if constexpr (std::endian::native == std::endian::big) {
    return v;
  } else if constexpr (sizeof(T) == 2) {
    return __builtin_bswap16(v);
  } else {
    return __builtin_bswap32(v);
  }
}

}  // namespace

int getpeername(SOCKET s, struct sockaddr* name, int* namelen) {
  return nameCall(q4fault::winsock_getpeername, winsockCalls.getpeername, s, name, namelen);
}

int getsockname(SOCKET s, struct sockaddr* name, int* namelen) {
  return nameCall(q4fault::winsock_getsockname, winsockCalls.getsockname, s, name, namelen);
}

char* inet_ntoa(struct in_addr in) {
  thread_local char text[16];
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&in.S_un.S_addr);
  snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

u_long inet_addr(const char* cp) {
  if (!cp) return INADDR_NONE;
  unsigned char bytes[4];
  const char* p = cp;
  for (int i = 0; i < 4; i++) {
    if (*p < '0' || *p > '9') return INADDR_NONE;
    unsigned value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<unsigned>(*p++ - '0');
      if (++digits > 3 || value > 255) return INADDR_NONE;
    }
    bytes[i] = static_cast<unsigned char>(value);
    if (i < 3 && *p++ != '.') return INADDR_NONE;
  }
  if (*p != '\0' && *p != ' ') return INADDR_NONE;
  u_long out;
  memcpy(&out, bytes, sizeof out);
  return out;
}

u_short htons(u_short v) {
  return networkByteOrder(v);
}

u_short ntohs(u_short v) {
  return networkByteOrder(v);
}

u_long htonl(u_long v) {
  return networkByteOrder(v);
}

u_long ntohl(u_long v) {
  return networkByteOrder(v);
}
