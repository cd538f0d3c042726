// The transport's objects with the in-process engine (transport/net.cpp):
// allocation and release, the listening socket, error numbers.
#include "transport/transport.h"

#include "tests/engine/fake_engine.h"
#include <gtest/gtest.h>
#include <q4/fault.h>

#include "transport/internal.h"
#include "tests/transport/socket_helpers.h"
#include "tests/transport/transport_fixture.h"

namespace {

using loop::nativeMessage;
using loop::Transport;

// --- objects, start-up, error numbers -------------------------------------

TEST(TransportObjects, VersionCheck) {
  // The report counts and live block counts asserted in this test are absolute, so they hold only
  // when the engine starts from a reset.
  fake::reset();
  Socket4net* net = socket4netAlloc(fake::server());
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->context, fake::context());
  EXPECT_EQ(net->owner, fake::server());

  Connection4net* c = connection4netAlloc(net, 6200);
  ASSERT_NE(c, nullptr);
  const char* raw = reinterpret_cast<const char*>(c);
  // Compares the whole object byte for byte, padding included, so a field added later must also
  // come out of the allocation as zero.
  EXPECT_EQ(std::string(raw, sizeof *c), std::string(sizeof *c, '\0'));
  EXPECT_EQ(connection4netFree(c), 0);

  // The version must match exactly: one above, one below and a negative one are all refused. The
  // reported text is the number right-aligned in ten characters, so 6201 has six blanks before it
  // and -1 has eight.
  struct Case {
    int32_t version;
    const char* asked;
  } cases[] = {{6201, "      6201"}, {6100, "      6100"}, {-1, "        -1"}};
  for (const Case& k : cases) {
    fake::clearReports();
    EXPECT_EQ(connection4netAlloc(net, k.version), nullptr);
    auto r = fake::reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code, -1095);
    EXPECT_EQ(r[0].detail, 90110);
    EXPECT_TRUE(r[0].described);
    ASSERT_EQ(r[0].texts.size(), 2u);
    EXPECT_EQ(r[0].texts[0], k.asked);
    EXPECT_EQ(r[0].texts[1], "      6200");
  }
  fake::clearReports();
  // The version is right this time, so the null result comes from the refused block alone and is
  // reported under another code than a version mismatch.
  fake::refuseAlloc(1);
  EXPECT_EQ(connection4netAlloc(net, 6200), nullptr);
  ASSERT_EQ(fake::reports().size(), 1u);
  EXPECT_EQ(fake::reports()[0].code, -920);
  EXPECT_EQ(fake::reports()[0].detail, 90006);

  // Freeing null succeeds silently: the count checked below is still the one report left by the
  // refused allocation.
  EXPECT_EQ(connection4netFree(nullptr), 0);
  EXPECT_EQ(socket4netFree(nullptr), 0);
  EXPECT_EQ(fake::reports().size(), 1u);
  EXPECT_EQ(socket4netFree(net), 0);
  EXPECT_EQ(fake::liveBlocks(), 0);
}

TEST(TransportObjects, AllocFailures) {
  fake::reset();
  fake::refuseAlloc(1);
  EXPECT_EQ(socket4netAlloc(fake::server()), nullptr);
  ASSERT_EQ(fake::reports().size(), 1u);
  EXPECT_EQ(fake::reports()[0].code, -935);
  EXPECT_EQ(fake::reports()[0].detail, 90006);
  EXPECT_EQ(WSACleanup(), 0);  // Windows Sockets stayed started

  fake::reset();
  // WSASYSNOTREADY is 10091, which folds to detail 80316, the same pair as in the table of
  // ErrorFolding. No block may stay behind when start-up fails.
  q4fault::arm("winsock.WSAStartup", 1, WSASYSNOTREADY);
  EXPECT_EQ(socket4netAlloc(fake::server()), nullptr);
  q4fault::disarm();
  ASSERT_EQ(fake::reports().size(), 1u);
  EXPECT_EQ(fake::reports()[0].code, -1320);
  EXPECT_EQ(fake::reports()[0].detail, 80316);
  EXPECT_EQ(fake::liveBlocks(), 0);
}

