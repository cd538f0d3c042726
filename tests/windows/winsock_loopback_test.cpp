// The transport on the system's own Windows Sockets (wsock32), with the
// in-process engine: real clients on 127.0.0.1 through accept, ids, native
// and Java traffic, replies, disconnect notices, dropped clients and the
// folding of a real socket error. The fault paths are proven in the POSIX
// build; this proves the real calls behave as the transport expects.
#include "transport/transport.h"

#include <chrono>
#include <thread>
#include <vector>

#include "tests/engine/fake_engine.h"
#include <gtest/gtest.h>

#include "transport/internal.h"
#include "tests/transport/socket_helpers.h"
#include "tests/transport/transport_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

using loop::nativeMessage;

class WinsockLoopback : public loop::TransportLoop {
 protected:
  void SetUp() override {
    ASSERT_TRUE(started.ok);
    listenOn(" 0");
  }

  // Receives until a message arrives or the time is up.
  EngineMessage* receive(int ms = 5000) {
    const auto end = steady_clock::now() + milliseconds(ms);
    while (steady_clock::now() < end) {
      if (EngineMessage* m = socket4netReceive(net)) return m;
    }
    return nullptr;
  }

  loop::Started started;  // the test's own clients need Windows Sockets too
};

TEST_F(WinsockLoopback, AcceptGivesIdAndPeerAddress) {
  auto [s, c] = pair();
  EXPECT_EQ(c->connected, 1);
  EXPECT_EQ(net->connections.last, &c->link);
  // The id adds the peer's port and address fields as stored, read
  // little-endian: 127.0.0.1 is 0x0100007F, a port p stored big-endian
  // reads as its bytes swapped.
  const u_short clientPort = loop::portOf(s);
  const uint32_t swapped = static_cast<uint32_t>(((clientPort & 0xff) << 8) | (clientPort >> 8));
  EXPECT_EQ(connection4netId(c), 0x0100007Fu + swapped);
  EXPECT_STREQ(connection4netUserId(c), "127.0.0.1");
  EXPECT_TRUE(fake::reports().empty());
}

TEST_F(WinsockLoopback, WholeNativeMessagesThroughSmallBuffers) {
  auto [s, c] = pair();
  // The largest message, then a header-only one, sent back to back: each
  // comes whole and alone, read part by part as the bytes arrive.
  const std::string big = nativeMessage(8000, 150, 'x');
  const std::string small = nativeMessage(44, 0, 'y', 9);
  std::thread writer([&] { EXPECT_TRUE(loop::sendAll(s, big + small)); });
  EngineMessage* m = receive();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(std::string(m->data, big.size()), big);
  EXPECT_EQ(c->protocol, protocolNative);
  ASSERT_EQ(connection4netSend(c, m), 0);  // the echo
  engine4messageFree(fake::context(), m);
  EXPECT_EQ(loop::readBytes(s, big.size()), big);
  writer.join();

  m = receive();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(std::string(m->data, small.size()), small);
  engine4messageFree(fake::context(), m);
  EXPECT_TRUE(fake::reports().empty());
}

TEST_F(WinsockLoopback, JavaClientGoesToTheHandlerAndGetsItsNotice) {
  auto [s, c] = pair();
  std::vector<uint16_t> firstWordFlags;
  fake::setJavaHandler([&](EngineContext*, SOCKET socket, uint32_t id, uint16_t firstWordRead) {
    EXPECT_EQ(id, connection4netId(c));
    firstWordFlags.push_back(firstWordRead);
    char bytes[16];
    const int got = recv(socket, bytes, sizeof bytes, 0);
    if (got > 0) send(socket, bytes, got, 0);
    return 0;
  });
  ASSERT_TRUE(loop::sendAll(s, std::string("\x54\xC4hello", 7)));
  const auto end = steady_clock::now() + milliseconds(5000);
  while (firstWordFlags.empty() && steady_clock::now() < end) {
    EXPECT_EQ(socket4netReceive(net), nullptr);
  }
  ASSERT_FALSE(firstWordFlags.empty());
  EXPECT_EQ(firstWordFlags[0], 1);
  EXPECT_EQ(c->protocol, protocolJava);
  EXPECT_EQ(loop::readBytes(s, 5), "hello");

  EXPECT_EQ(connection4netDisconnect(c), 0);
  EXPECT_EQ(loop::readBytes(s, 2), std::string("\x55\x28", 2));
  EXPECT_EQ(net->connections.last, nullptr);
}

TEST_F(WinsockLoopback, NativeNoticeThenTheEnd) {
  auto [s, c] = pair();
  EXPECT_EQ(connection4netDisconnect(c), 0);
  const std::string bytes = loop::readBytes(s, NET4HEADER_LEN);
  ASSERT_EQ(bytes.size(), static_cast<size_t>(NET4HEADER_LEN));
  const q4net::Notice notice = q4net::readNotice(bytes.data());
  EXPECT_EQ(notice.code, 1800);
  EXPECT_EQ(notice.len1, NET4HEADER_LEN);
  EXPECT_EQ(notice.flag1, 1);
  EXPECT_EQ(notice.flag2, 1);
  // Closing (with a zero linger) ends the stream: Windows resets it, Wine
  // ends it in order; either way nothing follows the notice.
  EXPECT_EQ(connection4netFree(c), 0);
  std::erase(connections, c);
  ASSERT_TRUE(loop::readable(s, 3000));
  char byte;
  const int got = recv(s, &byte, 1, 0);
  EXPECT_TRUE(got == 0 || (got == SOCKET_ERROR && WSAGetLastError() == WSAECONNRESET))
      << "recv gave " << got << ", error " << WSAGetLastError();
}

TEST_F(WinsockLoopback, GoneClientIsDroppedWithoutReport) {
  auto [s, c] = pair();
  closesocket(s);
  std::erase(clients, s);
  const auto end = steady_clock::now() + milliseconds(5000);
  while (c->connected == 1 && steady_clock::now() < end) {
    EXPECT_EQ(socket4netReceive(net), nullptr);
  }
  EXPECT_EQ(c->connected, 0);
  EXPECT_EQ(connection4netDisconnected(c), 1);
  EXPECT_TRUE(fake::reports().empty());
}

TEST_F(WinsockLoopback, RealSocketErrorIsFolded) {
  // A second close of the listening socket fails in the system with
  // WSAENOTSOCK (10038), reported as -1320 with detail 10038 + 70244.
  ASSERT_EQ(socket4netInitUndo(net), 0);
  EXPECT_NE(socket4netInitUndo(net), 0);
  ASSERT_EQ(fake::reports().size(), 1u);
  EXPECT_EQ(fake::reports()[0].code, -1320);
  EXPECT_EQ(fake::reports()[0].detail, 80282);
  // Leave a socket for TearDown's InitUndo to close.
  net->listenSocket = socket(AF_INET, SOCK_STREAM, 0);
  fake::clearReports();
}

}  // namespace
