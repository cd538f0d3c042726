// The per-connection operations (transport/connection.cpp): sending and its
// queue, the disconnect and its notice, the probes, the small operations;
// with the in-process engine, on real sockets over 127.0.0.1.
#include "transport/transport.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/engine/fake_engine.h"
#include <gtest/gtest.h>
#include <q4/fault.h>

#include "transport/internal.h"
#include "tests/transport/socket_helpers.h"
#include "tests/transport/transport_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

using loop::bytesOf;
using loop::FastTransport;
using loop::nativeMessage;
using loop::Transport;

// --- small operations -----------------------------------------------------

TEST(TransportObjects, SmallOperations) {
  fake::reset();
  Connection4net c = {};
  c.id = 167934660u;
  EXPECT_EQ(connection4netId(&c), 167934660u);
  EXPECT_EQ(connection4netDestId(&c), 167934660u);
  connection4netConnected(&c, 1);
  EXPECT_EQ(c.connected, 1);
  connection4netConnected(&c, 0);
  EXPECT_EQ(c.connected, 0);
  EXPECT_EQ(connection4netMessageLen(nullptr), 8150);
  EXPECT_EQ(connection4netMessageLen(&c), 8150);
  Socket4net net = {};
  EXPECT_EQ(socket4netConnectClient(&net, &c, &c), 0);
  EXPECT_EQ(net.pending, &c);
  socket4netYield(&c);
  EXPECT_EQ(socket4netShutdownAdvertising(&c), 0);

  // No socket: InitUndo makes no socket call at all, however often.
  q4fault::disarm();
  q4fault::arm("winsock.setsockopt", 1, WSAENETDOWN, true);
  q4fault::arm("winsock.closesocket", 1, WSAENETDOWN, true);
  EXPECT_EQ(connection4netInitUndo(&c), 0);
  EXPECT_EQ(connection4netInitUndo(&c), 0);
  EXPECT_FALSE(q4fault::fired());
  q4fault::disarm();
  EXPECT_TRUE(fake::reports().empty());
}

// --- connection operations ------------------------------------------------

TEST_F(Transport, SendSendsAtLeastTheHeader) {
  auto [s, c] = pair();
  struct Case {
    uint16_t len1, len2;
    size_t wire;
  } cases[] = {{10, 0, 44}, {0, 0, 44}, {100, 200, 300}, {44, 8106, 8150}};
  EngineMessage* m = engine4messageAlloc(fake::context(), 8150);
  for (const Case& k : cases) {
    std::string want = nativeMessage(k.len1, k.len2, 'r');
    memcpy(m->data, want.data(), want.size());
    EXPECT_EQ(connection4netSend(c, m), 0);
    EXPECT_EQ(loop::readBytes(s, k.wire), want.substr(0, k.wire));
  }
  engine4messageFree(fake::context(), m);
  u_long waiting = 1;
  ioctlsocket(s, FIONREAD, &waiting);
  EXPECT_EQ(waiting, 0u);  // nothing beyond the lengths
  expectNoReports();
}

// Fault: once the socket had some room, the reply went out in blocking mode,
// and a client that stopped reading held the server in that send for ever
// (later: for 5 seconds a send). Now no send waits: what the socket does
// not take is queued, and a queue past its bound drops the client at once.
TEST_F(Transport, ClientThatStopsReadingIsDropped) {
  auto [s, c] = pair();
  EngineMessage* m = engine4messageAlloc(fake::context(), 8150);
  std::string big = nativeMessage(44, 8106, 'r');
  memcpy(m->data, big.data(), big.size());
  auto start = steady_clock::now();
  int32_t status = 0;
  int sends = 0;
  while (c->connected && sends < 10000) {
    status = connection4netSend(c, m);
    sends++;
  }
  engine4messageFree(fake::context(), m);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(c->connected, 0);
  EXPECT_LT(steady_clock::now() - start, milliseconds(1000)) << "a send waited";
  EXPECT_LT(sends, 10000);
  EXPECT_EQ(c->output, nullptr);  // the queue is given back at once
  EXPECT_EQ(connection4netDisconnected(c), 1);
  // Nothing more goes out to a client whose reply was cut.
  q4fault::arm("winsock.send", 1, WSAENETDOWN, true);
  m = engine4messageAlloc(fake::context(), 8150);
  memcpy(m->data, big.data(), big.size());
  EXPECT_EQ(connection4netSend(c, m), 0);
  EXPECT_FALSE(q4fault::fired());
  engine4messageFree(fake::context(), m);
  expectNoReports();
}

