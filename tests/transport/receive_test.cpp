// Accepting clients and receiving their messages (transport/accept.cpp,
// poll.cpp, serve.cpp and receive.cpp),
// with the in-process engine, on real sockets over 127.0.0.1.
#include "transport/transport.h"

#include <chrono>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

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

// A source of time for the cases that check what the transport asks of
// its clock: every wait it asks for is kept, in the clock's milliseconds.
// The time is the real one, and the waits last in real time, until the
// case holds the clock (setMs): from then on the time is what the case
// set, and a wait lasts no real time.
class ClockSpy {
 public:
  ClockSpy() {
    waits().clear();
    heldMs() = 0;
    q4clock::install(&kSource);
  }
  ~ClockSpy() { q4clock::install(nullptr); }
  ClockSpy(const ClockSpy&) = delete;
  ClockSpy& operator=(const ClockSpy&) = delete;

  static std::vector<int64_t>& waits() {
    static std::vector<int64_t> asked;
    return asked;
  }
  void setMs(int64_t ms) { heldMs() = ms; }

 private:
  static int64_t& heldMs() {
    static int64_t ms = 0;
    return ms;
  }
  static int64_t now() { return heldMs() != 0 ? heldMs() : testclock::realNowMs(); }
  static int64_t realWait(int64_t ms) {
    waits().push_back(ms);
    return heldMs() != 0 ? 0 : ms;
  }
  static constexpr q4clock::Source kSource = {now, realWait};
};

// --- accepting ------------------------------------------------------------

TEST_F(Transport, AcceptsIntoThePendingConnection) {
  // Nobody waiting and no clients: waits a while, then 0. The documented
  // wait is a second; ours is 400 ms, so that a host's stop is seen
  // soon, or what the engine asks for when that is shorter. The waits are
  // taken on the server's clock, and last in real time on the real one.
  Connection4net* c = prepared();
  {
    ClockSpy spy;
    auto start = steady_clock::now();
    EXPECT_EQ(socket4netConnected(net), 0);
    EXPECT_GE(steady_clock::now() - start, milliseconds(350));
    net->waitLimitMs = 5;
    EXPECT_EQ(socket4netConnected(net), 0);
    net->waitLimitMs = 0;
    EXPECT_EQ(ClockSpy::waits(), (std::vector<int64_t>{400, 5}));
  }

  SOCKET s = client();
  EXPECT_EQ(socket4netConnected(net), 1);
  EXPECT_EQ(c->connected, 1);
  EXPECT_NE(c->socket, 0u);
  EXPECT_EQ(net->connections.last, &c->link);
  EXPECT_EQ(c->link.next, &c->link);
  EXPECT_EQ(net->pending, nullptr);  // never accepted into twice
  EXPECT_EQ(c->id, 0x0100007Fu + htons(loop::portOf(s)));
  EXPECT_STREQ(connection4netUserId(c), "127.0.0.1");
  EXPECT_STREQ(connection4netUserId(c), "127.0.0.1");
  fake::server()->clientCount = 1;

  // A second client without a new pending connection is left waiting.
  client();
  EXPECT_EQ(socket4netConnected(net), 0);
  Connection4net* d = prepared();
  EXPECT_EQ(socket4netConnected(net), 1);
  EXPECT_EQ(net->connections.last, &d->link);
  EXPECT_EQ(d->link.next, &c->link);
  expectNoReports();
}

TEST_F(Transport, ClientPort1025GivesItsId) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local = loop::address(1025);
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == SOCKET_ERROR) {
    closesocket(s);
    GTEST_SKIP() << "port 1025 is taken";
  }
  sockaddr_in server = loop::address(port);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  clients.push_back(s);
  Connection4net* c = accepted();
  EXPECT_EQ(connection4netId(c), 16777603u);
}

TEST_F(Transport, AcceptFailuresAreReported) {
  // Each call of the accept fails in turn: the wait for a client and the
  // accept itself (the options are the listening socket's, set once by
  // socket4netInitServer). The client stays waiting for the next call.
  const char* calls[] = {"winsock.select", "winsock.accept"};
  for (const char* call : calls) {
    SCOPED_TRACE(call);
    fake::clearReports();
    client();
    Connection4net* c = prepared();
    q4fault::arm(call, 1, WSAENOBUFS);
    EXPECT_EQ(socket4netConnected(net), -1320);
    q4fault::disarm();
    auto r = fake::reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code, -1320);
    EXPECT_EQ(r[0].detail, q4net::foldError(WSAENOBUFS));
    EXPECT_EQ(net->connections.last, nullptr);
    EXPECT_EQ(c->socket, 0u);
    EXPECT_EQ(socket4netConnected(net), 1);  // the client is still there
    connection4netDisconnect(c);
    EXPECT_EQ(connection4netFree(c), 0);
    std::erase(connections, c);
    EXPECT_EQ(net->connections.last, nullptr);
  }
}

