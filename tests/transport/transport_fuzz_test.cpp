// Randomised receive path: arbitrary byte streams from clients over loopback
// never crash the transport, never write past its buffer, and leak nothing;
// well-formed native messages in a stream still arrive whole and in order.
// Bounded: a fixed seed, a fixed number of rounds, every client closes.
#include "transport/transport.h"

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "tests/engine/fake_engine.h"
#include <gtest/gtest.h>

#include "transport/internal.h"
#include "tests/transport/socket_helpers.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

struct Stream {
  std::string bytes;                  // what the client sends
  std::vector<std::string> messages;  // whole messages the engine must get, in order
  bool wellFormed;                    // only whole, fitting native messages
  bool resetAtEnd;
};

std::string message(std::mt19937& rng, uint32_t total) {
  std::string m(total, '\0');
  for (char& ch : m) ch = static_cast<char>(rng());
  if (static_cast<unsigned char>(m[0]) == 0x54 && static_cast<unsigned char>(m[1]) == 0xC4) {
    m[0] = 0x11;  // keep it native
  }
  uint16_t len1 = static_cast<uint16_t>(rng() % (total + 1));
  q4net::put16(&m[NET4OFFSET_LEN1], len1);
  q4net::put16(&m[NET4OFFSET_LEN2], static_cast<uint16_t>(total - len1));
  return m;
}

Stream randomStream(std::mt19937& rng) {
  Stream s;
  s.resetAtEnd = rng() % 4 == 0;
  switch (rng() % 4) {
    case 0: {  // garbage of any length
      size_t n = rng() % 12000;
      s.bytes.resize(n);
      for (char& ch : s.bytes) ch = static_cast<char>(rng());
      s.wellFormed = false;
      break;
    }
    case 1: {  // Java marker, then anything
      s.bytes = std::string("\x54\xC4", 2);
      size_t n = rng() % 300;
      for (size_t i = 0; i < n; i++) s.bytes += static_cast<char>(rng());
      s.wellFormed = false;
      break;
    }
    case 2: {  // valid messages, then a cut-off or bad one
      int count = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < count; i++) {
        std::string m = message(rng, 44 + rng() % (8150 - 44 + 1));
        s.messages.push_back(m);
        s.bytes += m;
      }
      std::string tail = message(rng, 44 + rng() % 3000);
      if (rng() % 2) {
        q4net::put16(&tail[NET4OFFSET_LEN1], static_cast<uint16_t>(rng()));
        q4net::put16(&tail[NET4OFFSET_LEN2], static_cast<uint16_t>(rng()));
      }
      s.bytes += tail.substr(0, rng() % tail.size());
      s.wellFormed = false;
      break;
    }
    default: {  // valid messages only
      int count = 1 + static_cast<int>(rng() % 5);
      for (int i = 0; i < count; i++) {
        std::string m = message(rng, 44 + rng() % 2000);
        s.messages.push_back(m);
        s.bytes += m;
      }
      s.wellFormed = true;
      s.resetAtEnd = false;
      break;
    }
  }
  return s;
}