// A reply the socket cannot take whole waits in the connection's queue and
// leaves, in order and complete, as the client reads, between receive calls.
TEST_F(Transport, QueuedRepliesLeaveAsTheClientReads) {
  auto [s, c] = pair();
  auto [o, other] = pair();
  EngineMessage* m = engine4messageAlloc(fake::context(), 8150);
  std::string all;
  int sends = 0;
  while (!c->output && sends < 1000) {
    std::string r = nativeMessage(44, 8106, static_cast<char>('a' + sends % 26));
    memcpy(m->data, r.data(), r.size());
    ASSERT_EQ(connection4netSend(c, m), 0);
    all += r;
    sends++;
  }
  ASSERT_NE(c->output, nullptr) << "the socket never filled";
  for (int i = 0; i < 5; i++) {
    std::string r = nativeMessage(44, 8106, static_cast<char>('0' + i));
    memcpy(m->data, r.data(), r.size());
    ASSERT_EQ(connection4netSend(c, m), 0);
    all += r;
  }
  engine4messageFree(fake::context(), m);
  EXPECT_EQ(c->connected, 1);
  std::string got;
  std::thread reader([s = s, &got, n = all.size()] { got = loop::readBytes(s, n); });
  auto end = steady_clock::now() + milliseconds(5000);
  while (c->output && steady_clock::now() < end) {
    ASSERT_TRUE(loop::sendAll(o, nativeMessage(44, 0)));
    EngineMessage* e = socket4netReceive(net);
    if (e) engine4messageFree(fake::context(), e);
  }
  reader.join();
  EXPECT_EQ(c->output, nullptr);
  EXPECT_EQ(got.size(), all.size());
  EXPECT_TRUE(got == all) << "queued bytes out of order or lost";
  EXPECT_EQ(c->connected, 1);
  EXPECT_EQ(other->connected, 1);
  expectNoReports();
}