// With clients connected an accept makes no system call but the accept: no
// select (the receive's select has seen the client waiting, and says so in
// clientWaiting), no options, no getpeername.
TEST_F(Transport, AcceptWithClientsConnectedIsOneCall) {
  pair();
  fake::server()->clientCount = 1;
  SOCKET s = client();
  EXPECT_EQ(socket4netReceive(net), nullptr);  // a client waits: the engine is to accept it
  Connection4net* c = prepared();
  for (const char* call :
       {"winsock.select", "winsock.ioctlsocket", "winsock.setsockopt", "winsock.getpeername"}) {
    q4fault::arm(call, 1, WSAENETDOWN, true);
  }
  EXPECT_EQ(socket4netConnected(net), 1);
  EXPECT_FALSE(q4fault::fired());
  q4fault::disarm();
  EXPECT_EQ(c->connected, 1);
  EXPECT_EQ(c->id, 0x0100007Fu + htons(loop::portOf(s)));
  EXPECT_EQ(c->peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(c->peer.sin_port, htons(loop::portOf(s)));
  fake::server()->clientCount = 2;

  // Nobody else waiting: 0 at once, and the engine is told so.
  Connection4net* d = prepared();
  EXPECT_EQ(net->clientWaiting, 1);
  EXPECT_EQ(socket4netConnected(net), 0);
  EXPECT_EQ(net->pending, d);
  EXPECT_EQ(net->clientWaiting, 0);
  // The receive tells the engine whether its select saw a client waiting.
  EXPECT_EQ(socket4netReceive(net), nullptr);
  EXPECT_EQ(net->clientWaiting, 0);
  SOCKET t = client();
  EXPECT_EQ(socket4netReceive(net), nullptr);
  EXPECT_EQ(net->clientWaiting, 1);
  EXPECT_EQ(socket4netConnected(net), 1);
  EXPECT_EQ(d->peer.sin_port, htons(loop::portOf(t)));
  expectNoReports();
}

TEST_F(Transport, AcceptedSocketOptions) {
  auto [s, c] = pair();
  int32_t value = 0;
  int length = sizeof value;
  ASSERT_EQ(
      getsockopt(c->socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&value), &length), 0);
  EXPECT_NE(value, 0);
  for (int option : {SO_SNDBUF, SO_RCVBUF}) {
    length = sizeof value;
    ASSERT_EQ(getsockopt(c->socket, SOL_SOCKET, option, reinterpret_cast<char*>(&value), &length),
              0);
    EXPECT_GE(value, 64 * 1024) << option;  // the system may double what it was given
  }
  // Non-blocking: a read with nothing waiting says so at once.
  char byte;
  auto start = steady_clock::now();
  EXPECT_EQ(recv(c->socket, &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  EXPECT_LT(steady_clock::now() - start, milliseconds(500));
}

// --- receiving ------------------------------------------------------------

TEST_F(Transport, NoClientsReturnsAtOnce) {
  q4fault::arm("winsock.select", 1, WSAENETDOWN, true);
  EXPECT_EQ(socket4netReceive(net), nullptr);
  EXPECT_FALSE(q4fault::fired());
  EXPECT_EQ(fake::liveMessages(), 0);
  expectNoReports();
}

TEST_F(Transport, WholeMessagesOneAtATime) {
  auto [s, c] = pair();
  std::string a = nativeMessage(NET4HEADER_LEN, 0, 'a');  // complete after the header
  std::string b = nativeMessage(100, 200, 'b');
  std::string m = nativeMessage(8000, 150, 'm');  // the largest that fits
  ASSERT_TRUE(loop::sendAll(s, a + b + m));
  for (const std::string& want : {a, b, m}) {
    EngineMessage* got = socket4netReceive(net);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(bytesOf(got, want.size()), want);
    engine4messageFree(fake::context(), got);
  }
  EXPECT_EQ(c->protocol, protocolNative);
  EXPECT_EQ(c->connected, 1);
  EXPECT_EQ(net->lastServed, 1);
  expectNoReports();
}

TEST_F(Transport, WaitingClientComesFirst) {
  auto [s, c] = pair();
  ASSERT_TRUE(loop::sendAll(s, nativeMessage(44, 0)));
  waitFor(c, 44);
  client();  // waits to be accepted
  EXPECT_EQ(socket4netReceive(net), nullptr);
  EXPECT_EQ(fake::liveMessages(), 0);
  accepted();
  EngineMessage* m = socket4netReceive(net);
  ASSERT_NE(m, nullptr);
  engine4messageFree(fake::context(), m);
}

TEST_F(Transport, ReadyClientsAreServedInTurn) {
  std::vector<std::pair<SOCKET, Connection4net*>> p;
  for (int i = 0; i < 3; i++) p.push_back(pair());
  ASSERT_TRUE(loop::sendAll(p[0].first, nativeMessage(44, 0, 'x', 1)));
  ASSERT_TRUE(loop::sendAll(p[1].first, nativeMessage(44, 0, 'x', 2)));
  ASSERT_TRUE(
      loop::sendAll(p[2].first, nativeMessage(44, 0, 'x', 3) + nativeMessage(44, 0, 'x', 3)));
  for (auto& [s, c] : p) waitFor(c, 44);

  net->lastServed = 2;
  // Above 2 comes 3; then nothing above 3, so around to 1; then 2, then 3.
  for (int want : {3, 1, 2, 3}) {
    EngineMessage* m = socket4netReceive(net);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(q4net::get16(m->data), want);
    EXPECT_EQ(net->lastServed, want);
    engine4messageFree(fake::context(), m);
  }
}

// The engine releases a client, or accepts one, between two receives that
// serve one select's answer. A release moves the later members up one place:
// the sender of each message must still be the member at lastServed, the
// turn goes on from that position, and each ready client is served once.
TEST_F(Transport, ClientsLeavingOrComingMidAnswerKeepTheTurn) {
  struct Case {
    int leaving;            // list position released after the first message; 0: none
    bool coming;            // a client accepted after the first message, its message sent
    std::vector<int> want;  // tags after the first (tag 1, position 1)
  } cases[] = {
      {1, false, {3, 4, 2}},  // the one just served: 2 moves to position 1, reached by the wrap
      {2, false, {3, 4}},      {3, false, {2, 4}},   {4, false, {2, 3}},
      {0, true, {2, 3, 4, 5}}, {2, true, {3, 4, 5}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "leaving " << k.leaving << ", coming " << k.coming);
    std::map<Connection4net*, int> tagOf;
    std::vector<std::pair<SOCKET, Connection4net*>> p;
    for (int tag = 1; tag <= 4; tag++) {
      p.push_back(pair());
      tagOf[p.back().second] = tag;
      ASSERT_TRUE(loop::sendAll(p.back().first, nativeMessage(44, 0, 'x', tag)));
    }
    for (auto& [s, c] : p) waitFor(c, 44);
    net->lastServed = 0;
    // Checks that the message came from the member at lastServed; its tag.
    auto received = [&]() {
      EngineMessage* m = socket4netReceive(net);
      if (!m) return 0;
      int tag = q4net::get16(m->data);
      Connection4net* from = q4::listMemberAt<Connection4net>(net->connections, net->lastServed);
      EXPECT_NE(from, nullptr);
      if (from) {
        EXPECT_EQ(tagOf[from], tag);
      }
      engine4messageFree(fake::context(), m);
      return tag;
    };
    ASSERT_EQ(received(), 1);
    ASSERT_EQ(net->lastServed, 1);
    if (k.leaving) {
      Connection4net* gone = p[k.leaving - 1].second;
      connection4netDisconnect(gone);
      connection4netFree(gone);
      std::erase(connections, gone);
      fake::server()->clientCount--;
      tagOf.erase(gone);
    }
    if (k.coming) {
      SOCKET s = client();
      ASSERT_TRUE(loop::sendAll(s, nativeMessage(44, 0, 'x', 5)));
      Connection4net* c = accepted();
      tagOf[c] = 5;
      waitFor(c, 44);
    }
    std::vector<int> got;
    for (size_t i = 0; i < k.want.size(); i++) got.push_back(received());
    EXPECT_EQ(got, k.want);
    net->waitLimitMs = 50;
    EXPECT_EQ(received(), 0);  // nobody twice
    net->waitLimitMs = 0;
    EXPECT_EQ(fake::liveMessages(), 0);
    releaseAll();
    net->lastServed = 0;
  }
  expectNoReports();
}

TEST_F(Transport, FewerListedThanClientCountWaits) {
  auto [s, c] = pair();
  ASSERT_TRUE(loop::sendAll(s, nativeMessage(44, 0)));
  waitFor(c, 44);
  net->lastServed = 1;
  fake::server()->clientCount = 2;  // the engine counts one more than is listed
  EXPECT_EQ(socket4netReceive(net), nullptr);
  fake::server()->clientCount = 1;
  EngineMessage* m = socket4netReceive(net);
  ASSERT_NE(m, nullptr);
  engine4messageFree(fake::context(), m);
}

TEST_F(Transport, JavaClientsGoToTheHandler) {
  struct Call {
    SOCKET socket;
    uint32_t id;
    uint16_t firstWordRead;
  };
  std::vector<Call> calls;
  fake::setJavaHandler([&](EngineContext* ctx, SOCKET s, uint32_t id, uint16_t first) {
    EXPECT_EQ(ctx, fake::context());
    calls.push_back({s, id, first});
    char drain[64];
    u_long waiting = 0;
    while (ioctlsocket(s, FIONREAD, &waiting) == 0 && waiting > 0) recv(s, drain, sizeof drain, 0);
    return 0;
  });
  auto [s1, c1] = pair();
  auto [s2, c2] = pair();
  ASSERT_TRUE(loop::sendAll(s1, std::string("\x54\xC4", 2)));
  ASSERT_TRUE(loop::sendAll(s2, nativeMessage(44, 0, 'j', 50260)));  // code 50260 is 54 C4
  waitFor(c1, 2);
  waitFor(c2, 44);

  // Both served in one call, each once: a client served from an answer is
  // not served again until a new select finds it ready.
  EXPECT_EQ(socket4netReceive(net), nullptr);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].socket, c1->socket);
  EXPECT_EQ(calls[0].id, c1->id);
  EXPECT_EQ(calls[0].firstWordRead, 1);
  EXPECT_EQ(calls[1].socket, c2->socket);
  EXPECT_EQ(calls[1].firstWordRead, 1);
  EXPECT_EQ(c1->protocol, protocolJava);
  EXPECT_EQ(c2->protocol, protocolJava);
  EXPECT_EQ(net->lastServed, 2);

  // More traffic: served again, the first word no longer counted.
  ASSERT_TRUE(loop::sendAll(s1, "more"));
  waitFor(c1, 4);
  EXPECT_EQ(socket4netReceive(net), nullptr);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].socket, c1->socket);
  EXPECT_EQ(calls[2].firstWordRead, 0);
  EXPECT_EQ(net->lastServed, 1);

  // A negative result in the first pass drops the client.
  fake::setJavaHandler([](EngineContext*, SOCKET, uint32_t, uint16_t) { return -1; });
  ASSERT_TRUE(loop::sendAll(s1, "q"));
  waitFor(c1, 1);
  net->lastServed = 0;
  EXPECT_EQ(socket4netReceive(net), nullptr);
  EXPECT_EQ(c1->connected, 0);
  EXPECT_EQ(c2->connected, 1);
  EXPECT_EQ(fake::liveMessages(), 0);
  expectNoReports();
}

