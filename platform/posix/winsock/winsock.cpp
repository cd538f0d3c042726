// Windows Sockets 1.1 over POSIX sockets.
//
// A SOCKET is the descriptor plus one, so that no socket is ever 0. The real
// descriptor is always non-blocking; the blocking mode of Windows Sockets is
// kept here, per socket, and realised by waiting with poll and retrying. So
// switching modes with FIONBIO costs no system call.
//
// select keeps an epoll set of its own, which follows the caller that
// selects on many sockets, and tells it only how the sets changed since that
// caller's last call: a server whose sets hardly change from call to call,
// most of whose clients are idle, then pays the system for what is ready
// rather than for everything it watches. Small selects, other callers,
// descriptors past the direct table, sets that change wholesale on every
// call and an epoll call that fails use poll instead, which works for any
// descriptor number.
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

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <q4/fault_points.h>
#include <q4/keptselect.h>
#include <q4/wsaerrors.h>

#include "platform/posix/winsock/calls.h"

using q4winsock::EpollReady;
using q4winsock::systemFlags;
using q4winsock::systemOption;
using q4winsock::winsockCalls;

namespace {

thread_local int lastError = 0;

// The epoll set of select (below): made by the first start, closed by the
// last clean-up.
void openEpollSet();
void closeEpollSet();
int closeOutOfEpollSet(int fd);

std::atomic<int> startCount{0};

// Per-socket state kept by the layer.
enum : uint8_t {
  kOpen = 1,         // handed out by socket or accept, not yet closed
  kNonBlocking = 2,  // FIONBIO set
};

constexpr int kDirectStates = 65536;
std::atomic<uint8_t> directStates[kDirectStates];
std::mutex farLock;
std::unordered_map<int, uint8_t> farStates;  // descriptors >= kDirectStates

uint8_t stateOf(int fd) {
  if (fd < kDirectStates) return directStates[fd].load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> g(farLock);
  auto it = farStates.find(fd);
  return it == farStates.end() ? 0 : it->second;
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

int fail(int wsaError) {
  lastError = wsaError;
  return SOCKET_ERROR;
}

int failErrno() {
  return fail(wsaFromErrno(errno));
}

// Common entry checks: an armed fault, then the start count. 0 to go on,
// else the error to fail with.
int enter(q4fault::Point call) {
  if (int e = q4fault::hit(call)) return e;
  if (startCount.load(std::memory_order_relaxed) <= 0) return WSANOTINITIALISED;
  return 0;
}

// The descriptor of an open socket handle, or -1.
int fdOf(SOCKET s) {
  if (s == 0 || s > static_cast<SOCKET>(INT_MAX)) return -1;
  int fd = static_cast<int>(s - 1);
  return (stateOf(fd) & kOpen) ? fd : -1;
}

SOCKET handleOf(int fd) {
  return static_cast<SOCKET>(fd) + 1;
}

// Common entry of the calls on one socket: enter's checks under `call`, then
// the handle. The descriptor; negative, with the error set (the fault, not
// started, or WSAENOTSOCK), when the call is to fail.
int enterSocket(q4fault::Point call, SOCKET s) {
  if (int e = enter(call)) return fail(e);
  int fd = fdOf(s);
  return fd >= 0 ? fd : fail(WSAENOTSOCK);
}

// enterSocket for a send or recv of `len` bytes at `buf`, which also fails
// with WSAEFAULT on a negative length or a missing buffer. `*length` is the
// length to move: `len`, cut down when a test armed a short transfer under
// `call`.
int enterTransfer(q4fault::Point call, SOCKET s, const char* buf, int len, size_t* length) {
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

long long nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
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

// select over poll: one poll entry per socket, whatever sets it is in. The
// way for every call that the epoll sets do not take.
int pollSelect(fd_set* const sets[3], const struct timeval* timeout) {
  const short wanted[3] = {POLLIN, POLLOUT, POLLPRI};
  // A receive that asks for reading and errors on the same sockets polls
  // each of them once.
  pollfd fds[3 * FD_SETSIZE];
  unsigned short entry[3][FD_SETSIZE];  // poll entry of each set member
  unsigned long count = 0;
  for (int k = 0; k < 3; k++) {
    if (!sets[k]) continue;
    for (u_int i = 0; i < sets[k]->fd_count; i++) {
      int fd = fdOf(sets[k]->fd_array[i]);
      if (fd < 0) return fail(WSAENOTSOCK);
      // Sets usually list the same sockets in the same order: look near
      // the same place first, then everywhere.
      unsigned long at = count;
      for (unsigned long guess :
           {static_cast<unsigned long>(i), static_cast<unsigned long>(i + 1)}) {
        if (guess < count && fds[guess].fd == fd) {
          at = guess;
          break;
        }
      }
      if (at == count) {
        for (unsigned long j = 0; j < count; j++) {
          if (fds[j].fd == fd) {
            at = j;
            break;
          }
        }
      }
      if (at == count) fds[count++] = pollfd{fd, 0, 0};
      fds[at].events |= wanted[k];
      entry[k][i] = static_cast<unsigned short>(at);
    }
  }
  if (count == 0) return fail(WSAEINVAL);

  long long waitMs = -1;
  if (timeout) {
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return fail(WSAEINVAL);
    waitMs = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
  }
  long long deadline = waitMs > 0 ? nowMs() + waitMs : 0;  // a wait of 0 needs no clock
  int n;
  for (;;) {
    int ms = waitMs < 0 ? -1 : static_cast<int>(waitMs > INT_MAX ? INT_MAX : waitMs);
    n = winsockCalls.poll(fds, count, ms);
    if (n >= 0) break;
    if (errno != EINTR) return failErrno();
    if (waitMs >= 0) {
      waitMs = deadline - nowMs();
      if (waitMs < 0) waitMs = 0;
    }
  }

  // Keep the ready sockets in each set, in their order.
  int ready = 0;
  for (int k = 0; k < 3; k++) {
    if (!sets[k]) continue;
    u_int kept = 0;
    for (u_int i = 0; i < sets[k]->fd_count; i++) {
      short got = n > 0 ? fds[entry[k][i]].revents : 0;
      if (got & POLLNVAL) return fail(WSAENOTSOCK);
      bool isReady;
      if (k == 0) {
        // A closed or failed connection reads as readable: recv reports it.
        isReady = got & (POLLIN | POLLHUP | POLLERR);
      } else if (k == 1) {
        isReady = got & (POLLOUT | POLLHUP | POLLERR);
      } else {
        isReady = got & POLLPRI;
      }
      if (isReady) sets[k]->fd_array[kept++] = sets[k]->fd_array[i];
    }
    sets[k]->fd_count = kept;
    ready += static_cast<int>(kept);
  }
  return ready;
}

// What select has the epoll set watch for a member of the read, write and
// error set, and what makes the member ready in its set.
constexpr uint8_t kWanted[3] = {POLLIN, POLLOUT, POLLPRI};
constexpr unsigned kReadyOn[3] = {POLLIN | POLLHUP | POLLERR, POLLOUT | POLLHUP | POLLERR, POLLPRI};

// Selects on at most this many set members use poll: for a handful of
// sockets poll is one system call as epoll_wait is, and the epoll set is
// kept for the caller that watches many.
constexpr u_int kPollAtMost = 8;

// The epoll set follows one caller (a caller is known by the first socket of
// its read and of its error set); another caller polls, and takes the set
// over only when the one that has it has not come back for this many
// selects.
constexpr int kMissesBeforeTakeOver = 4;

// After a failed epoll call the selects poll this many times before the
// epoll set is used again.
constexpr int kRestAfterFailure = 64;

// How each descriptor of the direct table stands towards the epoll set:
// `generations` changes with each close, so that a registration made for an
// earlier socket of the same number is known as stale; `registered` is 1
// while the epoll set holds the descriptor, so that closesocket takes it
// out. closeCount counts every close, so that sets that are the same as
// last time are known to name the same sockets still.
std::atomic<uint32_t> generations[kDirectStates];
std::atomic<uint8_t> registered[kDirectStates];
std::atomic<uint32_t> closeCount{0};

// One descriptor as the epoll set has it registered.
struct Registration {
  uint32_t generation;  // generations[fd] when registered
  uint32_t stamp;       // the stamp of the last call that listed it
  uint8_t events;       // poll bits registered; 0: not registered
  uint8_t want;         // poll bits the current call asks for
  uint8_t listed;       // 1 while in EpollSet::fds
  uint8_t at[3];        // position in the read, write and error set; kNotIn
};
constexpr uint8_t kNotIn = 0xff;

// The layer's one epoll set, made by the first WSAStartup and closed by the
// last WSACleanup: a server's descriptors do not change with its number of
// clients.
struct EpollSet {
  std::mutex lock;            // held for the whole select that uses the set
  std::atomic<int> epfd{-1};  // -1 when there is none: every select polls
  // The rest is guarded by lock.
  Registration* table = nullptr;  // by descriptor, kDirectStates entries
  std::vector<int> fds;           // descriptors with a registration
  uint64_t key = 0;               // the caller the set follows
  int misses = 0;                 // selects of other callers since its last
  uint32_t stamp = 0;             // counts the calls that compared sets
  int rest = 0;                   // selects still to leave to poll
  int churn = 0;                  // calls in a row that changed much
  bool same = false;              // `last` holds the sets of the last call
  // The kept sets (q4selectKept) of the last call and their version: the
  // same ones with the same version need no comparison.
  const fd_set* keptFrom[3] = {nullptr, nullptr, nullptr};
  uint32_t keptVersion = 0;
  uint32_t closesSeen = 0;  // closeCount when `last` was taken
  u_int lastCount[3] = {0, 0, 0};
  SOCKET last[3][FD_SETSIZE];
};
EpollSet epollSet;

// The epoll calls, each under its fault point, so that a test can make it
// fail; -1 with errno set on failure.
int epollFault(q4fault::Point call) {
  if (q4fault::hit(call) == 0) return 0;
  errno = ENOMEM;
  return -1;
}
int epollCreate() {
  if (epollFault(q4fault::winsock_epoll_create) < 0) return -1;
  return winsockCalls.epollCreate();
}
int epollCtl(int epfd, q4winsock::EpollOp op, int fd, unsigned events, uint64_t data) {
  if (epollFault(q4fault::winsock_epoll_ctl) < 0) return -1;
  return winsockCalls.epollCtl(epfd, op, fd, events, data);
}
int epollWait(int epfd, EpollReady* out, int max, int timeoutMs) {
  if (epollFault(q4fault::winsock_epoll_wait) < 0) return -1;
  return winsockCalls.epollWait(epfd, out, max, timeoutMs);
}

// Serialises the changes of the epoll set with the closes of the sockets it
// may hold: a descriptor is never closed while the set is changed for it, so
// a number used again is never taken for the old socket. Held only around
// epoll_ctl and close, never around a wait.
std::mutex ctlLock;

// Closes descriptor fd after taking it out of the epoll set: a number that
// is used again must not answer for the old socket. The result of close.
int closeOutOfEpollSet(int fd) {
  if (fd >= kDirectStates) return winsockCalls.close(fd);
  std::lock_guard<std::mutex> g(ctlLock);
  generations[fd].fetch_add(1, std::memory_order_acq_rel);
  closeCount.fetch_add(1, std::memory_order_acq_rel);
  if (registered[fd].exchange(0, std::memory_order_acq_rel)) {
    int epfd = epollSet.epfd.load(std::memory_order_acquire);
    if (epfd >= 0) winsockCalls.epollCtl(epfd, q4winsock::epollDelete, fd, 0, 0);
  }
  return winsockCalls.close(fd);
}

// Forgets every registration (the lock held), taking each out of the system
// unless the epoll set is shared with a parent process.
void forgetRegistrations(EpollSet& set, bool remove) {
  std::unique_lock<std::mutex> changing(ctlLock, std::defer_lock);
  if (remove) changing.lock();
  int epfd = set.epfd.load(std::memory_order_relaxed);
  for (int fd : set.fds) {
    bool held = registered[fd].exchange(0, std::memory_order_acq_rel);
    if (held && remove && epfd >= 0) winsockCalls.epollCtl(epfd, q4winsock::epollDelete, fd, 0, 0);
    set.table[fd] = Registration{};
  }
  set.fds.clear();
  set.same = false;
  set.churn = 0;
}

// After a failed epoll call: the set starts afresh after a rest.
void epollFailed(EpollSet& set) {
  forgetRegistrations(set, true);
  set.rest = kRestAfterFailure;
}

// A child of fork shares its parent's epoll set: changing it would change
// the parent's. The child lets go of it at once, even while a thread that
// the child does not have holds the lock (closesocket then has no set to
// take a socket out of), and its selects poll.
void forgetEpollInChild() {
  int epfd = epollSet.epfd.exchange(-1, std::memory_order_acq_rel);
  if (epfd >= 0) winsockCalls.close(epfd);
  if (!epollSet.lock.try_lock()) return;
  forgetRegistrations(epollSet, false);
  epollSet.lock.unlock();
}

// Makes the epoll set (first WSAStartup). Without it every select polls.
void openEpollSet() {
  // A select of another thread holds the lock only while the set is there
  // (a clean-up left it open): nothing to make then, and no wait for it.
  std::unique_lock<std::mutex> g(epollSet.lock, std::try_to_lock);
  if (!g.owns_lock() || epollSet.epfd.load(std::memory_order_relaxed) >= 0) return;
  static std::once_flag atFork;
  // ctlLock is held across the fork, so that the child's closes never find
  // it taken by a thread that the child does not have.
  std::call_once(atFork, [] {
    pthread_atfork([] { ctlLock.lock(); }, [] { ctlLock.unlock(); },
                   [] {
                     ctlLock.unlock();
                     forgetEpollInChild();
                   });
  });
  if (!epollSet.table) {
    // Zero-filled pages from the system: only those of descriptors in use
    // are ever touched. Kept for the life of the process.
    epollSet.table = static_cast<Registration*>(calloc(kDirectStates, sizeof(Registration)));
    if (!epollSet.table) return;
  }
  int epfd = epollCreate();
  if (epfd >= 0) epollSet.epfd.store(epfd, std::memory_order_release);
  epollSet.rest = 0;
  epollSet.key = 0;
}

// Closes the epoll set (last WSACleanup); left open when a select of
// another thread is using it.
void closeEpollSet() {
  if (!epollSet.lock.try_lock()) return;
  forgetRegistrations(epollSet, false);
  int epfd = epollSet.epfd.exchange(-1, std::memory_order_acq_rel);
  if (epfd >= 0) winsockCalls.close(epfd);
  epollSet.lock.unlock();
}

// Registers or changes descriptor fd for r.want; false when the system
// refused.
bool registerFd(EpollSet& set, int fd, Registration& r, uint32_t generation) {
  int epfd = set.epfd.load(std::memory_order_relaxed);
  uint64_t data = static_cast<uint32_t>(fd) | (static_cast<uint64_t>(generation) << 32);
  bool current = r.events != 0 && r.generation == generation;
  q4winsock::EpollOp op = current ? q4winsock::epollModify : q4winsock::epollAdd;
  int rc = epollCtl(epfd, op, fd, r.want, data);
  // A registration thought stale may still be there (a close raced with
  // it), one thought current may have gone: the other operation then does.
  if (rc < 0 && op == q4winsock::epollAdd && errno == EEXIST) {
    rc = epollCtl(epfd, q4winsock::epollModify, fd, r.want, data);
  } else if (rc < 0 && op == q4winsock::epollModify && errno == ENOENT) {
    rc = epollCtl(epfd, q4winsock::epollAdd, fd, r.want, data);
  }
  if (rc < 0) return false;
  r.events = r.want;
  r.generation = generation;
  if (!r.listed) {
    r.listed = 1;
    set.fds.push_back(fd);
  }
  registered[fd].store(1, std::memory_order_release);
  return true;
}

// Brings the epoll set to the sets of this call. 1 done; 0 when this call
// is to poll instead; SOCKET_ERROR (lastError set) for a set member that is
// not an open socket.
int updateEpollSet(EpollSet& set, const fd_set* const sets[3]) {
  if (++set.stamp == 0) set.stamp = 1;  // 0 is the stamp of no call
  uint32_t stamp = set.stamp;
  int touched[3 * FD_SETSIZE];
  int count = 0;
  for (int k = 0; k < 3; k++) {
    if (!sets[k]) continue;
    for (u_int i = 0; i < sets[k]->fd_count; i++) {
      int fd = fdOf(sets[k]->fd_array[i]);
      if (fd < 0) return fail(WSAENOTSOCK);
      if (fd >= kDirectStates) return 0;
      Registration& r = set.table[fd];
      if (r.stamp != stamp) {
        r.stamp = stamp;
        r.want = 0;
        r.at[0] = r.at[1] = r.at[2] = kNotIn;
        touched[count++] = fd;
      }
      if (r.at[k] != kNotIn) return 0;  // listed twice in one set
      r.at[k] = static_cast<uint8_t>(i);
      r.want = static_cast<uint8_t>(r.want | kWanted[k]);
    }
  }
  // How much changes: a caller whose sets change wholesale on every call
  // polls, but takes up the epoll set again now and then, in case its sets
  // have settled.
  int changes = 0;
  int stay = 0;  // registered ones still in the sets
  for (int i = 0; i < count; i++) {
    Registration& r = set.table[touched[i]];
    uint32_t generation = generations[touched[i]].load(std::memory_order_acquire);
    if (r.events != r.want || r.generation != generation) changes++;
    stay += r.listed;
  }
  changes += static_cast<int>(set.fds.size()) - stay;
  if (changes > 8 && changes * 2 > count) {
    if (++set.churn > 2 && set.churn % 8 != 0) return 0;
  } else {
    set.churn = 0;
  }

  std::unique_lock<std::mutex> changing(ctlLock);
  for (int i = 0; i < count; i++) {
    int fd = touched[i];
    Registration& r = set.table[fd];
    uint32_t generation = generations[fd].load(std::memory_order_acquire);
    if (r.events == r.want && r.generation == generation) continue;
    if (!registerFd(set, fd, r, generation)) {
      changing.unlock();
      epollFailed(set);
      return 0;
    }
  }
  // Descriptors no longer in the sets leave the epoll set; one closed since
  // has left it already.
  int epfd = set.epfd.load(std::memory_order_relaxed);
  for (size_t i = 0; i < set.fds.size();) {
    int fd = set.fds[i];
    Registration& r = set.table[fd];
    if (r.stamp == stamp) {
      i++;
      continue;
    }
    bool failed = r.generation == generations[fd].load(std::memory_order_acquire) &&
                  registered[fd].exchange(0, std::memory_order_acq_rel) &&
                  epollCtl(epfd, q4winsock::epollDelete, fd, 0, 0) < 0 && errno != ENOENT &&
                  errno != EBADF;
    r = Registration{};
    set.fds[i] = set.fds.back();
    set.fds.pop_back();
    if (failed) {
      changing.unlock();
      epollFailed(set);
      return 0;
    }
  }
  changing.unlock();
  for (int k = 0; k < 3; k++) {
    set.lastCount[k] = sets[k] ? sets[k]->fd_count : 0;
    if (sets[k]) memcpy(set.last[k], sets[k]->fd_array, sets[k]->fd_count * sizeof(SOCKET));
  }
  set.same = true;
  return 1;
}

// True when the sets are those of the last call and no socket has been
// closed since: the epoll set is right as it is.
bool sameAsLast(const EpollSet& set, const fd_set* const sets[3], uint32_t closes) {
  if (!set.same || set.closesSeen != closes) return false;
  for (int k = 0; k < 3; k++) {
    u_int n = sets[k] ? sets[k]->fd_count : 0;
    if (n != set.lastCount[k]) return false;
    if (n && memcmp(set.last[k], sets[k]->fd_array, n * sizeof(SOCKET)) != 0) return false;
  }
  return true;
}

// The epoll set for the caller whose sets these are, locked; null when the
// caller is to poll: there is no epoll set, it is in use by another thread,
// resting after a failure, or following another caller.
EpollSet* claimEpollSet(const fd_set* const sets[3]) {
  EpollSet& set = epollSet;
  if (set.epfd.load(std::memory_order_acquire) < 0 || !set.lock.try_lock()) return nullptr;
  if (set.epfd.load(std::memory_order_relaxed) < 0) {
    set.lock.unlock();
    return nullptr;
  }
  if (set.rest > 0) {
    set.rest--;
    set.lock.unlock();
    return nullptr;
  }
  uint64_t key = 0;
  if (sets[0] && sets[0]->fd_count) key = sets[0]->fd_array[0];
  if (sets[2] && sets[2]->fd_count) key ^= static_cast<uint64_t>(sets[2]->fd_array[0]) << 32;
  if (key != set.key) {
    if (set.key != 0 && ++set.misses <= kMissesBeforeTakeOver) {
      set.lock.unlock();
      return nullptr;
    }
    set.key = key;
    set.same = false;
    set.churn = 0;
  }
  set.misses = 0;
  return &set;
}

// True when the kept sets `in` of version `version` are those of the last
// call, unchanged (their owner says so), and no socket has been closed since.
bool sameKept(const EpollSet& set, const fd_set* const in[3], uint32_t version, uint32_t closes) {
  return version != 0 && set.same && set.keptVersion == version && set.closesSeen == closes &&
         set.keptFrom[0] == in[0] && set.keptFrom[1] == in[1] && set.keptFrom[2] == in[2];
}

// select over the epoll set: the members of `in`, the answer in `sets` (the
// same sets for select; kept sets of version `version` and their answer
// for q4selectKept). True when done, with *result the select's result;
// false when the call is to poll instead.
bool epollSelect(const fd_set* const in[3], fd_set* const sets[3], uint32_t version,
                 long long waitMs, int* result) {
  EpollSet* claimed = claimEpollSet(in);
  if (!claimed) return false;
  EpollSet& set = *claimed;
  std::unique_lock<std::mutex> held(set.lock, std::adopt_lock);
  uint32_t closes = closeCount.load(std::memory_order_acquire);
  bool unchanged = sameKept(set, in, version, closes);
  set.keptVersion = version;
  for (int k = 0; k < 3; k++) set.keptFrom[k] = in[k];
  if (!unchanged && !sameAsLast(set, in, closes)) {
    set.same = false;
    int updated = updateEpollSet(set, in);
    if (updated == SOCKET_ERROR) {
      *result = SOCKET_ERROR;
      return true;
    }
    if (updated == 0) return false;
    set.closesSeen = closes;
  }

  EpollReady events[3 * FD_SETSIZE];
  long long deadline = waitMs > 0 ? nowMs() + waitMs : 0;  // a wait of 0 needs no clock
  int n;
  for (;;) {
    int ms = waitMs < 0 ? -1 : static_cast<int>(waitMs > INT_MAX ? INT_MAX : waitMs);
    n = epollWait(set.epfd.load(std::memory_order_relaxed), events, 3 * FD_SETSIZE, ms);
    if (n >= 0) break;
    if (errno != EINTR) {
      epollFailed(set);
      return false;
    }
    if (waitMs >= 0) {
      waitMs = deadline - nowMs();
      if (waitMs < 0) waitMs = 0;
    }
  }

  // The ready members of each set, by their positions; then each set keeps
  // them in its order.
  uint8_t at[3][FD_SETSIZE];
  u_int kept[3] = {0, 0, 0};
  for (int e = 0; e < n; e++) {
    int fd = static_cast<int>(events[e].data & 0xffffffffu);
    uint32_t generation = static_cast<uint32_t>(events[e].data >> 32);
    if (fd < 0 || fd >= kDirectStates) continue;
    const Registration& r = set.table[fd];
    // A socket closed since it was registered answers for nobody.
    if (r.events == 0 || r.generation != generation ||
        generations[fd].load(std::memory_order_acquire) != generation) {
      continue;
    }
    for (int k = 0; k < 3; k++) {
      // (Each socket comes once in an answer; the bound is for safety.)
      if (r.at[k] != kNotIn && (events[e].events & kReadyOn[k]) && kept[k] < FD_SETSIZE) {
        at[k][kept[k]++] = r.at[k];
      }
    }
  }
  int ready = 0;
  for (int k = 0; k < 3; k++) {
    if (!sets[k]) continue;
    std::sort(at[k], at[k] + kept[k]);
    for (u_int i = 0; i < kept[k]; i++) sets[k]->fd_array[i] = set.last[k][at[k][i]];
    sets[k]->fd_count = kept[k];
    ready += static_cast<int>(kept[k]);
  }
  *result = ready;
  return true;
}

}  // namespace

namespace {

// The wait of a time-out in milliseconds (-1: none); false when it is not
// valid.
bool waitOf(const struct timeval* timeout, long long* waitMs) {
  *waitMs = -1;
  if (!timeout) return true;
  if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return false;
  *waitMs = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
  return true;
}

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

}  // namespace

int select(int, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
           const struct timeval* timeout) {
  if (int e = enter(q4fault::winsock_select)) return fail(e);
  fd_set* const sets[3] = {readfds, writefds, exceptfds};
  const fd_set* const in[3] = {readfds, writefds, exceptfds};
  int members = membersOf(in);
  if (members < 0) return fail(WSAEINVAL);
  if (members > static_cast<int>(kPollAtMost)) {
    long long waitMs;
    if (!waitOf(timeout, &waitMs)) return fail(WSAEINVAL);
    int result;
    if (epollSelect(in, sets, 0, waitMs, &result)) return result;
  }
  return pollSelect(sets, timeout);
}

int q4selectKept(const fd_set* const kept[3], uint32_t version, fd_set* const answer[3],
                 const struct timeval* timeout) {
  if (int e = enter(q4fault::winsock_select)) return fail(e);
  int members = membersOf(kept);
  if (members < 0) return fail(WSAEINVAL);
  fd_set* sets[3] = {nullptr, nullptr, nullptr};
  for (int k = 0; k < 3; k++) {
    if (kept[k]) sets[k] = answer[k];
  }
  if (members > static_cast<int>(kPollAtMost)) {
    long long waitMs;
    if (!waitOf(timeout, &waitMs)) return fail(WSAEINVAL);
    int result;
    if (epollSelect(kept, sets, version, waitMs, &result)) return result;
  }
  // Polled: select's way, on copies of the kept sets.
  for (int k = 0; k < 3; k++) {
    if (!kept[k]) continue;
    sets[k]->fd_count = kept[k]->fd_count;
    memcpy(sets[k]->fd_array, kept[k]->fd_array, kept[k]->fd_count * sizeof(SOCKET));
  }
  return pollSelect(sets, timeout);
}

int send(SOCKET s, const char* buf, int len, int flags) {
  size_t total = 0;
  int fd = enterTransfer(q4fault::winsock_send, s, buf, len, &total);
  if (fd < 0) return SOCKET_ERROR;
  int sysFlags = systemFlags(flags);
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
  int sysFlags = systemFlags(flags);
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
