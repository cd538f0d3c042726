// A listening transport on 127.0.0.1 with the in-process engine, and the
// clients and connections a test makes on it; the tear-down releases them
// and checks that no engine memory, message buffer or misuse is left.
// Transport adds what the transport's own cases (net_test.cpp,
// receive_test.cpp, connection_test.cpp) share.
#pragma once

#include "transport/transport.h"

#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/engine/fake_engine.h"
#include "tests/support/test_clock.h"
#include <gtest/gtest.h>
#include <q4/fault.h>

#include "transport/internal.h"
#include "tests/transport/socket_helpers.h"

namespace loop {

class TransportLoop : public ::testing::Test {
 protected:
  void SetUp() override { listenOn("0"); }

  // Creates the listening transport on the port text (port 0: the system
  // picks one, read back into `port`).
  void listenOn(const char* portText) {
    fake::reset();
    net = socket4netAlloc(fake::server());
    ASSERT_NE(net, nullptr);
    ASSERT_EQ(socket4netInitServer(net, nullptr, portText), 0);
    port = portOf(net->listenSocket);
    ASSERT_NE(port, 0);
  }

  void TearDown() override {
    releaseAll();
    EXPECT_EQ(socket4netInitUndo(net), 0);
    EXPECT_EQ(socket4netFree(net), 0);
    EXPECT_EQ(fake::liveBlocks(), 0) << "engine memory leaked";
    EXPECT_EQ(fake::liveMessages(), 0) << "message buffer leaked";
    EXPECT_TRUE(fake::misuse().empty()) << fake::misuse().front();
  }

  // Closes every client and releases every connection the test made, as the
  // engine does; clientCount follows.
  void releaseAll() {
    for (SOCKET s : clients) closesocket(s);
    clients.clear();
    for (Connection4net* c : connections) {
      connection4netDisconnect(c);
      connection4netFree(c);
    }
    connections.clear();
    fake::server()->clientCount = 0;
  }

  // A new client, connected but not yet accepted.
  SOCKET client() {
    SOCKET s = connectTo(port);
    EXPECT_NE(s, INVALID_SOCKET);
    clients.push_back(s);
    return s;
  }

  // Leaves closing `s` to the test.
  void forget(SOCKET s) {
    clients.erase(std::remove(clients.begin(), clients.end(), s), clients.end());
  }

  // A connection prepared by the engine's steps, not yet accepted.
  Connection4net* prepared() {
    Connection4net* c = connection4netAlloc(net, NET4VERSION);
    EXPECT_NE(c, nullptr);
    connection4netInit(c, net);
    socket4netConnectClient(net, nullptr, c);
    connections.push_back(c);
    return c;
  }

  // Accepts a waiting client into a new connection; clientCount follows.
  Connection4net* accepted() {
    Connection4net* c = prepared();
    EXPECT_EQ(socket4netConnected(net), 1);
    fake::server()->clientCount++;
    return c;
  }

  // A connected client and its accepted connection.
  std::pair<SOCKET, Connection4net*> pair() {
    SOCKET s = client();
    return {s, accepted()};
  }

  Socket4net* net = nullptr;
  u_short port = 0;
  std::vector<SOCKET> clients;
  std::vector<Connection4net*> connections;
};

// The first n bytes of message m.
inline std::string bytesOf(const EngineMessage* m, size_t n) {
  return std::string(m->data, n);
}

// TransportLoop with the faults a case armed disarmed before the tear-down.
class Transport : public TransportLoop {
 protected:
  void TearDown() override {
    q4fault::disarm();
    TransportLoop::TearDown();
  }

  // Waits until the connection's socket has at least n bytes waiting.
  void waitFor(Connection4net* c, u_long n) {
    using std::chrono::milliseconds;
    using std::chrono::steady_clock;
    auto end = steady_clock::now() + milliseconds(3000);
    u_long waiting = 0;
    while (steady_clock::now() < end) {
      if (ioctlsocket(c->socket, FIONREAD, &waiting) == 0 && waiting >= n) return;
      std::this_thread::sleep_for(milliseconds(1));
    }
    ADD_FAILURE() << "data did not arrive";
  }

  void expectNoReports() { EXPECT_TRUE(fake::reports().empty()); }

  // Receive calls while more(first message so far) holds, for at most ms;
  // the first message is returned (null when none came), later ones freed.
  template <typename More>
  EngineMessage* receiveWhile(More more, long ms) {
    using std::chrono::milliseconds;
    using std::chrono::steady_clock;
    EngineMessage* first = nullptr;
    auto end = steady_clock::now() + milliseconds(ms);
    while (more(first) && steady_clock::now() < end) {
      EngineMessage* e = socket4netReceive(net);
      if (e && !first) {
        first = e;
      } else if (e) {
        engine4messageFree(fake::context(), e);
      }
    }
    return first;
  }

  // True when c is a member of the transport's list.
  bool listedIn(Connection4net* c) { return q4::listHolds(net->connections, c); }
};

// Transport on the tests' fast clock (tests/support/test_clock.h), from
// before the set-up to after the tear-down: the cases of budgets and
// time-outs, written in milliseconds of the server's clock (q4clock::nowMs,
// testclock::sleepFor).
class FastTransport : public Transport {
  testclock::FastClock fast_;
};

}  // namespace loop
