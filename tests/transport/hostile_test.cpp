// Hostile clients against the real q4echo process (the echo engine loading
// the transport library): while they run, a watcher client keeps doing round
// trips and its latency must stay low; afterwards the server's descriptors
// are back where they started (where the side counts them) and, at the end,
// no engine block is live. Each case is bounded in time and stops its
// clients by itself. Built for both sides: the Windows stage runs these
// against Q4ECHO.EXE under Wine; hostile_posix_test.cpp holds the cases
// that need POSIX (descriptor limits, signals).
#include <winsock.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_clock.h"
#include "tests/transport/echo_process.h"
#include "tests/transport/hostile.h"
#include "tests/transport/socket_helpers.h"

namespace {

using namespace hostile;

loop::Started sockets;

// Fault: a client that sent part of a header and stopped made the receive
// poll it for up to 5 s on the one server thread; three such clients held a
// watcher's round trip for 10 s, and a client sending a byte every 200 ms
// for about 6 s. (On the tests' clock: its times are the server's.)
TEST(Hostile, SlowSendersDoNotStallTheOthers) {
  EchoProcess server(Q4ECHO_PATH, 0, EchoProcess::Clock::fast);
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
  int64_t start = q4clock::nowMs();
  for (size_t i = 0; i < 30 && testclock::since(start) < 8000; i++) {
    ASSERT_TRUE(loop::sendAll(trickle, slow.substr(i, 1)));
    testclock::sleepFor(200);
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
  const size_t count = 52500;  // of 1000 bytes: over 50 MiB each way
  EXPECT_EQ(streamThrough(server.port(), count, 1000, 60000), count * 1000);
  EXPECT_EQ(server.stop(), 0) << server.tail();
}

// Clients that send without ever reading, reconnecting each time the server
// lets go of them, beside a watcher: native clients send whole messages,
// Java clients the marker and then a stream for the engine's handler to
// echo. Returns how long each client was kept before the server let go, in
// milliseconds of the server's clock (runFor too).
std::vector<int64_t> neverReadingClientsBesideAWatcher(bool java, int64_t runFor,
                                                       EchoProcess::Clock clock) {
  std::vector<int64_t> kept;
  EchoProcess server(Q4ECHO_PATH, 0, clock);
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
      int64_t connected = q4clock::nowMs();
      size_t at = 0;
      while (!stop && testclock::since(connected) < 10000) {
        int n = send(s, big.data() + at, static_cast<int>(big.size() - at), 0);
        if (n > 0) {
          at = (at + static_cast<size_t>(n)) % big.size();
          continue;
        }
        if (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK) {  // let go
          std::lock_guard<std::mutex> g(keptLock);
          kept.push_back(testclock::since(connected));
          break;
        }
        std::this_thread::sleep_for(milliseconds(1));
      }
      closesocket(s);
    }
  });
  testclock::sleepFor(runFor);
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
// pile up, and it is let go when they have made no progress for 5 s (of
// the tests' clock).
TEST(Hostile, ClientThatNeverReadsDoesNotStallTheOthers) {
  std::vector<int64_t> kept =
      neverReadingClientsBesideAWatcher(false, 7000, EchoProcess::Clock::fast);
  ASSERT_GE(kept.size(), 1u) << "a client that never reads was kept for ever";
  for (int64_t k : kept) {
    EXPECT_GE(k, 4500) << "let go before its 5 s budget";
    EXPECT_LT(k, 8000) << "kept long past its 5 s budget";
  }
}

