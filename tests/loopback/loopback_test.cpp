// The loopback helpers that q4ping, q4echo's stop and the tests stand on:
// whole sends and receives across many system calls, the bounded waits that
// keep a test from hanging on a server gone wrong, and the byte pattern.
#include "loopback/loopback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(started.ok);
    listener = loopback::listenLocal(4);
    ASSERT_NE(listener, INVALID_SOCKET);
    port = loopback::portOf(listener);
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    for (SOCKET s : open) closesocket(s);
    closesocket(listener);
  }
  SOCKET keep(SOCKET s) {
    if (s != INVALID_SOCKET) open.push_back(s);
    return s;
  }
  // A connected pair: the client and the server's side of it.
  std::pair<SOCKET, SOCKET> pair() {
    SOCKET c = keep(loopback::connectTo(port));
    SOCKET s = keep(accept(listener, nullptr, nullptr));
    return {c, s};
  }

  loopback::Started started;
  SOCKET listener = INVALID_SOCKET;
  u_short port = 0;
  std::vector<SOCKET> open;
};

// More than the sockets' buffers hold, sent and read whole while the other
// side reads and writes in pieces.
TEST_F(Loopback, WholeSendAndReceiveOfMoreThanTheBuffersHold) {
  auto [c, s] = pair();
  ASSERT_NE(c, INVALID_SOCKET);
  ASSERT_NE(s, INVALID_SOCKET);
  std::vector<char> sent(4 * 1024 * 1024);
  loopback::fillPattern(sent.data(), sent.size(), 12345);
  std::thread echo([s = s, n = sent.size()] {
    std::vector<char> piece(1000);
    size_t moved = 0;
    while (moved < n) {
      int got = recv(s, piece.data(), static_cast<int>(piece.size()), 0);
      if (got <= 0 || !loopback::sendAll(s, piece.data(), static_cast<size_t>(got))) return;
      moved += static_cast<size_t>(got);
    }
  });
  std::vector<char> back(sent.size());
  size_t got = 0;
  std::thread reader(
      [&, c = c] { EXPECT_EQ(loopback::recvAll(c, back.data(), back.size(), &got), 1); });
  EXPECT_TRUE(loopback::sendAll(c, sent.data(), sent.size()));
  reader.join();
  echo.join();
  EXPECT_EQ(got, sent.size());
  EXPECT_TRUE(back == sent);
}

// The peer's end before the whole count: 0, with what did come counted.
TEST_F(Loopback, EndOfStreamBeforeTheWholeCountIsZeroWithTheCount) {
  auto [c, s] = pair();
  ASSERT_TRUE(loopback::sendAll(s, "abc", 3));
  shutdown(s, 1);  // no more sends from the server's side
  char buffer[10];
  size_t got = 99;
  EXPECT_EQ(loopback::recvAll(c, buffer, sizeof buffer, &got), 0);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(std::string(buffer, 3), "abc");
}

// A bounded read of more than comes gives up in about its time, with what
// came; one that gets everything in time is whole.
TEST_F(Loopback, BoundedReadGivesUpInItsTime) {
  auto [c, s] = pair();
  ASSERT_TRUE(loopback::sendAll(s, "ab", 2));
  char buffer[4];
  size_t got = 0;
  auto start = steady_clock::now();
  EXPECT_EQ(loopback::recvAllWithin(c, buffer, sizeof buffer, 200, &got), -1);
  EXPECT_GE(steady_clock::now() - start, milliseconds(150));
  EXPECT_EQ(got, 2u);
  ASSERT_TRUE(loopback::sendAll(s, "cdef", 4));
  EXPECT_EQ(loopback::recvAllWithin(c, buffer, sizeof buffer, 5000, &got), 1);
  EXPECT_EQ(std::string(buffer, 4), "cdef");
}

// A bounded connect to a port where nobody listens fails; to a listener it
// connects, left blocking.
TEST_F(Loopback, BoundedConnectFailsWhereNobodyListens) {
  SOCKET gone = loopback::listenLocal(1);
  ASSERT_NE(gone, INVALID_SOCKET);
  u_short closed = loopback::portOf(gone);
  closesocket(gone);
  EXPECT_EQ(keep(loopback::connectWithin(closed, 2000)), INVALID_SOCKET);
  loopback::Failure why;
  EXPECT_EQ(keep(loopback::connectAddress(loopback::address(closed), {}, &why)), INVALID_SOCKET);
  EXPECT_STREQ(why.call, "connect");
  EXPECT_EQ(why.error, WSAECONNREFUSED);

  SOCKET c = keep(loopback::connectWithin(port, 2000));
  ASSERT_NE(c, INVALID_SOCKET);
  SOCKET s = keep(accept(listener, nullptr, nullptr));
  ASSERT_TRUE(loopback::sendAll(s, "x", 1));
  char byte = 0;
  EXPECT_EQ(loopback::recvAll(c, &byte, 1), 1);  // blocking: waits for the byte
  EXPECT_EQ(byte, 'x');
}

// Addresses in network order, from the port in host order.
TEST_F(Loopback, AddressesAreInNetworkOrder) {
  sockaddr_in a = loopback::address(0x1234, "10.1.2.3");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&a.sin_port);
  const unsigned char* h = reinterpret_cast<const unsigned char*>(&a.sin_addr);
  EXPECT_EQ(a.sin_family, AF_INET);
  EXPECT_EQ(p[0], 0x12);
  EXPECT_EQ(p[1], 0x34);
  EXPECT_EQ(h[0], 10);
  EXPECT_EQ(h[3], 3);
  EXPECT_EQ(loopback::address(80).sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

// Each state gives bytes of its own, the same every time.
TEST(LoopbackPattern, EachStateHasItsOwnBytes) {
  std::string a(64, 0), b(64, 0), again(64, 0);
  loopback::fillPattern(a.data(), a.size(), 1);
  loopback::fillPattern(b.data(), b.size(), 2);
  loopback::fillPattern(again.data(), again.size(), 1);
  EXPECT_EQ(a, again);
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::string(64, a[0]));  // not one byte over and over
}

}  // namespace