TEST(TransportFuzz, ArbitraryStreamsNeverHurtTheReceivePath) {
  fake::reset();
  fake::setJavaHandler([](EngineContext*, SOCKET s, uint32_t, uint16_t) {
    char drain[256];
    u_long waiting = 0;
    if (ioctlsocket(s, FIONREAD, &waiting) != 0) return -1;
    if (waiting == 0) {
      int got = recv(s, drain, 1, MSG_PEEK);
      return got <= 0 ? -1 : 0;  // closed or failed: drop
    }
    while (waiting > 0) {
      int got = recv(s, drain, waiting < sizeof drain ? static_cast<int>(waiting) : 256, 0);
      if (got <= 0) return -1;
      waiting -= static_cast<u_long>(got);
    }
    return 0;
  });
  Socket4net* net = socket4netAlloc(fake::server());
  ASSERT_NE(net, nullptr);
  ASSERT_EQ(socket4netInitServer(net, nullptr, "0"), 0);
  u_short port = loop::portOf(net->listenSocket);

  std::mt19937 rng(20261222);
  const int rounds = 300;
  const int perRound = 3;
  auto deadline = steady_clock::now() + std::chrono::seconds(90);
  for (int round = 0; round < rounds && steady_clock::now() < deadline; round++) {
    std::vector<Stream> streams;
    std::vector<SOCKET> clients;
    std::vector<Connection4net*> conns;
    for (int i = 0; i < perRound; i++) {
      streams.push_back(randomStream(rng));
      // No delay: small pieces leave at once instead of waiting for acks.
      clients.push_back(loop::connectTo(port, {.noDelay = true}));
      ASSERT_NE(clients.back(), INVALID_SOCKET);
      Connection4net* c = connection4netAlloc(net, NET4VERSION);
      connection4netInit(c, net);
      socket4netConnectClient(net, nullptr, c);
      ASSERT_EQ(socket4netConnected(net), 1);
      fake::server()->clientCount++;
      conns.push_back(c);
    }
    // Each client writes its stream in random pieces, then closes or resets.
    std::vector<std::thread> writers;
    for (int i = 0; i < perRound; i++) {
      unsigned seed = static_cast<unsigned>(rng());
      writers.emplace_back([s = clients[i], &stream = streams[i], seed] {
        std::mt19937 local(seed);
        size_t at = 0;
        while (at < stream.bytes.size()) {
          size_t n = 1 + local() % 3000;
          if (n > stream.bytes.size() - at) n = stream.bytes.size() - at;
          if (!loop::sendAll(s, stream.bytes.substr(at, n))) break;
          at += n;
          if (local() % 3 == 0) std::this_thread::sleep_for(milliseconds(local() % 3));
        }
        if (stream.resetAtEnd) {
          loop::reset(s);
        } else {
          closesocket(s);
        }
      });
    }
    // Serve until every connection of the round is dropped.
    std::vector<size_t> next(perRound, 0);
    for (int calls = 0; calls < 2000; calls++) {
      bool live = false;
      for (Connection4net* c : conns) live = live || c->connected;
      if (!live) break;
      EngineMessage* m = socket4netReceive(net);
      if (!m) continue;
      uint32_t total = static_cast<uint32_t>(q4net::get16(m->data + NET4OFFSET_LEN1)) +
                       q4net::get16(m->data + NET4OFFSET_LEN2);
      EXPECT_GE(total, 44u);
      EXPECT_LE(total, 8150u);
      // Whose message was it? The one served last.
      int who = -1;
      Connection4net* c = q4::listMemberAt<Connection4net>(net->connections, net->lastServed);
      for (int i = 0; i < perRound; i++) {
        if (conns[i] == c) who = i;
      }
      ASSERT_GE(who, 0);
      if (next[who] < streams[who].messages.size()) {
        const std::string& want = streams[who].messages[next[who]];
        EXPECT_EQ(std::string(m->data, total), want) << "round " << round << " client " << who;
      }
      next[who]++;
      engine4messageFree(fake::context(), m);
    }
    for (std::thread& t : writers) t.join();
    for (int i = 0; i < perRound; i++) {
      EXPECT_EQ(conns[i]->connected, 0) << "round " << round;
      if (streams[i].wellFormed) {
        EXPECT_EQ(next[i], streams[i].messages.size()) << "round " << round << " client " << i;
      }
      connection4netDisconnect(conns[i]);
      connection4netFree(conns[i]);
      fake::server()->clientCount--;
    }
    ASSERT_EQ(fake::liveMessages(), 0);
  }
  EXPECT_EQ(socket4netInitUndo(net), 0);
  EXPECT_EQ(socket4netFree(net), 0);
  EXPECT_EQ(fake::liveBlocks(), 0);
  EXPECT_TRUE(fake::misuse().empty());
  EXPECT_TRUE(fake::reports().empty());
}

}  // namespace