// Details keep counting across gaps in the error numbers: 10024 gives 80278 and 10035 gives 80279.
// From 10035 to 10071 both sides rise by 36, ending at 80315, and 10091 then continues with 80316.
TEST(TransportObjects, ErrorFolding) {
  struct Case {
    int error;
    int32_t detail;
  } cases[] = {
      {10004, 80273}, {10009, 80274}, {10013, 80275}, {10014, 80276}, {10022, 80277},
      {10024, 80278}, {10035, 80279}, {10054, 80298}, {10061, 80305}, {10071, 80315},
      {10091, 80316}, {10093, 80318}, {11001, 80319}, {11004, 80322},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(q4net::foldError(k.error), k.detail) << k.error;
  }
  // And through a real report: the failing call's error becomes the detail.
  for (const Case& k : cases) {
    // Resetting for each row keeps the count at one report, so the detail read below belongs to
    // this row's error.
    fake::reset();
    Socket4net* net = socket4netAlloc(fake::server());
    ASSERT_NE(net, nullptr);
    q4fault::arm("winsock.bind", 1, k.error);
    EXPECT_EQ(socket4netInitServer(net, nullptr, "0"), -1320);
    q4fault::disarm();
    ASSERT_EQ(fake::reports().size(), 1u);
    EXPECT_EQ(fake::reports()[0].detail, k.detail) << k.error;
    EXPECT_NE(net->listenSocket, INVALID_SOCKET);  // the socket stays for InitUndo
    EXPECT_EQ(socket4netInitUndo(net), 0);
    EXPECT_EQ(socket4netFree(net), 0);
  }
}

TEST(TransportObjects, PortTexts) {
  struct Case {
    const char* text;
    // The number is cut to 16 bits, so 70000 becomes 70000 - 65536 = 4464. Leading blanks are
    // skipped, and a text without digits counts as 0.
    u_short port;  // 0: the system chooses
  } cases[] = {{"  8090", 8090}, {"70000", 4464}, {"none", 0}, {"", 0}};
  for (const Case& k : cases) {
    fake::reset();
    Socket4net* net = socket4netAlloc(fake::server());
    ASSERT_NE(net, nullptr);
    int32_t status = socket4netInitServer(net, nullptr, k.text);
    auto r = fake::reports();
    // Ports 8090 and 4464 may be taken by another program on the machine. Only that error excuses
    // a row; every other failure still reaches the status check below.
    bool busy = status != 0 && !r.empty() && r[0].detail == q4net::foldError(WSAEADDRINUSE);
    if (!busy) {
      EXPECT_EQ(status, 0) << k.text;
      u_short got = loop::portOf(net->listenSocket);
      if (k.port) {
        EXPECT_EQ(got, k.port) << k.text;
      } else {
        EXPECT_NE(got, 0) << k.text;
      }
    }
    socket4netInitUndo(net);
    socket4netFree(net);
  }
}

// A port that one transport listens on is refused to a second transport as
// "in use", and to any other socket, whatever options it sets: on Windows a
// listener with SO_REUSEADDR lets such a socket bind the port and take its
// clients (and under Wine a second transport's bind then failed as "access
// denied"). The first transport still gets its clients.
TEST(TransportObjects, APortInUseStaysWithItsFirstListener) {
  fake::reset();
  Socket4net* first = socket4netAlloc(fake::server());
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(socket4netInitServer(first, nullptr, "0"), 0);
  u_short port = loop::portOf(first->listenSocket);
  ASSERT_NE(port, 0);
  std::string portText = std::to_string(port);

  Socket4net* second = socket4netAlloc(fake::server());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(socket4netInitServer(second, nullptr, portText.c_str()), -1320);
  ASSERT_EQ(fake::reports().size(), 1u);
  EXPECT_EQ(fake::reports()[0].detail, q4net::foldError(WSAEADDRINUSE))
      << "folded " << fake::reports()[0].detail << ", not the detail of WSAEADDRINUSE";
  socket4netInitUndo(second);
  EXPECT_EQ(socket4netFree(second), 0);

  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "with SO_REUSEADDR" : "without options");
    SOCKET other = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(other, INVALID_SOCKET);
    int32_t on = 1;
    if (reuse) {
      ASSERT_EQ(setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on),
                           sizeof on),
                0);
    }
    for (const char* host : {"0.0.0.0", "127.0.0.1"}) {
      sockaddr_in at = loop::address(port, host);
      EXPECT_EQ(bind(other, reinterpret_cast<const sockaddr*>(&at), sizeof at), SOCKET_ERROR)
          << host;
    }
    closesocket(other);
  }

  fake::server()->clientCount = 0;
  Connection4net* c = connection4netAlloc(first, NET4VERSION);
  ASSERT_NE(c, nullptr);
  connection4netInit(c, first);
  socket4netConnectClient(first, nullptr, c);
  SOCKET s = loop::connectTo(port);
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(socket4netConnected(first), 1);
  connection4netDisconnect(c);
  EXPECT_EQ(connection4netFree(c), 0);
  closesocket(s);
  socket4netInitUndo(first);
  EXPECT_EQ(socket4netFree(first), 0);
  EXPECT_EQ(fake::liveBlocks(), 0);
}