// The marker in two pieces, its second byte 200 ms after the first, with
// the first bytes for the handler behind it: still a Java client, and the
// handler gets every byte that follows the marker.
TEST_F(Transport, JavaMarkerInTwoPiecesIsStillAJavaClient) {
  std::vector<uint16_t> firstWords;
  std::string handed;
  fake::setJavaHandler([&](EngineContext*, SOCKET s, uint32_t, uint16_t first) {
    firstWords.push_back(first);
    char drain[64];
    u_long waiting = 0;
    while (ioctlsocket(s, FIONREAD, &waiting) == 0 && waiting > 0) {
      int got = recv(s, drain, sizeof drain, 0);
      if (got <= 0) break;
      handed.append(drain, static_cast<size_t>(got));
    }
    return 0;
  });
  auto [s, c] = pair();
  ASSERT_TRUE(loop::sendAll(s, std::string("\x54", 1)));
  waitFor(c, 1);
  auto end = steady_clock::now() + milliseconds(200);
  while (steady_clock::now() < end) EXPECT_EQ(socket4netReceive(net), nullptr);
  EXPECT_TRUE(firstWords.empty());
  EXPECT_EQ(c->connected, 1);
  EXPECT_EQ(c->protocol, protocolUnknown);
  ASSERT_TRUE(loop::sendAll(s, std::string("\xC4"
                                           "after the marker",
                                           17)));
  end = steady_clock::now() + milliseconds(3000);
  while (firstWords.empty() && steady_clock::now() < end) {
    EXPECT_EQ(socket4netReceive(net), nullptr);
  }
  ASSERT_EQ(firstWords.size(), 1u);
  EXPECT_EQ(firstWords[0], 1);
  EXPECT_EQ(c->protocol, protocolJava);
  EXPECT_EQ(c->connected, 1);
  EXPECT_EQ(handed, "after the marker");
  EXPECT_EQ(fake::liveMessages(), 0);
  expectNoReports();
}