// A client that sends 8150-byte messages as fast as it can and reads 8 KiB
// every 10 ms: its queue keeps draining without emptying, past the 5 s
// budget and past the end of the queue's memory, where what is left moves to
// its start. Every byte comes back in order, the client is kept, and its
// input is held back from the high mark until the queue is below the low
// mark. (On the tests' fast clock: the times are the server's.)
TEST_F(FastTransport, SlowSteadyReaderGetsEveryByteInOrder) {
  SOCKET s = loop::connectTo(port, {.receiveBuffer = 8192});
  ASSERT_NE(s, INVALID_SOCKET);
  clients.push_back(s);
  Connection4net* c = accepted();
  auto messageOf = [](uint32_t i) {
    std::string m = nativeMessage(44, 8106, static_cast<char>('a' + i % 26));
    memcpy(&m[16], &i, sizeof i);
    return m;
  };
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};  // client threads ended
  std::atomic<bool> written{false};
  std::thread writer([&] {
    for (uint32_t i = 0; !stop; i++) {
      if (!loop::sendAll(s, messageOf(i))) break;
    }
    written = true;
    done++;
  });
  // A neighbour's round trips make the server look at the sockets often, so
  // that the queue leaves in small steps and never empties.
  auto [o, other] = pair();
  std::thread neighbour([&, o = o] {
    std::string ping = nativeMessage(44, 0, 'n');
    while (!stop && loop::sendAll(o, ping) && loop::readBytes(o, ping.size()) == ping) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    done++;
  });
  std::atomic<bool> wrong{false};
  std::atomic<uint64_t> good{0};
  std::thread reader([&] {
    std::string pending;
    uint32_t next = 0;
    char chunk[8192];
    // Reads on until the writer has ended, so that its last send can leave.
    while (!stop || !written) {
      if (!loop::readable(s, 20)) continue;
      int n = recv(s, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      pending.append(chunk, static_cast<size_t>(n));
      while (pending.size() >= 8150) {
        if (pending.compare(0, 8150, messageOf(next)) != 0) wrong = true;
        pending.erase(0, 8150);
        next++;
        good += 8150;
      }
      testclock::sleepFor(10);
    }
    done++;
  });
  int64_t start = q4clock::nowMs();
  int holds = 0, resumes = 0;
  bool wrapped = false;  // the queue reached the end of its memory
  bool held = false;
  // One pass of the engine: a receive, and the echo of what it gave.
  auto pass = [&, other = other] {
    EngineMessage* m = socket4netReceive(net);
    if (held && !c->heldBack) {
      resumes++;
      EXPECT_LT(q4net::queuedOf(c), uint32_t{q4net::NET4OUTPUT_LOW})
          << "read again above the low mark";
    }
    if (m && q4::listMemberAt<Connection4net>(net->connections, net->lastServed) == other) {
      EXPECT_EQ(connection4netSend(other, m), 0);
      engine4messageFree(fake::context(), m);
    } else if (m) {
      EXPECT_EQ(c->heldBack, 0) << "served while held back";
      EXPECT_EQ(connection4netSend(c, m), 0);
      engine4messageFree(fake::context(), m);
      if (q4net::queuedOf(c) > q4net::NET4OUTPUT_HIGH) {
        EXPECT_EQ(c->heldBack, 1);
      }
    }
    if (c->output) wrapped = wrapped || c->outputEnd + 8150 > q4net::NET4OUTPUT_MAX;
    if (!held && c->heldBack) holds++;
    held = c->heldBack;
  };
  while (c->connected && !wrong && testclock::since(start) < 6500) pass();
  EXPECT_EQ(c->connected, 1) << "dropped after " << testclock::since(start) << " ms";
  EXPECT_FALSE(wrong) << "wrong bytes after " << good << " right ones";
  EXPECT_GT(good.load(), uint64_t{2} * q4net::NET4OUTPUT_MAX);
  EXPECT_GT(holds, 0);
  EXPECT_GT(resumes, 0);
  EXPECT_TRUE(wrapped) << "the queue never reached the end of its memory";
  // The clients end their rounds while the server goes on.
  stop = true;
  auto end = steady_clock::now() + milliseconds(5000);
  while (done < 3 && steady_clock::now() < end) pass();
  shutdown(s, 2);
  shutdown(o, 2);
  writer.join();
  reader.join();
  neighbour.join();
  expectNoReports();
}