TEST(TransportObjects, CleanupFailureKeepsTheObject) {
  fake::reset();
  Socket4net* net = socket4netAlloc(fake::server());
  ASSERT_NE(net, nullptr);
  // The fault hits only the first WSACleanup, so the second free succeeds without a disarm. The
  // object has to outlive the failed call, or that retry would use freed memory.
  q4fault::arm("winsock.WSACleanup", 1, WSAEINPROGRESS);
  EXPECT_EQ(socket4netFree(net), -1320);
  ASSERT_EQ(fake::reports().size(), 1u);
  EXPECT_EQ(fake::reports()[0].detail, q4net::foldError(WSAEINPROGRESS));
  EXPECT_EQ(fake::liveBlocks(), 1);
  EXPECT_EQ(socket4netFree(net), 0);
  EXPECT_EQ(fake::liveBlocks(), 0);
}

// The engine frees a connection after its disconnect, whatever that returned:
// one left in the list (no buffer for the notice) or still pending must not
// stay reachable from the transport once its memory is gone.
TEST_F(Transport, FreeingAConnectionLeftListedUnlinksIt) {
  auto [s, c] = pair();
  auto [s2, c2] = pair();
  // Without a buffer for the notice the disconnect still returns 0 but leaves the connection in
  // the list, which is the state this test needs.
  fake::refuseMessageAlloc(1);
  EXPECT_EQ(connection4netDisconnect(c), 0);
  ASSERT_TRUE(listedIn(c));
  // The test frees this connection itself, so the fixture's vector must give up its pointer first.
  connections.erase(std::find(connections.begin(), connections.end(), c));
  EXPECT_EQ(connection4netFree(c), 0);
  fake::server()->clientCount--;
  // The list is circular and is held by its last link, so a sole survivor is last and points to
  // itself. A next still leading to the freed connection would fail here.
  EXPECT_EQ(net->connections.last, &c2->link);
  EXPECT_EQ(c2->link.next, &c2->link);

  // The survivor is served as usual: the walk meets no freed object.
  loop::sendAll(s2, nativeMessage(44, 6));
  EngineMessage* m = socket4netReceive(net);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(net->lastServed, 1);
  engine4messageFree(fake::context(), m);

  // A prepared connection is held in net->pending rather than in the list, so the free has to
  // clear that pointer separately.
  Connection4net* waiting = prepared();
  connections.pop_back();
  EXPECT_EQ(connection4netFree(waiting), 0);
  EXPECT_EQ(net->pending, nullptr);
}

// --- error rows through the layer's fault points --------------------------

