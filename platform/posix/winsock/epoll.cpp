// The epoll set behind select.
//
// select keeps an epoll set of its own, which follows the caller that
// selects on many sockets, and tells it only how the sets changed since that
// caller's last call: a server whose sets hardly change from call to call,
// most of whose clients are idle, then pays the system for what is ready
// rather than for everything it watches. Small selects, other callers,
// descriptors past the direct table, sets that change wholesale on every
// call and an epoll call that fails use poll instead, which works for any
// descriptor number.
#include <winsock.h>

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <q4/fault_points.h>

#include "platform/posix/winsock/calls.h"
#include "platform/posix/winsock/internal.h"

namespace q4winsock {
namespace {

// What select has the epoll set watch for a member of the read, write and
// error set, and what makes the member ready in its set.
constexpr uint8_t kWanted[3] = {POLLIN, POLLOUT, POLLPRI};
constexpr unsigned kReadyOn[3] = {POLLIN | POLLHUP | POLLERR, POLLOUT | POLLHUP | POLLERR, POLLPRI};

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

// The hold of the epoll set: only ever tried, never waited for (a select
// that finds it taken polls instead), so a flag does what a mutex would, at
// the cost of one exchange.
class TryLock {
 public:
  bool try_lock() { return !held_.exchange(true, std::memory_order_acquire); }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// The layer's one epoll set, made by the first WSAStartup and closed by the
// last WSACleanup: a server's descriptors do not change with its number of
// clients.
struct EpollSet {
  TryLock lock;               // held for the whole select that uses the set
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
  // The kept sets (q4selectReady) of the last call and their version: the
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

}  // namespace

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

namespace {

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

}  // namespace

// Makes the epoll set (first WSAStartup). Without it every select polls.
void openEpollSet() {
  // A select of another thread holds the lock only while the set is there
  // (a clean-up left it open): nothing to make then, and no wait for it.
  std::unique_lock<TryLock> g(epollSet.lock, std::try_to_lock);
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

namespace {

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

}  // namespace

namespace {

// What both forms of select over the epoll set share: claims the set for
// the caller of `in` (kept sets of version `version`; 0 for select's own
// sets), brings it to them and waits once; then found(k, position, socket)
// for each member of set k that is ready, in no given order, while the set
// is still held. True when done (*result SOCKET_ERROR, lastError set, when
// a member is no open socket); false when the call is to poll instead.
template <typename Found>
bool epollWaitOn(const fd_set* const in[3], uint32_t version, long long waitMs, int* result,
                 Found found) {
  EpollSet* claimed = claimEpollSet(in);
  if (!claimed) return false;
  EpollSet& set = *claimed;
  std::unique_lock<TryLock> held(set.lock, std::adopt_lock);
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
      if (r.at[k] != kNotIn && (events[e].events & kReadyOn[k])) {
        found(k, r.at[k], set.last[k][r.at[k]]);
      }
    }
  }
  *result = 0;
  return true;
}

}  // namespace

// select over the epoll set: the members of `in`, the answer in `sets` (the
// same sets for select). True when done, with *result the select's result;
// false when the call is to poll instead.
bool epollSelect(const fd_set* const in[3], fd_set* const sets[3], long long waitMs, int* result) {
  // The ready members of each set, by their positions; then each set keeps
  // them in its order. (Each socket comes once in an answer; the bound is
  // for safety.)
  uint8_t at[3][FD_SETSIZE];
  u_int kept[3] = {0, 0, 0};
  bool done = epollWaitOn(in, 0, waitMs, result, [&](int k, uint8_t position, SOCKET) {
    if (kept[k] < FD_SETSIZE) at[k][kept[k]++] = position;
  });
  if (!done || *result == SOCKET_ERROR) return done;
  int ready = 0;
  for (int k = 0; k < 3; k++) {
    if (!sets[k]) continue;
    std::sort(at[k], at[k] + kept[k]);
    for (u_int i = 0; i < kept[k]; i++) sets[k]->fd_array[i] = in[k]->fd_array[at[k][i]];
    sets[k]->fd_count = kept[k];
    ready += static_cast<int>(kept[k]);
  }
  *result = ready;
  return true;
}

// q4selectReady over the epoll set: the kept sets `kept` of version
// `version`, each ready member an entry of `ready` (room for every member).
// True when done, with *result the count of entries or SOCKET_ERROR; false
// when the call is to poll instead.
bool epollSelectReady(const fd_set* const kept[3], uint32_t version, SelectReady* ready,
                      long long waitMs, int* result) {
  int count = 0;
  bool done = epollWaitOn(kept, version, waitMs, result, [&](int k, uint8_t, SOCKET s) {
    if (count < static_cast<int>(3 * FD_SETSIZE)) ready[count++] = SelectReady{s, k};
  });
  if (done && *result != SOCKET_ERROR) *result = count;
  return done;
}

}  // namespace q4winsock