// A client whose input is held back (its queue past the high mark) with
// half a request in hand, and that reads its replies slowly for longer than
// the 5 s budget, is not stalled: the input waits for us, not for it. Once
// its queue is below the low mark its request is read on and arrives whole.
// (On the tests' fast clock: the times are the server's.)
TEST_F(FastTransport, HalfRequestHeldBackLongerThanTheBudgetArrivesWhole) {
  SOCKET s = loop::connectTo(port, {.receiveBuffer = 4096});
  ASSERT_NE(s, INVALID_SOCKET);
  clients.push_back(s);
  Connection4net* c = accepted();
  std::string request = nativeMessage(44, 956, 'h');
  ASSERT_TRUE(loop::sendAll(s, request.substr(0, 500)));
  waitFor(c, 500);
  EXPECT_EQ(socket4netReceive(net), nullptr);
  ASSERT_EQ(c->inputHave, 500);
  EngineMessage* m = engine4messageAlloc(fake::context(), 8150);
  std::string big = nativeMessage(44, 8106, 'q');
  memcpy(m->data, big.data(), big.size());
  size_t queued = 0;
  while (q4net::queuedOf(c) < 128 * 1024) {
    ASSERT_EQ(connection4netSend(c, m), 0);
    queued += big.size();
  }
  engine4messageFree(fake::context(), m);
  ASSERT_EQ(c->heldBack, 1);
  ASSERT_TRUE(loop::sendAll(s, request.substr(500)));
  std::atomic<size_t> read{0};
  std::thread reader([&] {
    char chunk[4096];
    int64_t start = q4clock::nowMs();
    while (testclock::since(start) < 6000) {
      testclock::sleepFor(500);
      int n = recv(s, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      read += static_cast<size_t>(n);
    }
    while (read < queued) {
      int n = recv(s, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      read += static_cast<size_t>(n);
    }
  });
  net->waitLimitMs = 50;
  bool heldPastTheBudget = false;
  int64_t start = q4clock::nowMs();
  EngineMessage* got = receiveWhile(
      [&](EngineMessage* first) {
        if (c->heldBack && testclock::since(start) > 5500) {
          heldPastTheBudget = true;
        }
        return (!first || c->output) && c->connected;
      },
      12000);
  net->waitLimitMs = 0;
  EXPECT_TRUE(heldPastTheBudget) << "the queue fell below the low mark too soon";
  EXPECT_EQ(c->connected, 1) << "dropped with its input held back";
  if (!c->connected) shutdown(s, 2);
  reader.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(bytesOf(got, request.size()), request);
  engine4messageFree(fake::context(), got);
  EXPECT_EQ(read.load(), queued);
  expectNoReports();
}

// Queued output that the client does not take for 5 seconds drops it, with
// no report; the receive calls meanwhile never wait on it. (On the tests'
// fast clock: the times are the server's.)
TEST_F(FastTransport, StalledOutputIsDropped) {
  // A client with a small receive buffer, so that the system does not take
  // ever more of what it never reads.
  SOCKET s = loop::connectTo(port, {.receiveBuffer = 4096});
  ASSERT_NE(s, INVALID_SOCKET);
  clients.push_back(s);
  Connection4net* c = accepted();
  auto [o, other] = pair();
  EngineMessage* m = engine4messageAlloc(fake::context(), 8150);
  std::string big = nativeMessage(44, 8106, 'q');
  memcpy(m->data, big.data(), big.size());
  // Fill the socket, then queue a few replies behind it.
  while (!c->output) ASSERT_EQ(connection4netSend(c, m), 0);
  for (int i = 0; i < 4; i++) ASSERT_EQ(connection4netSend(c, m), 0);
  engine4messageFree(fake::context(), m);
  ASSERT_GT(c->outputEnd - c->outputStart, 3u * 8150);
  int64_t start = q4clock::nowMs();
  int64_t longest = 0;
  while (c->connected && testclock::since(start) < 8000) {
    ASSERT_TRUE(loop::sendAll(o, nativeMessage(44, 0)));
    int64_t before = q4clock::nowMs();
    EngineMessage* e = socket4netReceive(net);
    longest = std::max(longest, testclock::since(before));
    if (e) engine4messageFree(fake::context(), e);
    testclock::sleepFor(10);
  }
  int64_t dropped = testclock::since(start);
  EXPECT_EQ(c->connected, 0);
  EXPECT_GE(dropped, 4900);
  EXPECT_LT(dropped, 7000);
  // Far from the budget: the receive did not wait for the stalled queue.
  EXPECT_LT(longest, q4net::kStallMs / 2);
  EXPECT_EQ(c->output, nullptr);
  EXPECT_EQ(other->connected, 1);
  // The disconnect does not wait for room either.
  auto asked = steady_clock::now();
  EXPECT_EQ(connection4netDisconnect(c), 0);
  EXPECT_LT(steady_clock::now() - asked, milliseconds(500));
  expectNoReports();
}

// The queue's bound is a bound, not one byte less: replies that fill the
// queue exactly keep the client, which then gets every byte in order; one
// byte more drops it (the overflow path, no report).
TEST_F(Transport, OutputQueueHoldsExactlyItsBound) {
  struct Case {
    uint32_t pastTheBound;
    bool kept;
  } cases[] = {{0, true}, {1, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.pastTheBound);
    SOCKET s = loop::connectTo(port, {.receiveBuffer = 4096});
    ASSERT_NE(s, INVALID_SOCKET);
    clients.push_back(s);
    Connection4net* c = accepted();
    EngineMessage* m = engine4messageAlloc(fake::context(), 8150);
    std::string all;
    auto sendOne = [&](uint32_t total) {
      std::string r = nativeMessage(44, static_cast<uint16_t>(total - 44),
                                    static_cast<char>('a' + all.size() % 26));
      memcpy(m->data, r.data(), r.size());
      EXPECT_EQ(connection4netSend(c, m), 0);
      all += r;
    };
    // Fill the socket, then the queue up to the bound (plus the case's
    // bytes) with replies of at most a buffer each.
    while (!c->output && all.size() < 64u * 1024 * 1024) sendOne(8150);
    ASSERT_NE(c->output, nullptr) << "the socket never filled";
    uint32_t room = q4net::NET4OUTPUT_MAX - q4net::queuedOf(c) + k.pastTheBound;
    while (room > 0) {
      uint32_t next = std::min<uint32_t>(room, 8150);
      if (room - next > 0 && room - next < 44) next -= 44;  // keep the last one whole
      ASSERT_EQ(c->connected, 1);
      sendOne(next);
      room -= next;
    }
    engine4messageFree(fake::context(), m);
    if (!k.kept) {
      EXPECT_EQ(c->connected, 0);
      EXPECT_EQ(c->output, nullptr);
      continue;
    }
    ASSERT_EQ(c->connected, 1) << "dropped with its queue exactly full";
    EXPECT_EQ(q4net::queuedOf(c), uint32_t{q4net::NET4OUTPUT_MAX});
    std::string got;
    std::thread reader([s, &got, n = all.size()] { got = loop::readBytes(s, n); });
    auto end = steady_clock::now() + milliseconds(10000);
    while (c->output && steady_clock::now() < end) {
      EngineMessage* e = socket4netReceive(net);
      if (e) engine4messageFree(fake::context(), e);
    }
    reader.join();
    EXPECT_EQ(c->connected, 1);
    EXPECT_EQ(got.size(), all.size());
    EXPECT_TRUE(got == all) << "queued bytes out of order or lost";
  }
  expectNoReports();
}

// Fault: lengths that add up to more than the engine's message buffer holds
// were sent all the same, from the memory past its end. Now such a message
// is refused and reported like a failed send; nothing leaves and the
// connection stays as it was.
TEST_F(Transport, SendRefusesLengthsPastTheBuffer) {
  auto [s, c] = pair();
  struct Case {
    uint16_t len1, len2;
    bool sent;
  } cases[] = {{44, 8106, true}, {44, 8107, false}, {8151, 0, false}, {65535, 65535, false}};
  EngineMessage* m = engine4messageAlloc(fake::context(), 8150);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.len1 + k.len2);
    fake::clearReports();
    std::string head = nativeMessage(k.len1, 0, 'r').substr(0, 44);
    q4net::put16(&head[NET4OFFSET_LEN2], k.len2);
    memset(m->data, 'z', 8150);
    memcpy(m->data, head.data(), head.size());
    if (k.sent) {
      EXPECT_EQ(connection4netSend(c, m), 0);
      EXPECT_EQ(loop::readBytes(s, 8150), std::string(m->data, 8150));
      expectNoReports();
    } else {
      EXPECT_EQ(connection4netSend(c, m), -1320);
      ASSERT_EQ(fake::reports().size(), 1u);
      EXPECT_EQ(fake::reports()[0].code, -1320);
      EXPECT_EQ(fake::reports()[0].detail, q4net::foldError(WSAEMSGSIZE));
    }
    EXPECT_EQ(c->connected, 1);
    EXPECT_EQ(c->output, nullptr);
  }
  engine4messageFree(fake::context(), m);
  // Nothing of the refused ones reached the client.
  EXPECT_FALSE(loop::readable(s, 50));
}

