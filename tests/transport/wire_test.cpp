// The wire header (transport/wire.h) that the clients, the tools and the
// tests build and read messages with: its fields at their offsets in
// little-endian order, and its disconnect notice byte for byte what the
// transport sends.
#include "transport/wire.h"

#include <stdint.h>

#include <string>

#include "tests/engine/fake_engine.h"
#include <gtest/gtest.h>

#include "transport/transport.h"
#include "tests/transport/socket_helpers.h"
#include "tests/transport/transport_fixture.h"

namespace {

TEST(Wire, FieldsAreLittleEndianAtTheirOffsets) {
  std::string h(NET4HEADER_LEN, 'x');
  q4net::putHeader(h.data(), 0x0102, NET4HEADER_LEN, 0x0A0B);
  std::string want(NET4HEADER_LEN, 'x');
  want.replace(0, 2, "\x02\x01", 2);
  want.replace(12, 4, "\x2C\x00\x0B\x0A", 4);
  EXPECT_EQ(h, want);

  std::string n(NET4HEADER_LEN, 'x');
  q4net::putNotice(n.data(), 167934660u);
  want.assign(NET4HEADER_LEN, 'x');
  want.replace(0, 6, "\x08\x07\xC4\x7A\x02\x0A", 6);
  want.replace(10, 4, "\x01\x01\x2C\x00", 4);
  EXPECT_EQ(n, want);
  q4net::Notice read = q4net::readNotice(n.data());
  EXPECT_EQ(read.code, 1800);
  EXPECT_EQ(read.id, 167934660u);
  EXPECT_EQ(read.flag1, 1);
  EXPECT_EQ(read.flag2, 1);
  EXPECT_EQ(read.len1, 44);
}

class WireNotice : public loop::TransportLoop {
 protected:
  loop::Started started;  // the test's own clients need Windows Sockets too
};

// The notice the helper writes into a buffer that holds what the engine's
// buffers hold is the notice the transport sends, and the reader finds in it
// the id the connection had.
TEST_F(WireNotice, HelperWritesTheBytesTheTransportSends) {
  ASSERT_TRUE(started.ok);
  for (uint32_t id : {167934660u, 0u, 0xFFFFFFFFu, 0x80000001u}) {
    auto [s, c] = pair();
    c->id = id;
    EXPECT_EQ(connection4netDisconnect(c), 0);
    std::string sent = loop::readBytes(s, NET4HEADER_LEN);
    std::string want(NET4HEADER_LEN, '\xA5');  // the in-process engine's buffer fill
    q4net::putNotice(want.data(), id);
    EXPECT_EQ(sent, want) << id;
    ASSERT_EQ(sent.size(), static_cast<size_t>(NET4HEADER_LEN));
    q4net::Notice n = q4net::readNotice(sent.data());
    EXPECT_EQ(n.code, NET4DISCONNECT_CODE) << id;
    EXPECT_EQ(n.id, id);
    EXPECT_EQ(n.flag1, 1) << id;
    EXPECT_EQ(n.flag2, 1) << id;
    EXPECT_EQ(n.len1, NET4HEADER_LEN) << id;
  }
}

}  // namespace