// Fault: the wrap-around never looked at the Java handler's result, so a
// Java client at the head of the list that went away was never dropped and
// made every later receive return at once. The client at position 1 is
// reached only by wrapping around (lastServed is 2).
TEST_F(Transport, GoneJavaClientAtTheHeadIsDropped) {
  fake::setJavaHandler([](EngineContext*, SOCKET s, uint32_t, uint16_t) {
    char byte;
    int got = recv(s, &byte, 1, MSG_PEEK);
    if (got == 0) return -1;  // the client has gone
    if (got < 0 && WSAGetLastError() != WSAEWOULDBLOCK) return -1;
    if (got > 0) recv(s, &byte, 1, 0);
    return 0;
  });
  auto [s, c] = pair();
  auto [t, d] = pair();
  ASSERT_TRUE(loop::sendAll(s, std::string("\x54\xC4", 2)));
  waitFor(c, 2);
  EXPECT_EQ(socket4netReceive(net), nullptr);
  ASSERT_EQ(c->protocol, protocolJava);
  ASSERT_EQ(c->connected, 1);
  ASSERT_TRUE(loop::sendAll(t, nativeMessage(44, 0)));
  waitFor(d, 44);
  EngineMessage* m = socket4netReceive(net);
  ASSERT_NE(m, nullptr);
  engine4messageFree(fake::context(), m);
  ASSERT_EQ(net->lastServed, 2);
  forget(s);
  closesocket(s);
  ASSERT_TRUE(loop::readable(c->socket, 2000));
  auto start = steady_clock::now();
  EXPECT_EQ(socket4netReceive(net), nullptr);  // only the wrap-around reaches it
  EXPECT_LT(steady_clock::now() - start, milliseconds(2000));
  EXPECT_EQ(c->connected, 0);
  EXPECT_EQ(d->connected, 1);
  expectNoReports();
}

TEST_F(Transport, GoneClientsAreDroppedOnTheirFirstRead) {
  struct Case {
    const char* name;
    std::string sent;
    bool resetIt;
  } cases[] = {
      {"nothing", "", false},
      {"one byte", "x", false},
      {"half a header", nativeMessage(44, 0).substr(0, 20), false},
      {"half a body", nativeMessage(44, 400).substr(0, 300), false},
      {"reset in a body", nativeMessage(44, 400).substr(0, 300), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto [s, c] = pair();
    if (!k.sent.empty()) {
      ASSERT_TRUE(loop::sendAll(s, k.sent));
    }
    forget(s);
    if (k.resetIt) {
      loop::reset(s);
    } else {
      closesocket(s);
    }
    auto start = steady_clock::now();
    EXPECT_EQ(socket4netReceive(net), nullptr);
    EXPECT_LT(steady_clock::now() - start, milliseconds(2000));
    EXPECT_EQ(c->connected, 0);
    EXPECT_EQ(connection4netDisconnected(c), 1);
    EXPECT_EQ(net->lastServed, static_cast<int32_t>(connections.size()));
    EXPECT_EQ(fake::liveMessages(), 0);
  }
  expectNoReports();
}

// Fault: lengths that do not fit the receive buffer used to be read past it.
TEST_F(Transport, MessageLengthsOutsideTheBufferDropTheClient) {
  struct Case {
    uint16_t len1, len2;
  } cases[] = {{10, 0}, {0, 0}, {20, 23}, {8000, 151}, {65535, 65535}, {44, 8107}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.len1 << "+" << k.len2);
    auto [s, c] = pair();
    std::string m = nativeMessage(k.len1, k.len2).substr(0, 44);
    m += std::string(9000, 'z');  // more than enough bytes behind the header
    std::thread writer([s = s, m] { loop::sendAll(s, m); });
    EXPECT_EQ(socket4netReceive(net), nullptr);
    EXPECT_EQ(c->connected, 0);
    EXPECT_EQ(fake::liveMessages(), 0);
    connection4netDisconnect(c);
    connection4netFree(c);
    std::erase(connections, c);
    fake::server()->clientCount--;
    writer.join();
  }
  EXPECT_TRUE(fake::misuse().empty());  // guard bytes intact
  expectNoReports();
}

// Fault: a connection in the error set used to make every receive return
// null at once, for ever, stalling all other clients.
TEST_F(Transport, UrgentDataDoesNotStallTheOthers) {
  auto [bad, b] = pair();
  auto [good, g] = pair();
  ASSERT_EQ(send(bad, "!", 1, MSG_OOB), 1);
  ASSERT_TRUE(loop::sendAll(good, nativeMessage(44, 10, 'g')));
  waitFor(g, 54);
  EngineMessage* m = nullptr;
  for (int i = 0; i < 3 && !m; i++) m = socket4netReceive(net);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(bytesOf(m, 54), nativeMessage(44, 10, 'g'));
  engine4messageFree(fake::context(), m);
  EXPECT_EQ(b->connected, 0);
  EXPECT_EQ(g->connected, 1);
}

