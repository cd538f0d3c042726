// Hostile clients against the real q4echo process (the echo engine loading
// the transport library): while they run, a watcher client keeps doing round
// trips and its latency must stay low; afterwards the server's descriptors
// are back where they started and, at the end, no engine block is live.
// Each case is bounded in time and stops its clients by itself.
#include <winsock.h>

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "echo_process.h"
#include "loopback.h"

namespace {

using loop::EchoProcess;
using loop::nativeMessage;
using loop::readWithin;

loop::Started sockets;

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A client with a small receive buffer, so that what it does not read
// stays with the server.
SOCKET smallClient(u_short port) {
  return loop::connectTo(port, {.receiveBuffer = 4096});
}

// A well-behaved client doing round trips until told to stop; it keeps the
// latency of each and counts failures.
class Watcher {
 public:
  explicit Watcher(u_short port) : socket_(loop::connectTo(port, {.noDelay = true})) {
    thread_ = std::thread([this] { run(); });
  }
  ~Watcher() { finish(); }

  // Waits for the first echo; false when none came.
  bool started() {
    auto end = steady_clock::now() + milliseconds(5000);
    while (rounds_.load() == 0 && failures_.load() == 0 && steady_clock::now() < end) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    return rounds_.load() > 0;
  }

  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }

  // The 99th percentile of the round trips, in milliseconds.
  double p99() const {
    std::vector<double> sorted = latencies_;
    if (sorted.empty()) return 1e9;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
  }
  double longest() const {
    return latencies_.empty() ? 1e9 : *std::max_element(latencies_.begin(), latencies_.end());
  }
  int rounds() const { return rounds_.load(); }
  int failures() const { return failures_.load(); }

 private:
  void run() {
    std::string m = nativeMessage(44, 100, 'w');
    while (!stop_) {
      auto start = steady_clock::now();
      if (!loop::sendAll(socket_, m) || readWithin(socket_, m.size(), 10000) != m) {
        failures_++;
        return;
      }
      latencies_.push_back(
          std::chrono::duration<double, std::milli>(steady_clock::now() - start).count());
      rounds_++;
      std::this_thread::sleep_for(milliseconds(2));
    }
  }

  SOCKET socket_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::atomic<int> failures_{0};
  std::vector<double> latencies_;
};