TEST(TransportObjects, InitServerFailsAtEachStep) {
  struct Case {
    const char* call;
    int nth;  // which call of that name fails
    bool socketMade;
  } cases[] = {
      {"winsock.socket", 1, false},
      {"winsock.setsockopt", 1, true},   // the port kept to this socket
      {"winsock.ioctlsocket", 1, true},  // non-blocking, for the accepted sockets
      {"winsock.setsockopt", 2, true},   // their send buffer,
      {"winsock.setsockopt", 3, true},   // receive buffer
      {"winsock.setsockopt", 4, true},   // and TCP_NODELAY
      {"winsock.bind", 1, true},
      {"winsock.listen", 1, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.call);
    fake::reset();
    Socket4net* net = socket4netAlloc(fake::server());
    ASSERT_NE(net, nullptr);
    q4fault::arm(k.call, k.nth, WSAENETDOWN);
    EXPECT_EQ(socket4netInitServer(net, nullptr, "0"), -1320);
    q4fault::disarm();
    auto r = fake::reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code, -1320);
    EXPECT_EQ(r[0].detail, q4net::foldError(WSAENETDOWN));
    if (k.socketMade) {
      EXPECT_NE(net->listenSocket, INVALID_SOCKET);  // stays for InitUndo
      EXPECT_EQ(socket4netInitUndo(net), 0);
    } else {
      EXPECT_EQ(net->listenSocket, INVALID_SOCKET);
    }
    EXPECT_EQ(socket4netFree(net), 0);
    EXPECT_EQ(fake::liveBlocks(), 0);
  }
}

TEST(TransportObjects, InitUndoReportsAFailedClose) {
  fake::reset();
  Socket4net* net = socket4netAlloc(fake::server());
  ASSERT_NE(net, nullptr);
  ASSERT_EQ(socket4netInitServer(net, nullptr, "0"), 0);
  SOCKET listening = net->listenSocket;
  // The first close is that of the listening socket. Its handle must survive the failure so that a
  // second InitUndo can close it.
  q4fault::arm("winsock.closesocket", 1, WSAEINPROGRESS);
  EXPECT_EQ(socket4netInitUndo(net), -1320);
  q4fault::disarm();
  ASSERT_EQ(fake::reports().size(), 1u);
  EXPECT_EQ(fake::reports()[0].detail, q4net::foldError(WSAEINPROGRESS));
  EXPECT_EQ(net->listenSocket, listening);  // not cleared
  EXPECT_EQ(net->spare, 0u);                // the spare went all the same
  EXPECT_EQ(socket4netInitUndo(net), 0);    // the socket was still open
  EXPECT_EQ(socket4netFree(net), 0);
}

TEST_F(Transport, LingerFailureKeepsTheSocketAndFreeStillFrees) {
  auto [s, c] = pair();
  SOCKET kept = c->socket;
  q4fault::arm("winsock.setsockopt", 1, WSAENETDOWN);
  EXPECT_EQ(connection4netInitUndo(c), -1320);
  q4fault::disarm();
  ASSERT_EQ(fake::reports().size(), 1u);
  EXPECT_EQ(fake::reports()[0].detail, q4net::foldError(WSAENETDOWN));
  EXPECT_EQ(c->socket, kept);  // still open
  // A close or reset would make the client's socket readable, so silence shows that the connection
  // is still up.
  EXPECT_FALSE(loop::readable(s, 50));

  // Free returns InitUndo's status, and still releases the object and, so
  // that no descriptor is lost, the socket.
  fake::clearReports();
  connection4netDisconnect(c);
  // The notice has to be read off first; otherwise its bytes, not the end of the stream, would
  // make the socket readable below.
  EXPECT_EQ(loop::readBytes(s, 44).size(), 44u);  // the notice
  int blocks = fake::liveBlocks();
  q4fault::arm("winsock.setsockopt", 1, WSAENETDOWN);
  EXPECT_EQ(connection4netFree(c), -1320);
  q4fault::disarm();
  // The free released the object despite its error status, so the pointer is dropped here and only
  // its value is compared.
  std::erase(connections, c);
  EXPECT_EQ(fake::liveBlocks(), blocks - 1);
  EXPECT_EQ(fake::reports().size(), 1u);
  ASSERT_TRUE(loop::readable(s, 2000));  // the client sees the end
  char byte;
  // Either ending passes: 0 for an orderly close, SOCKET_ERROR for a reset.
  EXPECT_LE(recv(s, &byte, 1, 0), 0);
}
}  // namespace