// Fault: empty polls in the middle of a message followed each other without
// waiting, so a client on a slow link was dropped after a few milliseconds.
TEST_F(Transport, SlowLinkIsNotDroppedHalfway) {
  auto [s, c] = pair();
  std::string m = nativeMessage(44, 600, 's');
  std::thread writer([s = s, m] {
    for (size_t at = 0; at < m.size(); at += 100) {
      loop::sendAll(s, m.substr(at, 100));
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  // The pieces are assembled across calls; no call waits for the next one.
  EngineMessage* got = nullptr;
  int calls = 0;
  auto end = steady_clock::now() + milliseconds(5000);
  while (!got && steady_clock::now() < end) {
    got = socket4netReceive(net);
    calls++;
  }
  writer.join();
  ASSERT_NE(got, nullptr);
  EXPECT_GT(calls, 1);
  EXPECT_EQ(bytesOf(got, m.size()), m);
  engine4messageFree(fake::context(), got);
  EXPECT_EQ(c->connected, 1);
  EXPECT_EQ(c->inputHave, 0);
}

// Fault: a client that stopped in the middle of a message held the receive
// for up to 5000 polls of about a millisecond, stalling every other client.
// Now each call returns at once, other clients are served meanwhile, and the
// stalled one is dropped after 5 seconds without progress, measured in time:
// once on the real clock, and on the tests' fast clock (times below are the
// server's clock).
TEST_F(Transport, StalledClientIsDroppedAfterItsBudget) {
  struct Case {
    const char* name;
    std::string sent;
    bool fastClock;
  } cases[] = {
      // The real clock first: the fast one only ever moves time forward.
      {"one byte", "x", false},
      {"in a header", nativeMessage(44, 100).substr(0, 43), true},
      {"in a body", nativeMessage(44, 100).substr(0, 60), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::optional<testclock::FastClock> fast;
    if (k.fastClock) fast.emplace();
    auto [s, c] = pair();
    auto [o, other] = pair();
    ASSERT_TRUE(loop::sendAll(s, k.sent));
    waitFor(c, static_cast<u_long>(k.sent.size()));
    int64_t start = q4clock::nowMs();
    int64_t longest = 0;
    int served = 0;
    while (c->connected && testclock::since(start) < 8000) {
      ASSERT_TRUE(loop::sendAll(o, nativeMessage(44, 0)));
      int64_t before = q4clock::nowMs();
      EngineMessage* m = socket4netReceive(net);
      longest = std::max(longest, testclock::since(before));
      if (m) {
        served++;
        engine4messageFree(fake::context(), m);
        testclock::sleepFor(20);
      }
    }
    int64_t dropped = testclock::since(start);
    EXPECT_EQ(c->connected, 0);
    EXPECT_GE(dropped, 4900);
    EXPECT_LT(dropped, 7000);
    // Far from the budget: the receive did not wait for the stalled client.
    EXPECT_LT(longest, q4net::kStallMs / 2) << "a receive waited on the stalled client";
    EXPECT_GT(served, 50);
    EXPECT_EQ(other->connected, 1);
    // Progress restarts the clock: the other client was never dropped.
    forget(s);
    closesocket(s);
    forget(o);
    closesocket(o);
    for (Connection4net* x : {c, other}) {
      connection4netDisconnect(x);
      connection4netFree(x);
      std::erase(connections, x);
      fake::server()->clientCount--;
    }
  }
  expectNoReports();
}

// On a clock the case holds, the budget is exact: a client that sent one
// byte and then nothing is kept until 5000 ms of the clock have passed and
// dropped at the first look after that; meanwhile each receive's wait is
// cut to the deadline, so that the verdict comes on time. (The clock moves
// in steps shorter than a pause of the server, which no budget counts.)
TEST_F(Transport, StallBudgetEndsOnTheServersClock) {
  ClockSpy spy;
  int64_t start = testclock::realNowMs();
  spy.setMs(start);
  auto [s, c] = pair();
  ASSERT_TRUE(loop::sendAll(s, "x"));
  waitFor(c, 1);
  EXPECT_EQ(socket4netReceive(net), nullptr);
  ASSERT_EQ(c->inputHave, 1);
  for (int64_t t = 100; t < q4net::kStallMs; t += 100) {
    SCOPED_TRACE(t);
    spy.setMs(start + t);
    ClockSpy::waits().clear();
    EXPECT_EQ(socket4netReceive(net), nullptr);
    ASSERT_EQ(c->connected, 1);
    EXPECT_EQ(ClockSpy::waits(),
              (std::vector<int64_t>{std::min<int64_t>(400, q4net::kStallMs - t)}));
  }
  spy.setMs(start + q4net::kStallMs);
  EXPECT_EQ(socket4netReceive(net), nullptr);
  EXPECT_EQ(c->connected, 0);
  EXPECT_EQ(c->dropReason, NET4DROP_STALLED);
  expectNoReports();
}

// A client sending a byte every 200 ms keeps making progress and is served
// its message whole, however long it takes (6 s, past the budget).
TEST_F(FastTransport, TrickleIsNotDropped) {
  auto [s, c] = pair();
  std::string m = nativeMessage(44, 0, 't');
  std::thread writer([s = s, m] {
    for (char ch : m.substr(0, 30)) {
      loop::sendAll(s, std::string(1, ch));
      testclock::sleepFor(200);
    }
    loop::sendAll(s, m.substr(30));
  });
  EngineMessage* got = nullptr;
  auto end = steady_clock::now() + milliseconds(12000);
  while (!got && c->connected && steady_clock::now() < end) got = socket4netReceive(net);
  writer.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(bytesOf(got, m.size()), m);
  engine4messageFree(fake::context(), got);
}

TEST_F(Transport, ReceiveFailures) {
  auto [s, c] = pair();
  // No buffer for a whole message in hand: reported, and the message stays
  // for the next call.
  ASSERT_TRUE(loop::sendAll(s, nativeMessage(44, 10, 'k')));
  waitFor(c, 54);
  fake::refuseMessageAlloc(1);
  EXPECT_EQ(socket4netReceive(net), nullptr);
  ASSERT_EQ(fake::reports().size(), 1u);
  EXPECT_EQ(fake::reports()[0].code, -920);
  EXPECT_EQ(fake::reports()[0].detail, 90006);
  EngineMessage* m = socket4netReceive(net);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(bytesOf(m, 54), nativeMessage(44, 10, 'k'));
  engine4messageFree(fake::context(), m);

  // select fails.
  fake::clearReports();
  q4fault::arm("winsock.select", 1, WSAENETDOWN);
  EXPECT_EQ(socket4netReceive(net), nullptr);
  ASSERT_EQ(fake::reports().size(), 1u);
  EXPECT_EQ(fake::reports()[0].detail, q4net::foldError(WSAENETDOWN));
  EXPECT_EQ(fake::liveMessages(), 0);

  // A read that would block (readiness that went away): nothing lost, the
  // connection stays.
  fake::clearReports();
  ASSERT_TRUE(loop::sendAll(s, nativeMessage(44, 0)));
  waitFor(c, 44);
  q4fault::arm("winsock.recv", 1, WSAEWOULDBLOCK);
  EXPECT_EQ(socket4netReceive(net), nullptr);
  EXPECT_EQ(c->connected, 1);
  m = socket4netReceive(net);
  ASSERT_NE(m, nullptr);
  engine4messageFree(fake::context(), m);
  expectNoReports();

  // The read fails: dropped.
  ASSERT_TRUE(loop::sendAll(s, nativeMessage(44, 0)));
  waitFor(c, 44);
  q4fault::arm("winsock.recv", 1, WSAECONNRESET);
  EXPECT_EQ(socket4netReceive(net), nullptr);
  EXPECT_EQ(c->connected, 0);
  EXPECT_EQ(fake::liveMessages(), 0);
  expectNoReports();
}

// Messages the client sends ahead are read together and handed out one per
// call, in order, none taken for another.
TEST_F(Transport, MessagesSentAheadComeOneAtATime) {
  auto [s, c] = pair();
  std::string all;
  std::vector<std::string> sent;
  for (int i = 0; i < 40; i++) {
    sent.push_back(nativeMessage(44, static_cast<uint16_t>((i * 397) % 3000), 'a' + i % 26,
                                 static_cast<uint16_t>(i)));
    all += sent.back();
  }
  std::thread writer([s = s, all] { loop::sendAll(s, all); });
  size_t next = 0;
  auto end = steady_clock::now() + milliseconds(5000);
  while (next < sent.size() && steady_clock::now() < end) {
    EngineMessage* m = socket4netReceive(net);
    if (!m) continue;
    EXPECT_EQ(bytesOf(m, sent[next].size()), sent[next]) << next;
    engine4messageFree(fake::context(), m);
    next++;
  }
  writer.join();
  EXPECT_EQ(next, sent.size());
  EXPECT_EQ(c->inputHave, 0);
  expectNoReports();
}

// A connection whose socket the engine closed while it is still listed has no
// socket left to watch: the others are served, with no report on every call.
TEST_F(Transport, ListedConnectionWithoutSocketIsNotWatched) {
  auto [s, c] = pair();
  auto [s2, c2] = pair();
  EXPECT_EQ(connection4netInitUndo(c), 0);
  EXPECT_EQ(c->socket, 0u);
  EXPECT_EQ(connection4netDisconnected(c), 1);
  loop::sendAll(s2, nativeMessage(44, 6));
  EngineMessage* m = nullptr;
  for (int i = 0; i < 3 && !m; i++) m = socket4netReceive(net);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(net->lastServed, 2);
  engine4messageFree(fake::context(), m);
  expectNoReports();
}

// --- capacity and descriptors ---------------------------------------------

class TransportCapacity : public loop::TransportLoop {
 protected:
  void TearDown() override {
    q4fault::disarm();
    TransportLoop::TearDown();
  }

  // True when the client was closed or reset by the server within ms.
  static bool endedWithin(SOCKET s, long ms) {
    if (!loop::readable(s, ms)) return false;
    char byte;
    return recv(s, &byte, 1, 0) <= 0;
  }
};

TEST_F(TransportCapacity, OutOfDescriptorsTheWaitingClientIsDrained) {
  SOCKET first = client();
  Connection4net* c = prepared();
  q4fault::arm("winsock.accept", 1, WSAEMFILE);
  EXPECT_EQ(socket4netConnected(net), -1320);
  ASSERT_EQ(fake::reports().size(), 1u);
  EXPECT_EQ(fake::reports()[0].detail, 80278);  // WSAEMFILE
  EXPECT_TRUE(endedWithin(first, 2000)) << "the waiting client was not drained";
  EXPECT_EQ(c->socket, 0u);   // the pending connection is still pending
  EXPECT_NE(net->spare, 0u);  // and the spare is held again

  // Within the second: drained again, not reported again.
  SOCKET second = client();
  q4fault::arm("winsock.accept", 1, WSAEMFILE);
  EXPECT_EQ(socket4netConnected(net), 0);
  EXPECT_EQ(fake::reports().size(), 1u);
  EXPECT_TRUE(endedWithin(second, 2000));

  // No spare to be had either: accepting rests (no accept call) until a
  // descriptor is given back.
  SOCKET third = client();
  q4fault::arm("winsock.accept", 1, WSAEMFILE);
  q4fault::arm("winsock.socket", 1, WSAEMFILE, true);
  EXPECT_EQ(socket4netConnected(net), 0);
  EXPECT_EQ(net->spare, 0u);
  EXPECT_EQ(net->receive.acceptPaused, 1);
  EXPECT_TRUE(endedWithin(third, 2000));  // the last use of the spare
  q4fault::disarm();
  SOCKET fourth = client();
  q4fault::arm("winsock.accept", 1, WSAEMFILE, true);
  EXPECT_EQ(socket4netConnected(net), 0);
  EXPECT_FALSE(q4fault::fired()) << "accepted while resting";
  q4fault::disarm();
  // A connection's socket closes: accepting resumes at once.
  Connection4net* spareConnection = connection4netAlloc(net, NET4VERSION);
  connection4netInit(spareConnection, net);
  socket4netConnectClient(net, nullptr, spareConnection);
  net->receive.descriptorFreed = 1;
  EXPECT_EQ(socket4netConnected(net), 1);
  EXPECT_EQ(spareConnection->connected, 1);
  EXPECT_NE(net->spare, 0u);
  connections.push_back(spareConnection);
  fake::server()->clientCount++;
  EXPECT_FALSE(loop::readable(fourth, 50));  // accepted, not closed
  (void)c;
}

TEST_F(TransportCapacity, PastTheLastPlaceClientsAreClosedAtOnce) {
  std::vector<std::pair<SOCKET, Connection4net*>> held;
  for (uint32_t i = 0; i < q4net::NET4CONNECTIONS_MAX; i++) held.push_back(pair());
  ASSERT_TRUE(fake::reports().empty());

  // The next one waits a moment for room, then is turned away and reported;
  // so is each that follows (the engine's log limits the lines and counts
  // the others).
  SOCKET extra = client();
  Connection4net* pending = prepared();
  auto start = steady_clock::now();
  int32_t status = 0;
  while (status == 0 && steady_clock::now() - start < milliseconds(2000)) {
    status = socket4netConnected(net);
  }
  EXPECT_EQ(status, -1320);
  EXPECT_GE(steady_clock::now() - start, milliseconds(40));
  ASSERT_EQ(fake::reports().size(), 1u);
  EXPECT_EQ(fake::reports()[0].detail, 80305);  // WSAECONNREFUSED
  EXPECT_TRUE(endedWithin(extra, 2000));
  EXPECT_EQ(pending->socket, 0u);
  for (int i = 0; i < 5; i++) {
    SOCKET more = client();
    EXPECT_EQ(socket4netConnected(net), -1320);
    EXPECT_TRUE(endedWithin(more, 2000));
  }
  EXPECT_EQ(fake::reports().size(), 6u);

  // One held client leaves: the next comes in, although the transport had
  // not yet noticed the leaving.
  forget(held[10].first);
  closesocket(held[10].first);
  ASSERT_TRUE(loop::readable(held[10].second->socket, 2000));
  SOCKET next = client();
  start = steady_clock::now();
  status = 0;
  while (status == 0 && steady_clock::now() - start < milliseconds(2000)) {
    status = socket4netConnected(net);
  }
  EXPECT_EQ(status, 1);
  EXPECT_EQ(held[10].second->connected, 0);
  EXPECT_EQ(pending->connected, 1);
  fake::server()->clientCount++;
  (void)next;
}

// While a client waits for room the accept leaves the held connections to
// the receive: it does not peek at each readable one on every call (a
// client with a request waiting is not a client that has gone). At the end
// of the wait it looks once, and the client is turned away.
TEST_F(TransportCapacity, WaitingForRoomPeeksAtNobody) {
  std::vector<std::pair<SOCKET, Connection4net*>> held;
  for (uint32_t i = 0; i < q4net::NET4CONNECTIONS_MAX; i++) held.push_back(pair());
  ASSERT_TRUE(loop::sendAll(held[0].first, nativeMessage(44, 0, 'w')));
  ASSERT_TRUE(loop::readable(held[0].second->socket, 2000));
  SOCKET extra = client();
  prepared();
  q4fault::arm("winsock.recv", 1, WSAECONNRESET, true);
  auto start = steady_clock::now();
  for (int i = 0; i < 3; i++) EXPECT_EQ(socket4netConnected(net), 0);
  // Only a wait that is surely not over yet says anything.
  if (steady_clock::now() - start < milliseconds(30)) {
    EXPECT_FALSE(q4fault::fired()) << "a held connection was read while the client waited";
  }
  q4fault::disarm();
  int32_t status = 0;
  while (status == 0 && steady_clock::now() - start < milliseconds(2000)) {
    status = socket4netConnected(net);
  }
  EXPECT_EQ(status, -1320);
  EXPECT_TRUE(endedWithin(extra, 2000));
  EXPECT_EQ(held[0].second->connected, 1);  // its request is still the receive's
}
}  // namespace

// --- the list and the engine's time ---------------------------------------

// Fault: a connection freed while still listed (its disconnect found no
// buffer for the notice) was taken out of the list behind the open answer's
// back: the candidates kept their old positions, so the next message came
// with lastServed naming the member after its sender, and a freed candidate
// that was itself ready was read after its release. Four clients a, b, c,
// d; a and c (and b in the second case) send a message; b is freed after
// a's message is served.
TEST_F(Transport, ConnectionFreedWhileListedKeepsTheAnswerRight) {
  for (bool freedWasReady : {false, true}) {
    SCOPED_TRACE(freedWasReady ? "b ready" : "b quiet");
    std::map<Connection4net*, int> tagOf;
    std::vector<std::pair<SOCKET, Connection4net*>> p;
    for (int tag = 1; tag <= 4; tag++) {
      p.push_back(pair());
      tagOf[p.back().second] = tag;
    }
    for (int tag : {1, 2, 3}) {
      if (tag == 2 && !freedWasReady) continue;
      ASSERT_TRUE(loop::sendAll(p[tag - 1].first, nativeMessage(44, 0, 'x', tag)));
      waitFor(p[tag - 1].second, 44);
    }
    net->lastServed = 0;
    EngineMessage* m = socket4netReceive(net);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(q4net::get16(m->data), 1);
    engine4messageFree(fake::context(), m);
    Connection4net* b = p[1].second;
    fake::refuseMessageAlloc(1);
    EXPECT_EQ(connection4netDisconnect(b), 0);
    ASSERT_TRUE(listedIn(b));
    EXPECT_EQ(connection4netFree(b), 0);
    std::erase(connections, b);
    fake::server()->clientCount--;
    tagOf.erase(b);
    fake::clearReports();
    m = socket4netReceive(net);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(q4net::get16(m->data), 3);
    Connection4net* from = q4::listMemberAt<Connection4net>(net->connections, net->lastServed);
    ASSERT_NE(from, nullptr);
    EXPECT_EQ(tagOf[from], 3) << "lastServed names another client than the sender";
    engine4messageFree(fake::context(), m);
    net->waitLimitMs = 50;
    EXPECT_EQ(socket4netReceive(net), nullptr);  // nobody twice
    net->waitLimitMs = 0;
    releaseAll();
  }
  expectNoReports();
}

// Fault: the stall budgets were judged at the top of each receive, before
// it looked at the sockets, so the time the engine spent between two
// receives counted as the clients' silence. The engine holds the server
// thread for 6 s (longer than the 5 s budget) while a client has half a
// message in hand and sends the rest 0.3 s after the hold, or has replies
// queued and reads what the system holds of them during the hold: neither
// is dropped. (On the tests' fast clock: the times are the server's.)
TEST_F(FastTransport, EngineTimeIsNotTheClientsSilence) {
  constexpr int64_t kHold = 6000;
  // Half a message in hand.
  auto [s, c] = pair();
  std::string m = nativeMessage(44, 300, 'h');
  ASSERT_TRUE(loop::sendAll(s, m.substr(0, 100)));
  waitFor(c, 100);
  EXPECT_EQ(socket4netReceive(net), nullptr);
  ASSERT_EQ(c->inputHave, 100);
  // Replies queued for a client that reads them only during the hold.
  SOCKET r = loop::connectTo(port, {.receiveBuffer = 4096});
  ASSERT_NE(r, INVALID_SOCKET);
  clients.push_back(r);
  Connection4net* d = accepted();
  EngineMessage* reply = engine4messageAlloc(fake::context(), 8150);
  std::string big = nativeMessage(44, 8106, 'q');
  memcpy(reply->data, big.data(), big.size());
  size_t queued = 0;
  while (!d->output) {
    ASSERT_EQ(connection4netSend(d, reply), 0);
    queued += big.size();
  }
  ASSERT_EQ(connection4netSend(d, reply), 0);
  queued += big.size();
  engine4messageFree(fake::context(), reply);
  EXPECT_EQ(socket4netReceive(net), nullptr);
  ASSERT_NE(d->output, nullptr);
  // The engine's long step: no receive call for `hold`. The client reads
  // what the system holds for it then, and the rest after the hold.
  std::string echoed;
  std::thread reader([&] {
    testclock::sleepFor(500);
    echoed = loop::readBytes(r, queued);
  });
  std::thread sender([&, s = s] {
    testclock::sleepFor(kHold + 300);
    loop::sendAll(s, m.substr(100));
  });
  testclock::sleepFor(kHold);
  EngineMessage* got = receiveWhile(
      [&, c = c](EngineMessage* first) {
        return (!first || d->output) && c->connected && d->connected;
      },
      5000);
  EXPECT_EQ(c->connected, 1) << "the client that completed its message was dropped";
  EXPECT_EQ(d->connected, 1) << "the client that read during the hold was dropped";
  if (!d->connected) shutdown(r, 2);
  reader.join();
  sender.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(bytesOf(got, m.size()), m);
  engine4messageFree(fake::context(), got);
  EXPECT_EQ(echoed.size(), queued);
  expectNoReports();
}

// Three connections, each with a message waiting (its code 1, 2, 3); the
// first served, the other two ready.
class ThreeReady : public Transport {
 protected:
  void SetUp() override {
    Transport::SetUp();
    for (int tag = 1; tag <= 3; tag++) {
      p.push_back(pair());
      ASSERT_TRUE(loop::sendAll(p.back().first, nativeMessage(44, 0, 'x', tag)));
      waitFor(p.back().second, 44);
    }
    EngineMessage* m = socket4netReceive(net);
    ASSERT_NE(m, nullptr);
    engine4messageFree(fake::context(), m);
  }
  std::vector<std::pair<SOCKET, Connection4net*>> p;
};

// The check that the test suites run after each transport call sees a
// member taken out of the list behind the transport's back (the positions
// the members keep then lie), and nothing once it is back in its place.
TEST_F(ThreeReady, InvariantCheckSeesAMemberTakenOutBehindItsBack) {
  EXPECT_EQ(q4net::checkInvariants(net), nullptr);
  engine4listRemove(&net->connections, p[1].second);
  EXPECT_NE(q4net::checkInvariants(net), nullptr);
  engine4listAddAfter(&net->connections, p[0].second, p[1].second);
  EXPECT_EQ(q4net::checkInvariants(net), nullptr);
}

namespace {

// --- the structures the receive keeps across calls -------------------------

// Zero-filled connections and a Receive4net, as the transport allocates them.
struct Kept {
  std::unique_ptr<Receive4net> r{new Receive4net()};
  std::vector<std::unique_ptr<Connection4net>> c;
  explicit Kept(int n) {
    for (int i = 0; i < n; i++) c.emplace_back(new Connection4net());
  }
};

// The heap gives the deadlines back earliest first, through changes of a
// deadline in both directions and removals from its middle.
TEST(KeptStructures, TimerHeapGivesTheDeadlinesInOrder) {
  Kept k(40);
  std::map<Connection4net*, int64_t> due;
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 1000; };
  for (auto& c : k.c) {
    due[c.get()] = next();
    q4net::timerSet(*k.r, c.get(), due[c.get()]);
  }
  for (int i = 0; i < 40; i += 3) {
    due[k.c[i].get()] = next();  // earlier or later
    q4net::timerSet(*k.r, k.c[i].get(), due[k.c[i].get()]);
  }
  for (int i = 1; i < 40; i += 7) {
    q4net::timerRemove(*k.r, k.c[i].get());
    due.erase(k.c[i].get());
  }
  std::vector<int64_t> expected;
  for (auto& [c, d] : due) expected.push_back(d);
  std::sort(expected.begin(), expected.end());
  std::vector<int64_t> got;
  while (Connection4net* first = q4net::timerFirst(*k.r)) {
    EXPECT_EQ(first->due, due[first]);
    got.push_back(first->due);
    q4net::timerRemove(*k.r, first);
    EXPECT_EQ(first->timerAt, 0);
  }
  EXPECT_EQ(got, expected);
}

// The index finds every socket it holds after removals that move others
// back into the slots they leave (sockets that share their home slots
// included), and none it does not hold.
TEST(KeptStructures, IndexFindsItsSocketsAfterRemovals) {
  Kept k(63);
  std::map<SOCKET, Connection4net*> held;
  for (int i = 0; i < 63; i++) {
    SOCKET s = 4 + static_cast<SOCKET>(i) * 4 * 37;  // Windows-like handles, spread
    held[s] = k.c[i].get();
    q4net::indexAdd(*k.r, s, k.c[i].get());
  }
  int i = 0;
  for (auto it = held.begin(); it != held.end(); i++) {
    if (i % 2 == 0) {
      q4net::indexRemove(*k.r, it->first, it->second);
      EXPECT_EQ(q4net::indexFind(*k.r, it->first), nullptr);
      it = held.erase(it);
    } else {
      ++it;
    }
    for (auto& [s, c] : held) ASSERT_EQ(q4net::indexFind(*k.r, s), c) << "socket " << s;
  }
  EXPECT_EQ(k.r->indexCount, static_cast<int32_t>(held.size()));
}

// A ready connection that the engine drops, or that is disconnected,
// leaves the ring at once, and the members after a disconnected one move up
// a place: the next receive serves the one left, credited to its new
// position.
TEST_F(ThreeReady, ConnectionLeavesTheRingWhenDroppedOrDisconnected) {
  EXPECT_EQ(net->lastServed, 1);
  ASSERT_EQ(net->receive.ringCount, 2);
  connection4netConnected(p[1].second, 0);
  EXPECT_EQ(net->receive.ringCount, 1);
  EXPECT_EQ(p[1].second->inRing, 0);
  connection4netDisconnect(p[0].second);
  EXPECT_EQ(p[2].second->position, 2);
  EXPECT_EQ(q4net::checkInvariants(net), nullptr);
  net->lastServed = 0;
  EngineMessage* m = socket4netReceive(net);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->data[0], 3) << "served another connection's message";
  EXPECT_EQ(net->lastServed, 2);
  engine4messageFree(fake::context(), m);
  EXPECT_EQ(net->receive.ringCount, 0);
}

}  // namespace