// A client that sends without reading until the server holds its input
// back costs the server no CPU while it waits: its socket, readable all the
// time, is not watched for reading meanwhile (a server that kept it in the
// read set would spin on it, a core's worth).
TEST(Hostile, HeldBackClientCostsNoCpu) {
  EchoProcess server(Q4ECHO_PATH);
  ASSERT_NE(server.port(), 0);
  SOCKET s = smallClient(server.port());
  ASSERT_NE(s, INVALID_SOCKET);
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
  std::string big = nativeMessage(44, 8106, 'h');
  // Send until nothing more goes for 300 ms: the server has stopped reading.
  size_t at = 0, sent = 0;
  auto lastProgress = steady_clock::now();
  auto end = lastProgress + milliseconds(3000);
  while (steady_clock::now() - lastProgress < milliseconds(300) && steady_clock::now() < end) {
    int n = send(s, big.data() + at, static_cast<int>(big.size() - at), 0);
    if (n > 0) {
      at = (at + static_cast<size_t>(n)) % big.size();
      sent += static_cast<size_t>(n);
      lastProgress = steady_clock::now();
    } else {
      ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  ASSERT_LT(steady_clock::now(), end) << "the server never stopped reading";
  ASSERT_GT(sent, 64u * 1024);
  double cpu0 = server.cpuSeconds();
  auto start = steady_clock::now();
  std::this_thread::sleep_for(milliseconds(1200));
  double busy = server.cpuSeconds() - cpu0;
  double seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
  ASSERT_GE(cpu0, 0.0);
  EXPECT_LT(busy / seconds, 0.25) << "server CPU share while the client is held back";
  closesocket(s);
  EXPECT_EQ(server.stop(), 0) << server.tail();
}

// Fault: the echo engine's Java handler waited up to 5 s for a Java client
// that never reads to take its echo back.
TEST(Hostile, JavaClientThatNeverReadsDoesNotStallTheOthers) {
  EXPECT_GE(neverReadingClientsBesideAWatcher(true, 3000, EchoProcess::Clock::real).size(), 2u);
}

// Fault: a client that ended its input (shutdown of its sending side) after
// 200 requests of 1000 bytes, reading only 0.2 s later, got about 80 of its
// replies and then a reset: the server dropped it on the end of its input at
// once, gave up its notice behind the queued replies and closed with a
// reset, which throws away what the system still held. Now it gets every
// reply, then the disconnect notice, then an orderly end.
TEST(Hostile, ClientThatEndsItsInputGetsEveryReply) {
  EchoProcess server(Q4ECHO_PATH);
  ASSERT_NE(server.port(), 0);
  SOCKET s = loop::connectTo(server.port());
  ASSERT_NE(s, INVALID_SOCKET);
  std::string all;
  for (int i = 0; i < 200; i++) {
    std::string m = nativeMessage(44, 956, static_cast<char>('a' + i % 26));
    memcpy(&m[16], &i, sizeof i);
    all += m;
  }
  std::thread writer([&] {
    loop::sendAll(s, all);
    shutdown(s, 1);  // the sending side only
  });
  std::this_thread::sleep_for(milliseconds(200));
  std::string got = readWithin(s, all.size(), 10000);
  writer.join();
  EXPECT_EQ(got.size(), all.size()) << "replies lost";
  EXPECT_TRUE(got == all) << "replies out of order";
  std::string notice = readWithin(s, NET4HEADER_LEN, 5000);
  ASSERT_EQ(notice.size(), size_t{NET4HEADER_LEN}) << "no disconnect notice";
  EXPECT_EQ(q4net::readNotice(notice.data()).code, NET4DISCONNECT_CODE);
  char more;
  EXPECT_EQ(recv(s, &more, 1, 0), 0) << "no orderly end after the notice";
  closesocket(s);
  EXPECT_EQ(server.stop(), 0) << server.tail();
}

// Fault: a Java client that ended its input after its traffic, reading
// only 0.2 s later, had its stream ended with a reset: the engine's handler
// lets a client go at the end of its stream, and every client a handler let
// go was closed with a reset, which throws away what the system still held
// for it. Now it gets its echo, the two-byte notice and an orderly end.
TEST(Hostile, JavaClientThatEndsItsInputGetsItsEchoAndTheNotice) {
  EchoProcess server(Q4ECHO_PATH);
  ASSERT_NE(server.port(), 0);
  SOCKET s = loop::connectTo(server.port());
  ASSERT_NE(s, INVALID_SOCKET);
  std::string traffic(6000, 'j');
  for (size_t i = 0; i < traffic.size(); i++) traffic[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(loop::sendAll(s, std::string("\x54\xC4", 2) + traffic));
  shutdown(s, 1);  // the sending side only
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(readWithin(s, traffic.size(), 10000), traffic) << "echo lost";
  EXPECT_EQ(readWithin(s, 2, 5000), std::string("\x55\x28", 2)) << "no Java notice";
  char more;
  EXPECT_EQ(recv(s, &more, 1, 0), 0) << "no orderly end after the notice";
  closesocket(s);
  EXPECT_EQ(server.stop(), 0) << server.tail();
}

// Fault: a client with a 4 KiB receive buffer that streams requests and
// reads 4 KiB every 2 s was dropped as "output not drained" after 7-11 s:
// the stall clock of its queue moved only when select said the socket was
// writable, which the system says only once a third of its send buffer is
// free. Progress is bytes leaving the queue: it is kept as long as it reads.
// (On the tests' clock: every 2 s of the server's.)
TEST(Hostile, SlowReaderThatKeepsReadingIsKept) {
  EchoProcess server(Q4ECHO_PATH, 0, EchoProcess::Clock::fast);
  ASSERT_NE(server.port(), 0);
  SOCKET s = smallClient(server.port());
  ASSERT_NE(s, INVALID_SOCKET);
  std::string m = nativeMessage(44, 956, 'r');
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop && loop::sendAll(s, m)) {
    }
  });
  std::string stream;
  bool reset = false;
  int64_t start = q4clock::nowMs();
  while (!reset && testclock::since(start) < 13000) {
    testclock::sleepFor(2000);
    char chunk[4096];
    int n = recv(s, chunk, sizeof chunk, 0);
    if (n <= 0) reset = true;
  }
  EXPECT_FALSE(reset) << "a reader that kept reading was dropped after " << testclock::since(start)
                      << " ms";
  stop = true;
  shutdown(s, 2);
  writer.join();
  closesocket(s);
  EXPECT_EQ(server.stop(), 0) << server.tail();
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
  std::string m = nativeMessage(44, 10, 'x');
  for (int i = 0; i < 62; i++) {
    held.push_back(loop::connectTo(server.port()));
    ASSERT_NE(held.back(), INVALID_SOCKET);
    // Served once: accepted, whether or not the side counts descriptors.
    ASSERT_TRUE(loop::sendAll(held.back(), m));
    ASSERT_EQ(readWithin(held.back(), m.size(), 5000), m) << i;
  }
  ASSERT_TRUE(descriptorsBecome(server, fds0 + 62)) << server.descriptors();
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

}  // namespace
