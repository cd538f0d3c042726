// select of our Windows Sockets layer over its epoll set: whatever a caller
// does between calls (sets that change, sockets closed and their numbers
// used again, other threads, a fork, failing epoll calls), each select gives
// what a poll of the same sets gives. The oracle is select on one socket at
// a time, which the layer does with poll.
#include <winsock.h>

#include <errno.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <q4/fault.h>
#include <q4/keptselect.h>

#include "platform/posix/winsock/calls.h"
#include "tests/transport/socket_helpers.h"

namespace {

using q4winsock::winsockCalls;

// The system calls under the layer, with epoll_wait and epoll_ctl counted
// (and made to fail when a case asks).
q4winsock::WinsockCalls systemCalls;
std::atomic<int> epollWaits{0};
std::atomic<int> epollDeletes{0};
std::atomic<int> failWaitsWith{0};  // errno for every epoll_wait; 0: none

int countedWait(int epfd, q4winsock::EpollReady* out, int max, int timeoutMs) {
  epollWaits++;
  if (int e = failWaitsWith.load()) {
    errno = e;
    return -1;
  }
  return systemCalls.epollWait(epfd, out, max, timeoutMs);
}

int countedCtl(int epfd, q4winsock::EpollOp op, int fd, unsigned events, unsigned long long data) {
  if (op == q4winsock::epollDelete) epollDeletes++;
  return systemCalls.epollCtl(epfd, op, fd, events, data);
}

// Counting starts before Windows Sockets does (the epoll set is made by the
// first WSAStartup) and ends after it ends.
struct Counted {
  Counted() {
    systemCalls = winsockCalls;
    winsockCalls.epollWait = countedWait;
    winsockCalls.epollCtl = countedCtl;
    epollWaits = 0;
    epollDeletes = 0;
    failWaitsWith = 0;
  }
  ~Counted() {
    winsockCalls = systemCalls;
    q4fault::disarm();
  }
};

class Select : public ::testing::Test {
 protected:
  Counted counted;
  loop::Started started;
};

// n connected pairs: clients[i] talks to servers[i].
struct Pairs {
  explicit Pairs(int n) {
    SOCKET l = loop::listenLocal(64);
    for (int i = 0; i < n; i++) {
      clients.push_back(loop::connectTo(loop::portOf(l)));
      servers.push_back(accept(l, nullptr, nullptr));
      EXPECT_NE(clients.back(), INVALID_SOCKET);
      EXPECT_NE(servers.back(), INVALID_SOCKET);
    }
    closesocket(l);
  }
  ~Pairs() {
    for (SOCKET s : clients) closesocket(s);
    for (SOCKET s : servers) closesocket(s);
  }
  std::vector<SOCKET> clients;
  std::vector<SOCKET> servers;
};

fd_set setOf(const std::vector<SOCKET>& members) {
  fd_set set;
  FD_ZERO(&set);
  for (SOCKET s : members) FD_SET(s, &set);
  return set;
}

std::vector<SOCKET> membersOf(const fd_set& set) {
  return std::vector<SOCKET>(set.fd_array, set.fd_array + set.fd_count);
}

// The members of `members` that one-socket selects (poll) find ready in set
// k (0 read, 1 write, 2 error), in their order.
std::vector<SOCKET> oracle(const std::vector<SOCKET>& members, int k) {
  std::vector<SOCKET> ready;
  for (SOCKET s : members) {
    fd_set one = setOf({s});
    fd_set* sets[3] = {nullptr, nullptr, nullptr};
    sets[k] = &one;
    timeval none = {0, 0};
    if (select(0, sets[0], sets[1], sets[2], &none) == 1) ready.push_back(s);
  }
  return ready;
}

// Waits (at most 2 s) until s has bytes waiting.
bool arrived(SOCKET s) {
  for (int i = 0; i < 2000; i++) {
    u_long waiting = 0;
    if (ioctlsocket(s, FIONREAD, &waiting) == 0 && waiting > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The same for a descriptor that the layer does not know.
bool rawReadable(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 2000) == 1;
}

void drain(SOCKET s) {
  char buffer[256];
  u_long waiting = 0;
  while (ioctlsocket(s, FIONREAD, &waiting) == 0 && waiting > 0) {
    if (recv(s, buffer, sizeof buffer, 0) <= 0) return;
  }
}

// One round of a caller whose sets change at random (or stay, half the
// time): some clients send a byte, the others' bytes are read; select with
// the read and error sets must give what the oracle gives.
struct RandomCaller {
  explicit RandomCaller(int n, unsigned seed) : pairs(n), random(seed) {}

  // False (with a failure recorded) on a wrong answer.
  bool round() {
    std::vector<SOCKET>& servers = pairs.servers;
    if (readMembers.empty() || random() % 2) {
      readMembers = servers;
      std::shuffle(readMembers.begin(), readMembers.end(), random);
      readMembers.resize(1 + random() % servers.size());
      errorMembers.clear();
      for (SOCKET s : servers) {
        if (random() % 3 == 0) errorMembers.push_back(s);
      }
    }
    for (size_t i = 0; i < servers.size(); i++) {
      if (random() % 3 == 0) {
        if (!loop::sendAll(pairs.clients[i], "x") || !arrived(servers[i])) return false;
      } else {
        drain(servers[i]);
      }
    }
    std::vector<SOCKET> wantRead = oracle(readMembers, 0);
    std::vector<SOCKET> wantError = oracle(errorMembers, 2);
    fd_set read = setOf(readMembers);
    fd_set error = setOf(errorMembers);
    timeval none = {0, 0};
    int n = select(0, &read, nullptr, errorMembers.empty() ? nullptr : &error, &none);
    EXPECT_EQ(n, static_cast<int>(wantRead.size() + wantError.size()));
    EXPECT_EQ(membersOf(read), wantRead);
    bool errorsRight = errorMembers.empty() || membersOf(error) == wantError;
    EXPECT_TRUE(errorsRight);
    return n == static_cast<int>(wantRead.size() + wantError.size()) &&
           membersOf(read) == wantRead && errorsRight;
  }

  Pairs pairs;
  std::mt19937 random;
  std::vector<SOCKET> readMembers;
  std::vector<SOCKET> errorMembers;
};

TEST_F(Select, SetsThatChangeOrStayGiveWhatPollGives) {
  RandomCaller caller(16, 22);
  for (int i = 0; i < 300; i++) ASSERT_TRUE(caller.round()) << "round " << i;
  EXPECT_GT(epollWaits.load(), 0) << "large sets go through the epoll set";
}

// The same, for a caller that keeps its sets and selects on them through
// q4selectReady: the kept sets change at random (their version with them)
// or stay, sockets become readable or are drained, one is closed and its
// number taken by a new socket under an unchanged version; the list must
// hold exactly the ready members (socket, set) that the oracle finds, for
// sets small enough to be polled and large enough for the epoll set, and
// the kept sets must be left as they were.
using Entries = std::vector<std::pair<SOCKET, int>>;

Entries sortedList(const SelectReady* ready, int n) {
  Entries out;
  for (int i = 0; i < n; i++) out.emplace_back(ready[i].socket, ready[i].set);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Select, KeptSetsListWhatPollGives) {
  for (int size : {4, 16}) {
    SCOPED_TRACE("connections: " + std::to_string(size));
    Pairs pairs(size);
    std::mt19937 random(30 + size);
    std::vector<SOCKET> members[3];
    fd_set kept[3];
    uint32_t version = 0;
    // As a server's sets change: one socket at a time joins or leaves a
    // set. The first member of the read and of the error set stays (the
    // layer knows its caller by them).
    members[0] = members[2] = {pairs.servers.back()};
    auto remake = [&] {
      int k = static_cast<int>(random() % 3);
      SOCKET s = pairs.servers[random() % (pairs.servers.size() - 1)];
      auto at = std::find(members[k].begin(), members[k].end(), s);
      if (at == members[k].end()) {
        members[k].push_back(s);
      } else {
        members[k].erase(at);
      }
      for (int j = 0; j < 3; j++) kept[j] = setOf(members[j]);
      version++;
    };
    for (size_t i = 0; i < 2 * pairs.servers.size(); i++) remake();
    for (int round = 0; round < 200; round++) {
      if (round != 100 && random() % 2) remake();
      bool reused = false;
      if (round == 100) {
        // A member of the read set closed and its number given to a new
        // socket, whose client sends, under an unchanged version: the new
        // socket is watched.
        while (members[0].size() < 2) remake();
        size_t i = std::find(pairs.servers.begin(), pairs.servers.end(), members[0].back()) -
                   pairs.servers.begin();
        SOCKET l = loop::listenLocal();
        SOCKET old = pairs.servers[i];
        SOCKET client = loop::connectTo(loop::portOf(l));
        ASSERT_EQ(closesocket(old), 0);
        pairs.servers[i] = accept(l, nullptr, nullptr);
        closesocket(l);
        closesocket(pairs.clients[i]);
        pairs.clients[i] = client;
        reused = pairs.servers[i] == old;
        if (!reused) {
          std::replace(members[0].begin(), members[0].end(), old, pairs.servers[i]);
          std::replace(members[1].begin(), members[1].end(), old, pairs.servers[i]);
          std::replace(members[2].begin(), members[2].end(), old, pairs.servers[i]);
          for (int k = 0; k < 3; k++) kept[k] = setOf(members[k]);
          version++;
        }
      }
      for (size_t i = 0; i < pairs.servers.size(); i++) {
        if (random() % 3 == 0 || (reused && pairs.servers[i] == members[0].back())) {
          ASSERT_TRUE(loop::sendAll(pairs.clients[i], "x"));
          ASSERT_TRUE(arrived(pairs.servers[i]));
        } else {
          drain(pairs.servers[i]);
        }
      }
      Entries want;
      for (int k = 0; k < 3; k++) {
        for (SOCKET s : oracle(members[k], k)) want.emplace_back(s, k);
      }
      std::sort(want.begin(), want.end());
      const fd_set* in[3] = {nullptr, nullptr, nullptr};
      for (int k = 0; k < 3; k++) {
        if (kept[k].fd_count) in[k] = &kept[k];
      }
      SelectReady ready[3 * FD_SETSIZE];
      timeval none = {0, 0};
      int n = q4selectReady(in, version, ready, &none);
      ASSERT_EQ(n, static_cast<int>(want.size())) << "round " << round;
      ASSERT_EQ(sortedList(ready, n), want) << "round " << round;
      for (int k = 0; k < 3; k++) ASSERT_EQ(membersOf(kept[k]), members[k]) << "round " << round;
    }
  }
}

TEST_F(Select, CloseLeavesTheSetAndAReusedNumberStartsAfresh) {
  Pairs pairs(10);
  fd_set read = setOf(pairs.servers);
  timeval none = {0, 0};
  ASSERT_EQ(select(0, &read, nullptr, nullptr, &none), 0);  // all registered
  ASSERT_GT(epollWaits.load(), 0);

  // A second descriptor keeps the socket's file alive, so the system would
  // keep its registration after the close: the layer takes it out itself.
  SOCKET victim = pairs.servers[3];
  int keep = dup(static_cast<int>(victim - 1));  // a handle is its descriptor plus one
  ASSERT_GE(keep, 0);
  int deletes = epollDeletes.load();
  ASSERT_EQ(closesocket(victim), 0);
  EXPECT_EQ(epollDeletes.load(), deletes + 1);
  pairs.servers.erase(pairs.servers.begin() + 3);

  // The number is used again by a listening socket, with nobody waiting;
  // the old socket becomes readable.
  SOCKET reused = loop::listenLocal();
  if (reused != victim) {
    close(keep);
    GTEST_SKIP() << "the system gave the closed number to nobody";
  }
  ASSERT_TRUE(loop::sendAll(pairs.clients[3], "x"));
  ASSERT_TRUE(rawReadable(keep));
  std::vector<SOCKET> members = pairs.servers;
  members.push_back(reused);
  read = setOf(members);
  timeval shortWait = {0, 50000};
  EXPECT_EQ(select(0, &read, nullptr, nullptr, &shortWait), 0) << "the old socket answered";

  // The new socket answers for itself.
  SOCKET client = loop::connectTo(loop::portOf(reused));
  read = setOf(members);
  timeval wait = {2, 0};
  EXPECT_EQ(select(0, &read, nullptr, nullptr, &wait), 1);
  EXPECT_EQ(membersOf(read), std::vector<SOCKET>{reused});
  closesocket(client);
  closesocket(reused);
  close(keep);
}

TEST_F(Select, ANumberUsedAgainInTheSameSetIsWatched) {
  Pairs pairs(10);
  SOCKET l = loop::listenLocal();
  SOCKET client = loop::connectTo(loop::portOf(l));
  fd_set read = setOf(pairs.servers);
  timeval none = {0, 0};
  ASSERT_EQ(select(0, &read, nullptr, nullptr, &none), 0);  // registered
  // The next accept takes the number just closed: the same sets, a new socket.
  SOCKET old = pairs.servers[2];
  ASSERT_EQ(closesocket(old), 0);
  pairs.servers[2] = accept(l, nullptr, nullptr);
  closesocket(l);
  if (pairs.servers[2] != old) {
    closesocket(client);
    GTEST_SKIP() << "the system gave the closed number to nobody";
  }
  ASSERT_TRUE(loop::sendAll(client, "x"));
  ASSERT_TRUE(arrived(pairs.servers[2]));
  read = setOf(pairs.servers);
  timeval wait = {2, 0};
  EXPECT_EQ(select(0, &read, nullptr, nullptr, &wait), 1);
  EXPECT_EQ(membersOf(read), std::vector<SOCKET>{pairs.servers[2]});
  closesocket(client);
}

TEST_F(Select, ASocketInTheReadAndTheErrorSet) {
  Pairs pairs(6);
  ASSERT_TRUE(loop::sendAll(pairs.clients[1], "x"));
  ASSERT_EQ(send(pairs.clients[4], "!", 1, MSG_OOB), 1);
  ASSERT_TRUE(arrived(pairs.servers[1]));
  std::vector<SOCKET> wantRead = oracle(pairs.servers, 0);
  std::vector<SOCKET> wantError = oracle(pairs.servers, 2);
  EXPECT_EQ(wantError, std::vector<SOCKET>{pairs.servers[4]});
  for (int i = 0; i < 3; i++) {  // the first call registers, the others find the same sets
    fd_set read = setOf(pairs.servers);
    fd_set error = setOf(pairs.servers);
    timeval wait = {2, 0};
    EXPECT_EQ(select(0, &read, nullptr, &error, &wait),
              static_cast<int>(wantRead.size() + wantError.size()));
    EXPECT_EQ(membersOf(read), wantRead);
    EXPECT_EQ(membersOf(error), wantError);
  }
}

TEST_F(Select, SixtyFourSocketsInASetAndNoMore) {
  Pairs pairs(64);
  for (int i : {0, 31, 63}) ASSERT_TRUE(loop::sendAll(pairs.clients[i], "x"));
  for (int i : {0, 31, 63}) ASSERT_TRUE(arrived(pairs.servers[i]));
  fd_set read = setOf(pairs.servers);
  fd_set write = setOf(pairs.clients);
  ASSERT_EQ(read.fd_count, 64u);
  timeval wait = {2, 0};
  EXPECT_EQ(select(0, &read, &write, nullptr, &wait), 3 + 64);
  EXPECT_EQ(membersOf(read),
            (std::vector<SOCKET>{pairs.servers[0], pairs.servers[31], pairs.servers[63]}));
  EXPECT_EQ(membersOf(write), pairs.clients);

  // A count past the limit is refused, whichever way the call would go.
  read = setOf(pairs.servers);
  read.fd_count = FD_SETSIZE + 1;
  EXPECT_EQ(select(0, &read, nullptr, nullptr, &wait), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  // A member that is not a socket, among many.
  read = setOf(pairs.servers);
  read.fd_array[40] = static_cast<SOCKET>(60000);
  EXPECT_EQ(select(0, &read, nullptr, nullptr, &wait), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(Select, TimeOutsOfZeroAndNone) {
  Pairs pairs(10);
  fd_set read = setOf(pairs.servers);
  timeval none = {0, 0};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(select(0, &read, nullptr, nullptr, &none), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(read.fd_count, 0u);

  // Without a time-out the select waits until a byte comes.
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    loop::sendAll(pairs.clients[7], "x");
  });
  read = setOf(pairs.servers);
  EXPECT_EQ(select(0, &read, nullptr, nullptr, nullptr), 1);
  sender.join();
  EXPECT_EQ(membersOf(read), std::vector<SOCKET>{pairs.servers[7]});
}

// A ready socket that the next call leaves out of its sets answers for
// nobody: that call waits out its time-out (the epoll set still holding the
// left-out socket would end the wait at once, with nothing to answer).
TEST_F(Select, AReadySocketLeftOutKeepsTheTimeOut) {
  Pairs pairs(10);
  ASSERT_TRUE(loop::sendAll(pairs.clients[3], "x"));
  ASSERT_TRUE(arrived(pairs.servers[3]));
  fd_set read = setOf(pairs.servers);
  timeval wait = {2, 0};
  ASSERT_EQ(select(0, &read, nullptr, nullptr, &wait), 1);
  ASSERT_GT(epollWaits.load(), 0);
  std::vector<SOCKET> others = pairs.servers;
  others.erase(others.begin() + 3);
  for (int i = 0; i < 3; i++) {  // the first call changes the set, the others find it the same
    read = setOf(others);
    timeval limit = {0, 200000};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(select(0, &read, nullptr, nullptr, &limit), 0) << i;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190)) << i;
    EXPECT_EQ(read.fd_count, 0u);
  }
}

// A time-out below a millisecond is waited out, not taken for none: the
// poll path (a few sockets) and the epoll set (many) alike.
TEST_F(Select, ATimeOutBelowAMillisecondIsWaited) {
  for (int members : {2, 10}) {
    SCOPED_TRACE(members);
    Pairs pairs(members);
    for (int i = 0; i < 3; i++) {
      fd_set read = setOf(pairs.servers);
      timeval limit = {0, 500};
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(select(0, &read, nullptr, nullptr, &limit), 0);
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(450));
    }
  }
}

// A negative time-out is refused, not taken for a wait of none or without
// end, even with a socket ready: the poll path (a few sockets) and the epoll
// set (many), for select and q4selectReady alike.
TEST_F(Select, ANegativeTimeOutIsRefused) {
  for (int members : {2, 10}) {
    Pairs pairs(members);
    ASSERT_TRUE(loop::sendAll(pairs.clients[0], "x"));
    ASSERT_TRUE(arrived(pairs.servers[0]));
    for (timeval limit : {timeval{-1, 0}, timeval{0, -1}}) {
      SCOPED_TRACE(std::to_string(members) + " members, " + std::to_string(limit.tv_sec) + " s " +
                   std::to_string(limit.tv_usec) + " us");
      fd_set read = setOf(pairs.servers);
      EXPECT_EQ(select(0, &read, nullptr, nullptr, &limit), SOCKET_ERROR);
      EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
      fd_set kept = setOf(pairs.servers);
      const fd_set* in[3] = {&kept, nullptr, nullptr};
      SelectReady ready[FD_SETSIZE];
      EXPECT_EQ(q4selectReady(in, 1, ready, &limit), SOCKET_ERROR);
      EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    }
  }
}

// A socket listed twice in one set is counted and kept twice, as the poll
// path has it, whether the call goes to poll or to the epoll set.
TEST_F(Select, ASocketListedTwiceCountsTwice) {
  for (int members : {3, 10}) {
    SCOPED_TRACE(members);
    Pairs pairs(members);
    ASSERT_TRUE(loop::sendAll(pairs.clients[1], "x"));
    ASSERT_TRUE(arrived(pairs.servers[1]));
    for (int i = 0; i < 3; i++) {
      fd_set read = setOf(pairs.servers);
      read.fd_array[read.fd_count++] = pairs.servers[1];  // FD_SET would not add it again
      timeval wait = {2, 0};
      EXPECT_EQ(select(0, &read, nullptr, nullptr, &wait), 2);
      EXPECT_EQ(membersOf(read), (std::vector<SOCKET>{pairs.servers[1], pairs.servers[1]}));
    }
  }
}

// Failing epoll calls: the select answers all the same (by poll), and the
// epoll set is taken up again later.
struct EpollFault {
  const char* name;
  const char* call;  // fault point armed, or null
  bool sticky;
  int waitErrno;  // every epoll_wait of the call table fails with it; 0: none
};

class SelectFault : public Select, public ::testing::WithParamInterface<EpollFault> {};

TEST_P(SelectFault, TheSelectStillAnswersRight) {
  const EpollFault& f = GetParam();
  Pairs pairs(10);
  ASSERT_TRUE(loop::sendAll(pairs.clients[2], "x"));
  ASSERT_TRUE(arrived(pairs.servers[2]));
  fd_set read = setOf(pairs.servers);
  timeval wait = {2, 0};
  ASSERT_EQ(select(0, &read, nullptr, nullptr, &wait), 1);  // registered, working
  pairs.servers.push_back(pairs.clients[0]);                // a change to register
  if (f.call) q4fault::arm(f.call, 1, WSAENOBUFS, f.sticky);
  failWaitsWith = f.waitErrno;
  for (int i = 0; i < 10; i++) {
    read = setOf(pairs.servers);
    ASSERT_EQ(select(0, &read, nullptr, nullptr, &wait), 1) << i;
    EXPECT_EQ(membersOf(read), std::vector<SOCKET>{pairs.servers[2]});
  }
  q4fault::disarm();
  failWaitsWith = 0;
  int waits = epollWaits.load();
  for (int i = 0; i < 100; i++) {
    read = setOf(pairs.servers);
    ASSERT_EQ(select(0, &read, nullptr, nullptr, &wait), 1) << i;
    EXPECT_EQ(membersOf(read), std::vector<SOCKET>{pairs.servers[2]});
  }
  EXPECT_GT(epollWaits.load(), waits) << "the epoll set is used again";
}

INSTANTIATE_TEST_SUITE_P(Cases, SelectFault,
                         ::testing::Values(EpollFault{"CtlOnce", "winsock.epoll_ctl", false, 0},
                                           EpollFault{"CtlAlways", "winsock.epoll_ctl", true, 0},
                                           EpollFault{"WaitOnce", "winsock.epoll_wait", false, 0},
                                           EpollFault{"WaitAlways", "winsock.epoll_wait", true, 0},
                                           EpollFault{"SystemWaitFails", nullptr, false, EBADF}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(SelectStart, WithoutAnEpollSetEverySelectPolls) {
  Counted counted;
  q4fault::arm("winsock.epoll_create", 1, WSAENOBUFS);
  loop::Started started;
  RandomCaller caller(12, 7);
  for (int i = 0; i < 50; i++) ASSERT_TRUE(caller.round()) << "round " << i;
  EXPECT_EQ(epollWaits.load(), 0);
}

TEST_F(Select, CallersOnSeveralThreadsEachGetTheirAnswers) {
  // Two callers with sets of their own, and a third thread that opens and
  // closes sockets meanwhile, so that numbers are used again.
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  auto caller = [&](unsigned seed) {
    RandomCaller c(12, seed);
    for (int i = 0; i < 150; i++) {
      if (!c.round()) wrong++;
    }
  };
  std::thread churn([&] {
    while (!stop.load()) {
      Pairs p(2);
      fd_set read = setOf(p.servers);
      timeval none = {0, 0};
      select(0, &read, nullptr, nullptr, &none);
    }
  });
  std::thread a(caller, 1u), b(caller, 2u);
  a.join();
  b.join();
  stop = true;
  churn.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A forked child selects (or not) and closes a socket: the parent's set must
// still report it, whether the parent was between selects at the fork or
// waiting in one on another thread (the set's lock then held).
TEST_F(Select, AForkedChildLeavesItsParentsSetAlone) {
  for (bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "parent waiting in a select" : "parent between selects");
    Pairs pairs(10);
    fd_set read = setOf(pairs.servers);
    timeval none = {0, 0};
    ASSERT_EQ(select(0, &read, nullptr, nullptr, &none), 0);  // registered
    std::atomic<int> answer{-1};
    fd_set answered;
    std::thread waiter;
    if (waiting) {
      waiter = std::thread([&] {
        answered = setOf(pairs.servers);
        timeval wait = {5, 0};
        answer = select(0, &answered, nullptr, nullptr, &wait);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      fd_set mine = setOf(pairs.servers);
      timeval zero = {0, 0};
      int n = waiting ? 0 : select(0, &mine, nullptr, nullptr, &zero);
      closesocket(pairs.servers[5]);
      _exit(n == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(loop::sendAll(pairs.clients[5], "x"));
    if (waiting) {
      waiter.join();
      EXPECT_EQ(answer.load(), 1);
      EXPECT_EQ(membersOf(answered), std::vector<SOCKET>{pairs.servers[5]});
    }
    ASSERT_TRUE(arrived(pairs.servers[5]));
    read = setOf(pairs.servers);
    timeval wait = {2, 0};
    EXPECT_EQ(select(0, &read, nullptr, nullptr, &wait), 1);
    EXPECT_EQ(membersOf(read), std::vector<SOCKET>{pairs.servers[5]});
  }
}

}  // namespace