TEST_F(Transport, SendFailures) {
  auto [s, c] = pair();
  EngineMessage* m = engine4messageAlloc(fake::context(), 8150);
  std::string want = nativeMessage(44, 0);
  memcpy(m->data, want.data(), want.size());
  q4fault::arm("winsock.send", 1, WSAECONNABORTED);
  EXPECT_EQ(connection4netSend(c, m), -1320);
  ASSERT_EQ(fake::reports().size(), 1u);
  EXPECT_EQ(fake::reports()[0].detail, q4net::foldError(WSAECONNABORTED));
  EXPECT_EQ(c->connected, 1);

  // No memory for the queue: the client is dropped, nothing is reported.
  fake::clearReports();
  q4fault::arm("winsock.send", 1, WSAEWOULDBLOCK);
  fake::refuseAlloc(1);
  EXPECT_EQ(connection4netSend(c, m), 0);
  EXPECT_EQ(c->connected, 0);
  EXPECT_EQ(c->output, nullptr);
  expectNoReports();

  // A queued reply whose socket fails later drops the client in a receive.
  auto [t, d] = pair();
  q4fault::arm("winsock.send", 1, WSAEWOULDBLOCK);
  EXPECT_EQ(connection4netSend(d, m), 0);
  ASSERT_NE(d->output, nullptr);
  q4fault::arm("winsock.send", 1, WSAECONNRESET);
  EXPECT_EQ(socket4netReceive(net), nullptr);
  EXPECT_EQ(d->connected, 0);
  EXPECT_EQ(d->output, nullptr);
  engine4messageFree(fake::context(), m);
  expectNoReports();
}