// Waits up to ms for the server to hold `want` descriptors.
bool descriptorsBecome(EchoProcess& server, int want, long ms = 10000) {
  auto end = steady_clock::now() + milliseconds(ms);
  while (server.descriptors() != want) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

void expectWatcherServed(Watcher& w) {
  EXPECT_EQ(w.failures(), 0);
  EXPECT_GT(w.rounds(), 20);
  EXPECT_LT(w.p99(), 50.0) << "longest round trip " << w.longest() << " ms";
}

// Fault: a client that sent part of a header and stopped made the receive
// poll it for up to 5 s on the one server thread; three such clients held a
// watcher's round trip for 10 s, and a client sending a byte every 200 ms
// for about 6 s.
TEST(Hostile, SlowSendersDoNotStallTheOthers) {
  EchoProcess server(Q4ECHO_PATH);
  ASSERT_NE(server.port(), 0);
  Watcher watcher(server.port());
  ASSERT_TRUE(watcher.started());
  int fds0 = server.descriptors();

  std::vector<SOCKET> stalled;
  std::string header = nativeMessage(44, 100).substr(0, 43);
  for (int i = 0; i < 3; i++) {
    stalled.push_back(loop::connectTo(server.port()));
    ASSERT_TRUE(loop::sendAll(stalled.back(), header));
  }
  SOCKET trickle = loop::connectTo(server.port());
  std::string slow = nativeMessage(44, 0, 's');
  auto start = steady_clock::now();
  for (size_t i = 0; i < 30 && steady_clock::now() - start < milliseconds(8000); i++) {
    ASSERT_TRUE(loop::sendAll(trickle, slow.substr(i, 1)));
    std::this_thread::sleep_for(milliseconds(200));
  }
  ASSERT_TRUE(loop::sendAll(trickle, slow.substr(30)));
  EXPECT_EQ(readWithin(trickle, slow.size(), 5000), slow) << "the trickling client was dropped";
  // The stalled ones were dropped after 5 s without progress: they see
  // the disconnect notice and the end of the stream.
  for (SOCKET s : stalled) {
    auto asked = steady_clock::now();
    EXPECT_LE(readWithin(s, 1000, 3000).size(), 44u);
    EXPECT_LT(steady_clock::now() - asked, milliseconds(2500)) << "still held";
  }
  watcher.finish();
  expectWatcherServed(watcher);
  for (SOCKET s : stalled) closesocket(s);
  closesocket(trickle);
  EXPECT_TRUE(descriptorsBecome(server, fds0 - 1)) << server.descriptors();
  EXPECT_EQ(server.stop(), 0) << server.tail();
}

// Streams count messages of size bytes to the server from one thread while
// a second thread reads the echoes as fast as they come and checks each
// byte; the number of bytes that came back right (all of them, size *
// count, unless the server let go or the stream was damaged).
size_t streamThrough(u_short port, size_t count, uint16_t size, long limitMs) {
  SOCKET s = loop::connectTo(port, {.noDelay = true});
  if (s == INVALID_SOCKET) return 0;
  // Message i carries i in four header bytes the transport does not use, so
  // that a lost or repeated message shows.
  auto messageOf = [&](uint32_t i) {
    std::string m =
        nativeMessage(44, static_cast<uint16_t>(size - 44), static_cast<char>('a' + i % 26));
    memcpy(&m[16], &i, sizeof i);
    return m;
  };
  std::atomic<bool> give_up{false};
  std::thread writer([&] {
    std::string batch;
    for (uint32_t i = 0; i < count && !give_up; i++) {
      batch += messageOf(i);
      if (batch.size() >= 64 * 1024 || i + 1 == count) {
        if (!loop::sendAll(s, batch)) break;
        batch.clear();
      }
    }
  });
  size_t good = 0;
  auto end = steady_clock::now() + milliseconds(limitMs);
  for (uint32_t i = 0; i < count && steady_clock::now() < end; i++) {
    long left = std::chrono::duration_cast<milliseconds>(end - steady_clock::now()).count();
    std::string want = messageOf(i);
    if (readWithin(s, want.size(), std::max(left, 1L)) != want) break;
    good += want.size();
  }
  give_up = true;
  // A writer stuck in a send to a server that no longer reads is let go.
  shutdown(s, 2);
  writer.join();
  closesocket(s);
  return good;
}

// Fault: a client that streamed requests while reading every echo as fast
// as it could was reset after anywhere from 0.06 MB to 40 MB: the receive
// went on reading it while its queued replies were at their bound, and the
// queue overflowed. Now its input is held back until its replies leave, so
// TCP slows the client down and nothing is dropped.
TEST(Hostile, ClientThatReadsEveryReplyIsNeverDropped) {
  EchoProcess server(Q4ECHO_PATH);
  ASSERT_NE(server.port(), 0);
  const size_t count = 55000;  // of 1000 bytes: over 50 MB each way
  EXPECT_EQ(streamThrough(server.port(), count, 1000, 60000), count * 1000);
  EXPECT_EQ(server.stop(), 0) << server.tail();
}

// Clients that send without ever reading, reconnecting each time the server
// lets go of them, beside a watcher: native clients send whole messages,
// Java clients the marker and then a stream for the engine's handler to
// echo. Returns how long each client was kept before the server let go.
std::vector<milliseconds> neverReadingClientsBesideAWatcher(bool java, milliseconds runFor) {
  std::vector<milliseconds> kept;
  EchoProcess server(Q4ECHO_PATH);
  EXPECT_NE(server.port(), 0);
  if (server.port() == 0) return kept;
  Watcher watcher(server.port());
  EXPECT_TRUE(watcher.started());
  int fds0 = server.descriptors();

  std::atomic<bool> stop{false};
  std::mutex keptLock;
  std::thread hostile([&] {
    std::string big = java ? std::string(8150, 'j') : nativeMessage(44, 8106, 'h');
    while (!stop) {
      SOCKET s = smallClient(server.port());
      if (s == INVALID_SOCKET) break;
      if (java && !loop::sendAll(s, std::string("\x54\xC4", 2))) break;
      u_long on = 1;
      ioctlsocket(s, FIONBIO, &on);
      // Send without ever reading until the server lets go.
      auto connected = steady_clock::now();
      auto end = connected + milliseconds(10000);
      size_t at = 0;
      while (!stop && steady_clock::now() < end) {
        int n = send(s, big.data() + at, static_cast<int>(big.size() - at), 0);
        if (n > 0) {
          at = (at + static_cast<size_t>(n)) % big.size();
          continue;
        }
        if (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK) {  // let go
          std::lock_guard<std::mutex> g(keptLock);
          kept.push_back(std::chrono::duration_cast<milliseconds>(steady_clock::now() - connected));
          break;
        }
        std::this_thread::sleep_for(milliseconds(1));
      }
      closesocket(s);
    }
  });
  std::this_thread::sleep_for(runFor);
  stop = true;
  hostile.join();
  watcher.finish();
  expectWatcherServed(watcher);
  EXPECT_TRUE(descriptorsBecome(server, fds0 - 1)) << server.descriptors();
  EXPECT_EQ(server.stop(), 0) << server.tail();
  return kept;
}

// Fault: a client that never reads its replies held the server in a send
// for 5 s per reconnect. Now the receive stops reading it once its replies
// pile up, and it is let go when they have made no progress for 5 s.
TEST(Hostile, ClientThatNeverReadsDoesNotStallTheOthers) {
  std::vector<milliseconds> kept = neverReadingClientsBesideAWatcher(false, milliseconds(7000));
  ASSERT_GE(kept.size(), 1u) << "a client that never reads was kept for ever";
  for (milliseconds k : kept) {
    EXPECT_GE(k, milliseconds(4500)) << "let go before its 5 s budget";
    EXPECT_LT(k, milliseconds(8000)) << "kept long past its 5 s budget";
  }
}

// Fault: the echo engine's Java handler waited up to 5 s for a Java client
// that never reads to take its echo back.
TEST(Hostile, JavaClientThatNeverReadsDoesNotStallTheOthers) {
  EXPECT_GE(neverReadingClientsBesideAWatcher(true, milliseconds(3000)).size(), 2u);
}

// Fault: clients past the 63rd were accepted and never served, and their
// descriptors were never given back: 2000 cycles took the server from 69 to
// 2069 descriptors.
TEST(Hostile, ClientsPastTheLimitAreClosedAtOnce) {
  EchoProcess server(Q4ECHO_PATH);
  ASSERT_NE(server.port(), 0);
  Watcher watcher(server.port());
  ASSERT_TRUE(watcher.started());
  int fds0 = server.descriptors();
  std::vector<SOCKET> held;
  for (int i = 0; i < 62; i++) {
    held.push_back(loop::connectTo(server.port()));
    ASSERT_NE(held.back(), INVALID_SOCKET);
  }
  ASSERT_TRUE(descriptorsBecome(server, fds0 + 62)) << server.descriptors();
  std::string m = nativeMessage(44, 10, 'x');
  int closedAtOnce = 0;
  auto start = steady_clock::now();
  for (int i = 0; i < 2000; i++) {
    ASSERT_LT(steady_clock::now() - start, milliseconds(30000)) << "cycle " << i << " too slow";
    SOCKET s = loop::connectTo(server.port());
    if (s == INVALID_SOCKET) {
      // Reset so soon that the connect itself saw it.
      ASSERT_EQ(WSAGetLastError(), WSAECONNRESET) << i;
      closedAtOnce++;
      continue;
    }
    send(s, m.data(), static_cast<int>(m.size()), 0);
    if (readWithin(s, m.size(), 5000).size() < m.size()) closedAtOnce++;
    closesocket(s);
    if (i % 200 == 0) {
      EXPECT_LE(server.descriptors(), fds0 + 62 + 4) << i;
    }
  }
  EXPECT_EQ(closedAtOnce, 2000);
  EXPECT_LE(server.descriptors(), fds0 + 62 + 4);
  // The held ones are all served.
  for (SOCKET s : held) {
    ASSERT_TRUE(loop::sendAll(s, m));
    EXPECT_EQ(readWithin(s, m.size(), 5000), m);
  }
  watcher.finish();
  expectWatcherServed(watcher);
  // Reports of refused clients: at most one a second.
  EXPECT_LE(server.reportLines(), 30) << server.tail();
  for (SOCKET s : held) closesocket(s);
  EXPECT_TRUE(descriptorsBecome(server, fds0 - 1)) << server.descriptors();
  EXPECT_EQ(server.stop(), 0) << server.tail();
}

// Fault: once accept failed for want of descriptors the listening socket
// stayed readable, every receive returned null and every accept failed and
// was reported: a core spinning, gigabytes of reports, no client served, and
// no recovery.
TEST(Hostile, DescriptorExhaustionIsSurvived) {
  EchoProcess server(Q4ECHO_PATH, 40);
  ASSERT_NE(server.port(), 0);
  Watcher watcher(server.port());
  ASSERT_TRUE(watcher.started());
  int fds0 = server.descriptors();

  // Hold more connections than the server has descriptors for, and keep
  // connecting and closing besides.
  std::vector<SOCKET> held;
  for (int i = 0; i < 45; i++) {
    SOCKET s = loop::connectWithin(server.port(), 500);
    if (s != INVALID_SOCKET) held.push_back(s);
  }
  double cpu0 = server.cpuSeconds();
  auto start = steady_clock::now();
  int cycles = 0;
  while (steady_clock::now() - start < milliseconds(4000)) {
    SOCKET s = loop::connectWithin(server.port(), 100);
    if (s != INVALID_SOCKET) closesocket(s);
    cycles++;
    std::this_thread::sleep_for(milliseconds(1));
  }
  double busy = server.cpuSeconds() - cpu0;
  double seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
  EXPECT_GT(cycles, 100);
  EXPECT_LT(busy / seconds, 0.5) << "server CPU share while exhausted";
  // Reports: at most about one a second of each kind.
  EXPECT_LE(server.reportLines(), 2 * static_cast<int>(seconds) + 6) << server.tail();

  // Idle while still exhausted: no spinning.
  cpu0 = server.cpuSeconds();
  std::this_thread::sleep_for(milliseconds(2000));
  EXPECT_LT(server.cpuSeconds() - cpu0, 0.2) << "spinning while exhausted";

  // Descriptors come back: a new client is served again.
  for (SOCKET s : held) closesocket(s);
  held.clear();
  EXPECT_TRUE(descriptorsBecome(server, fds0)) << server.descriptors();
  SOCKET fresh = loop::connectWithin(server.port(), 3000);
  ASSERT_NE(fresh, INVALID_SOCKET) << "no connection after the exhaustion";
  std::string m = nativeMessage(44, 20, 'n');
  ASSERT_TRUE(loop::sendAll(fresh, m));
  EXPECT_EQ(readWithin(fresh, m.size(), 5000), m) << "not served after the exhaustion";
  closesocket(fresh);
  watcher.finish();
  expectWatcherServed(watcher);
  EXPECT_TRUE(descriptorsBecome(server, fds0 - 1)) << server.descriptors();
  EXPECT_EQ(server.stop(), 0) << server.tail();
}

// Fault: SIGHUP (a closed terminal or ssh session) and SIGUSR1 killed q4echo
// by their default action, with no disconnect notice and no stop line. Now
// SIGUSR1 does nothing and SIGHUP stops it as SIGTERM does.
TEST(Hostile, HangUpStopsQ4echoAndUser1DoesNotKillIt) {
  EchoProcess server(Q4ECHO_PATH);
  ASSERT_NE(server.port(), 0);
  SOCKET s = loop::connectTo(server.port());
  ASSERT_NE(s, INVALID_SOCKET);
  std::string m = nativeMessage(44, 10, 'u');
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(server.signal(SIGUSR1));
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_TRUE(loop::sendAll(s, m));
    ASSERT_EQ(readWithin(s, m.size(), 5000), m) << "not served after SIGUSR1 " << i;
  }
  auto sent = steady_clock::now();
  EXPECT_EQ(server.stop(SIGHUP), 0) << server.tail();
  EXPECT_LT(steady_clock::now() - sent, milliseconds(1000));
  EXPECT_NE(server.tail().find("q4echo: stopped, 0 engine blocks live"), std::string::npos)
      << server.tail();
  std::string notice = readWithin(s, 44, 5000);
  ASSERT_EQ(notice.size(), 44u) << "no disconnect notice";
  EXPECT_EQ(static_cast<unsigned char>(notice[0]) | (static_cast<unsigned char>(notice[1]) << 8),
            1800);
  closesocket(s);
}

}  // namespace