TEST_F(Transport, NativeDisconnectNotice) {
  auto [s, c] = pair();
  c->id = 167934660u;
  EXPECT_EQ(connection4netDisconnect(c), 0);
  EXPECT_EQ(net->connections.last, nullptr);
  std::string notice = loop::readBytes(s, NET4HEADER_LEN);
  ASSERT_EQ(notice.size(), 44u);
  q4net::Notice n = q4net::readNotice(notice.data());
  EXPECT_EQ(n.code, 1800);
  EXPECT_EQ(notice.substr(2, 4), std::string("\xC4\x7A\x02\x0A", 4));
  EXPECT_EQ(n.flag1, 1);
  EXPECT_EQ(n.flag2, 1);
  EXPECT_EQ(n.len1, 44);
  // The rest is what the engine's buffer held.
  EXPECT_EQ(notice.substr(6, 4), std::string(4, '\xA5'));
  EXPECT_EQ(notice.substr(14), std::string(30, '\xA5'));
  EXPECT_EQ(c->protocol, protocolUnknown);
  EXPECT_EQ(c->connected, 1);  // left as it was
  EXPECT_NE(c->socket, 0u);    // still open until InitUndo
  EXPECT_EQ(connection4netFree(c), 0);
  std::erase(connections, c);
  EXPECT_EQ(fake::liveMessages(), 0);
  // After the notice the client sees the reset.
  EXPECT_TRUE(loop::readable(s, 2000));
  char byte;
  EXPECT_EQ(recv(s, &byte, 1, 0), SOCKET_ERROR);
}

TEST_F(Transport, JavaDisconnectNotice) {
  auto [s, c] = pair();
  ASSERT_TRUE(loop::sendAll(s, std::string("\x54\xC4", 2)));
  waitFor(c, 2);
  EXPECT_EQ(socket4netReceive(net), nullptr);
  ASSERT_EQ(c->protocol, protocolJava);
  EXPECT_EQ(connection4netDisconnect(c), 0);
  EXPECT_EQ(loop::readBytes(s, 2), std::string("\x55\x28", 2));
  u_long waiting = 1;
  ioctlsocket(s, FIONREAD, &waiting);
  EXPECT_EQ(waiting, 0u);  // exactly two bytes
}

TEST_F(Transport, DisconnectWithoutBufferKeepsTheConnection) {
  auto [s, c] = pair();
  fake::refuseMessageAlloc(1);
  EXPECT_EQ(connection4netDisconnect(c), 0);
  ASSERT_EQ(fake::reports().size(), 1u);
  EXPECT_EQ(fake::reports()[0].code, -920);
  EXPECT_EQ(net->connections.last, &c->link);
  EXPECT_FALSE(loop::readable(s, 50));
  // A second disconnect, and one of a connection never accepted, leave the
  // list sound.
  EXPECT_EQ(connection4netDisconnect(c), 0);
  EXPECT_EQ(connection4netDisconnect(c), 0);
  Connection4net* never = prepared();
  EXPECT_EQ(connection4netDisconnect(never), 0);
  EXPECT_EQ(net->connections.last, nullptr);
}

TEST_F(Transport, DisconnectedProbe) {
  auto [s, c] = pair();
  EXPECT_EQ(connection4netDisconnected(c), 0);  // alive, nothing waiting
  ASSERT_TRUE(loop::sendAll(s, "ab"));
  waitFor(c, 2);
  EXPECT_EQ(connection4netDisconnected(c), 0);  // alive with data
  forget(s);
  closesocket(s);
  ASSERT_TRUE(loop::readable(c->socket, 2000));
  EXPECT_EQ(connection4netDisconnected(c), 0);  // orderly close: the peek finds data or 0

  auto [r, d] = pair();
  forget(r);
  loop::reset(r);
  ASSERT_TRUE(loop::readable(d->socket, 2000));
  EXPECT_EQ(connection4netDisconnected(d), 1);  // reset: the peek fails

  connection4netConnected(c, 0);
  EXPECT_EQ(connection4netDisconnected(c), 1);
}

TEST_F(Transport, UserIdFailureIsReported) {
  auto [s, c] = pair();
  EXPECT_STREQ(connection4netUserId(c), "127.0.0.1");
  q4fault::arm("winsock.getpeername", 1, WSAENOTCONN);
  EXPECT_STREQ(connection4netUserId(c), "127.0.0.1");  // unchanged
  ASSERT_EQ(fake::reports().size(), 1u);
  EXPECT_EQ(fake::reports()[0].detail, q4net::foldError(WSAENOTCONN));
}

// --- error rows through the layer's fault points --------------------------

TEST_F(Transport, DisconnectedProbeUrgentDataAndFailedSelect) {
  auto [s, c] = pair();
  EXPECT_EQ(connection4netDisconnected(c), 0);
  q4fault::arm("winsock.select", 1, WSAENETDOWN);
  EXPECT_EQ(connection4netDisconnected(c), 1);  // the error poll failed
  q4fault::disarm();
  EXPECT_EQ(connection4netDisconnected(c), 0);
  ASSERT_EQ(send(s, "!", 1, MSG_OOB), 1);
  auto end = steady_clock::now() + milliseconds(2000);
  while (connection4netDisconnected(c) == 0 && steady_clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(connection4netDisconnected(c), 1);  // urgent data: in the error set
  expectNoReports();
}

TEST_F(Transport, DisconnectNoticeWhenTheSendFails) {
  // Native and Java: the notice is sent without a select first; a failed
  // send sends nothing, reports nothing, and the connection still leaves
  // the list.
  for (bool java : {false, true}) {
    SCOPED_TRACE(java ? "java" : "native");
    auto [s, c] = pair();
    if (java) {
      ASSERT_TRUE(loop::sendAll(s, std::string("\x54\xC4", 2)));
      waitFor(c, 2);
      EXPECT_EQ(socket4netReceive(net), nullptr);
      ASSERT_EQ(c->protocol, protocolJava);
    }
    q4fault::arm("winsock.select", 1, WSAENETDOWN, true);
    q4fault::arm("winsock.send", 1, WSAENETDOWN);
    EXPECT_EQ(connection4netDisconnect(c), 0);
    q4fault::disarm();
    EXPECT_FALSE(listedIn(c));
    EXPECT_FALSE(loop::readable(s, 100));  // no notice
    EXPECT_EQ(connection4netFree(c), 0);
    std::erase(connections, c);
    fake::server()->clientCount--;
  }
  expectNoReports();
}

TEST_F(Transport, DisconnectNoticeWhenTheSocketIsFull) {
  // A client that reads nothing, with a small receive buffer: the socket
  // fills and a reply is queued. The disconnect then waits for nothing and
  // sends no notice behind the queued bytes.
  SOCKET s = loop::connectTo(port, {.receiveBuffer = 4096});
  ASSERT_NE(s, INVALID_SOCKET);
  clients.push_back(s);
  Connection4net* c = accepted();
  EngineMessage* m = engine4messageAlloc(fake::context(), 8150);
  std::string big = nativeMessage(44, 8106, 'f');
  memcpy(m->data, big.data(), big.size());
  while (!c->output) ASSERT_EQ(connection4netSend(c, m), 0);
  engine4messageFree(fake::context(), m);
  auto start = steady_clock::now();
  EXPECT_EQ(connection4netDisconnect(c), 0);
  EXPECT_LT(steady_clock::now() - start, milliseconds(500));
  EXPECT_FALSE(listedIn(c));
  EXPECT_EQ(connection4netFree(c), 0);
  std::erase(connections, c);
  EXPECT_EQ(fake::liveMessages(), 0);
  expectNoReports();
}
}  // namespace
