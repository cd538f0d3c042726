// Our Windows Sockets layer: the Windows semantics the transport relies on.
#include <winsock.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <q4/fault.h>

#include "tests/transport/socket_helpers.h"

namespace {

// Each TEST_F runs between a start and an end of Windows Sockets, held by the started member.
// TearDown runs before the members are destroyed, and also when an ASSERT has left the test early,
// so no fault armed by a test is still in force when Windows Sockets ends or the next test begins.
class Winsock : public ::testing::Test {
 protected:
  void TearDown() override { q4fault::disarm(); }
  loop::Started started;
};

// A connected pair: client and the server side accepted from it.
struct Pair {
  // Client and server are made on one thread: the connection completes in the listener's queue, so
  // connectTo can return before accept is called. The accepted socket does not need the listener
  // afterwards. Nothing is checked here; a failure leaves INVALID_SOCKET in the member.
  Pair() {
    SOCKET l = loop::listenLocal();
    client = loop::connectTo(loop::portOf(l));
    server = accept(l, nullptr, nullptr);
    closesocket(l);
  }
  // A test that gives up one end itself must set the member to INVALID_SOCKET, or this would close
  // the same number again, which may belong to another socket by then.
  ~Pair() {
    if (client != INVALID_SOCKET) closesocket(client);
    if (server != INVALID_SOCKET) closesocket(server);
  }
  SOCKET client;
  SOCKET server;
};

// A plain TEST, because the fixture's own start would upset the count.
TEST(WinsockStartup, VersionsAndStartCount) {
  WSADATA data;
  EXPECT_EQ(WSAStartup(MAKEWORD(1, 0), &data), WSAVERNOTSUPPORTED);
  EXPECT_EQ(WSAStartup(MAKEWORD(0, 9), &data), WSAVERNOTSUPPORTED);
  // Not started: other calls and WSACleanup fail with WSANOTINITIALISED.
  EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);

  ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(1, 1));
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  // A request for 2.2 succeeds but is answered with 1.1, so a caller must read wVersion to learn
  // what it got.
  EXPECT_EQ(data.wVersion, MAKEWORD(1, 1));
  // Two starts succeeded, so this leaves one, the next cleanup leaves none and a third fails. The
  // two refused versions above added nothing to the count.
  EXPECT_EQ(WSACleanup(), 0);
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);  // one start is still open
  EXPECT_NE(s, INVALID_SOCKET);
  closesocket(s);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
}

TEST(WinsockSets, WindowsSetSemantics) {
  fd_set set;
  FD_ZERO(&set);
  for (SOCKET s = 1; s <= 70; s++) FD_SET(s, &set);
  EXPECT_EQ(set.fd_count, 64u);  // the 65th and later are left out
  EXPECT_TRUE(FD_ISSET(64, &set));
  EXPECT_FALSE(FD_ISSET(65, &set));
  FD_SET(3, &set);
  EXPECT_EQ(set.fd_count, 64u);  // no duplicates
  FD_CLR(2, &set);
  EXPECT_EQ(set.fd_count, 63u);
  EXPECT_FALSE(FD_ISSET(2, &set));
  EXPECT_EQ(set.fd_array[0], 1u);
  EXPECT_EQ(set.fd_array[1], 3u);  // the rest moved up, order kept
  // Clearing a number that is not in the set changes nothing.
  FD_CLR(99, &set);
  EXPECT_EQ(set.fd_count, 63u);
}

TEST_F(Winsock, NoSocketIsZero) {
  // With descriptor 0 free, the next socket gets it; its handle is still not 0.
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  close(0);
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  // The system hands out the lowest free descriptor, here 0, and a handle is its descriptor plus
  // one.
  EXPECT_EQ(s, 1u);
  closesocket(s);
  // Descriptor 0 is put back for the tests that run later in this process; closesocket has just
  // freed the number.
  dup2(saved, 0);
  close(saved);
}

TEST_F(Winsock, SelectKeepsReadySocketsOnly) {
  Pair a, b;
  ASSERT_NE(a.server, INVALID_SOCKET);
  ASSERT_TRUE(loop::sendAll(b.client, "x"));
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(a.server, &rd);
  FD_SET(b.server, &rd);
  timeval t = {2, 0};
  // The time-out also covers the byte's way through the loopback, so no separate wait for its
  // arrival is needed.
  EXPECT_EQ(select(0, &rd, nullptr, nullptr, &t), 1);
  EXPECT_EQ(rd.fd_count, 1u);
  EXPECT_TRUE(FD_ISSET(b.server, &rd));

  // Nothing ready: 0 after the time-out, sets emptied.
  FD_ZERO(&rd);
  FD_SET(a.server, &rd);
  timeval none = {0, 20000};
  EXPECT_EQ(select(0, &rd, nullptr, nullptr, &none), 0);
  EXPECT_EQ(rd.fd_count, 0u);

  // No socket at all, or one that is not open.
  FD_ZERO(&rd);
  // Empty sets are an error here, where the POSIX select would just sleep for the time-out.
  EXPECT_EQ(select(0, &rd, nullptr, nullptr, &none), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  FD_SET(static_cast<SOCKET>(60000), &rd);
  EXPECT_EQ(select(0, &rd, nullptr, nullptr, &none), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(Winsock, SelectWorksAboveDescriptor1024) {
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit raised = limit;
  // Only the soft limit is raised, to 2048 or to the hard limit if that is lower: 1024 with a hard
  // limit of 4096 becomes 2048. Below 1200 there would be too little room above the filler for the
  // pair and its listener.
  if (raised.rlim_cur < 2048) raised.rlim_cur = raised.rlim_max < 2048 ? raised.rlim_max : 2048;
  if (raised.rlim_cur < 1200) GTEST_SKIP() << "descriptor limit too low";
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  std::vector<int> filler;
  for (;;) {
    // dup returns the lowest free number, so the copies fill every gap up to 1100 and the pair's
    // sockets must land above it, past the 1024 descriptors that the system's own fd_set can hold.
    int fd = dup(2);
    if (fd < 0) break;
    filler.push_back(fd);
    if (fd >= 1100) break;
  }
  {
    Pair p;
    ASSERT_NE(p.server, INVALID_SOCKET);
    EXPECT_GT(p.server, 1024u);
    ASSERT_TRUE(loop::sendAll(p.client, "hello"));
    EXPECT_TRUE(loop::readable(p.server, 2000));
  }
  for (int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(Winsock, UrgentDataLandsInTheErrorSet) {
  Pair p;
  ASSERT_EQ(send(p.client, "!", 1, MSG_OOB), 1);
  fd_set ex;
  FD_ZERO(&ex);
  FD_SET(p.server, &ex);
  timeval t = {2, 0};
  EXPECT_EQ(select(0, nullptr, nullptr, &ex, &t), 1);
}

TEST_F(Winsock, ModesPeekAndWaitingCount) {
  Pair p;
  u_long on = 1;
  ASSERT_EQ(ioctlsocket(p.server, FIONBIO, &on), 0);
  char buf[16];
  EXPECT_EQ(recv(p.server, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

  ASSERT_TRUE(loop::sendAll(p.client, "abcdef"));
  ASSERT_TRUE(loop::readable(p.server, 2000));
  u_long waiting = 0;
  ASSERT_EQ(ioctlsocket(p.server, FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 6u);
  EXPECT_EQ(recv(p.server, buf, 4, MSG_PEEK), 4);
  EXPECT_EQ(recv(p.server, buf, sizeof buf, 0), 6);  // the peek took nothing
  EXPECT_EQ(std::string(buf, 6), "abcdef");

  // Back to blocking: recv waits for the data that comes later.
  u_long off = 0;
  ASSERT_EQ(ioctlsocket(p.server, FIONBIO, &off), 0);
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    loop::sendAll(p.client, "z");
  });
  // The byte is sent about 50 ms later; a socket still non-blocking would return SOCKET_ERROR at
  // once.
  EXPECT_EQ(recv(p.server, buf, sizeof buf, 0), 1);
  later.join();
}

TEST_F(Winsock, BlockingSendSendsTheWholeLength) {
  Pair p;
  int size = 64 * 1024;
  setsockopt(p.server, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
  // 8 MiB is far more than the 64 KiB asked for as send buffer, so the send can finish only while
  // the reader thread takes bytes out. Without that thread it would block for good.
  const int total = 8 << 20;
  std::string data(total, 'q');
  std::thread reader([&] {
    std::string got = loop::readBytes(p.client, total);
    EXPECT_EQ(got.size(), static_cast<size_t>(total));
  });
  EXPECT_EQ(send(p.server, data.data(), total, 0), total);
  reader.join();

  // Non-blocking, the same send takes what fits.
  u_long on = 1;
  ioctlsocket(p.server, FIONBIO, &on);
  // Nobody reads any more, so the buffers fill up and the count stays short of the total.
  int n = send(p.server, data.data(), total, 0);
  EXPECT_GT(n, 0);
  EXPECT_LT(n, total);
}

TEST_F(Winsock, SystemErrorsComeBackAsWindowsCodes) {
  // Refused: a port that was just free.
  SOCKET l = loop::listenLocal();
  u_short port = loop::portOf(l);
  closesocket(l);
  EXPECT_EQ(loop::connectTo(port), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);

  // Reset by the peer.
  Pair p;
  loop::reset(p.client);
  p.client = INVALID_SOCKET;
  // The reset makes the socket readable; once it has arrived, recv reports it at once.
  ASSERT_TRUE(loop::readable(p.server, 2000));
  char buf[4];
  EXPECT_EQ(recv(p.server, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);

  EXPECT_EQ(closesocket(static_cast<SOCKET>(50000)), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(Winsock, LingerIsTwoShortsAndResetsOnClose) {
  Pair p;
  // Lingering on with a time of zero makes the close drop the connection with a reset instead of
  // an orderly end.
  linger l = {1, 0};
  ASSERT_EQ(
      setsockopt(p.server, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l), 0);
  // Starts with values other than the expected 1 and 0, so a getsockopt that wrote nothing would
  // be noticed.
  linger back = {0, 9};
  int len = sizeof back;
  ASSERT_EQ(getsockopt(p.server, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&back), &len), 0);
  EXPECT_EQ(back.l_onoff, 1);
  EXPECT_EQ(back.l_linger, 0);
  closesocket(p.server);
  p.server = INVALID_SOCKET;
  ASSERT_TRUE(loop::readable(p.client, 2000));
  char buf[4];
  EXPECT_EQ(recv(p.client, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

TEST_F(Winsock, ArmedFaultsFailTheNthCall) {
  Pair p;
  // The fault hits the second select only: the first and the third succeed.
  q4fault::arm("winsock.select", 2, WSAENETDOWN);
  fd_set wr;
  timeval t = {1, 0};
  FD_ZERO(&wr);
  FD_SET(p.client, &wr);
  EXPECT_EQ(select(0, nullptr, &wr, nullptr, &t), 1);
  FD_SET(p.client, &wr);
  EXPECT_EQ(select(0, nullptr, &wr, nullptr, &t), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENETDOWN);
  FD_SET(p.client, &wr);
  EXPECT_EQ(select(0, nullptr, &wr, nullptr, &t), 1);

  q4fault::armShort("winsock.send", 1, 3);
  EXPECT_EQ(send(p.client, "abcdef", 6, 0), 3);
  q4fault::arm("winsock.WSAStartup", 1, WSASYSNOTREADY);
  WSADATA data;
  EXPECT_EQ(WSAStartup(0x0101, &data), WSASYSNOTREADY);
}

// Descriptors open in this process.
int openDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 4096; fd++) n += fcntl(fd, F_GETFD) != -1;
  return n;
}

// Each armed call fails its caller as the system's failure would: the
// loopback clients give up, say which call failed with which error and
// close what they made; a failed shutdown changes nothing on the stream.
TEST_F(Winsock, ArmedCallsFailTheirCallers) {
  SOCKET l = loop::listenLocal();
  ASSERT_NE(l, INVALID_SOCKET);
  u_short port = loop::portOf(l);
  struct Case {
    const char* point;
    int error;
    std::function<bool()> failsRight;  // the caller's answer to the armed call
  } cases[] = {
      {"winsock.connect", WSAECONNREFUSED,
       [&] {
         loopback::Failure why;
         SOCKET s = loopback::connectAddress(loop::address(port), {}, &why);
         // why.call is tested before the string is made from it, since a std::string must not be
         // built from null.
         return s == INVALID_SOCKET && why.call && std::string(why.call) == "connect" &&
                why.error == WSAECONNREFUSED;
       }},
      {"winsock.getsockopt", WSAENETDOWN,
       [&] { return loop::connectWithin(port, 2000) == INVALID_SOCKET; }},
      {"winsock.getsockname", WSAEINVAL, [&] { return loop::portOf(l) == 0; }},
      {"winsock.shutdown", WSAENETDOWN,
       [&] {
         Pair p;
         bool failed =
             shutdown(p.client, SD_SEND) == SOCKET_ERROR && WSAGetLastError() == WSAENETDOWN;
         // The stream goes on: the peer sees no end, and the next shutdown ends it.
         bool open = !loop::readable(p.server, 100);
         char byte;
         // The order matters: the fault is used up by the first shutdown, so this one goes
         // through, and recv giving 0 is the end of the stream.
         bool ended = shutdown(p.client, SD_SEND) == 0 && loop::readable(p.server, 2000) &&
                      recv(p.server, &byte, 1, 0) == 0;
         return failed && open && ended;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    int before = openDescriptors();
    q4fault::arm(c.point, 1, c.error);
    EXPECT_TRUE(c.failsRight());
    // Without this, a case could pass because its call failed for some other reason than the armed
    // one.
    EXPECT_TRUE(q4fault::fired()) << "the call was not made";
    q4fault::disarm();
    // Accepted connections that the clients left behind are the listener's.
    for (;;) {
      // 100 ms without a new connection counts as an empty queue.
      if (!loop::readable(l, 100)) break;
      SOCKET a = accept(l, nullptr, nullptr);
      if (a == INVALID_SOCKET) break;
      closesocket(a);
    }
    EXPECT_EQ(openDescriptors(), before) << "left open";
  }
  closesocket(l);
}

TEST(WinsockText, AddressesAndByteOrder) {
  in_addr a;
  a.s_addr = inet_addr("10.1.2.3");
  EXPECT_STREQ(inet_ntoa(a), "10.1.2.3");
  // s_addr is in network byte order, so the first byte in memory is the first number of the
  // address.
  EXPECT_EQ(a.S_un.S_un_b.s_b1, 10);
  EXPECT_EQ(a.S_un.S_un_b.s_b4, 3);
  // All four parts are required; the system's inet_addr would read this as 1.2.0.3.
  EXPECT_EQ(inet_addr("1.2.3"), INADDR_NONE);
  EXPECT_EQ(inet_addr("256.1.1.1"), INADDR_NONE);
  EXPECT_EQ(inet_addr("x"), INADDR_NONE);
  // Holds on a little-endian machine, where the two bytes change places.
  EXPECT_EQ(htons(0x1234), 0x3412);
  EXPECT_EQ(ntohl(htonl(0x01020304u)), 0x01020304u);
  // Two shorts, where the Linux struct has two ints and takes 8 bytes.
  EXPECT_EQ(sizeof(linger), 4u);
  EXPECT_EQ(sizeof(sockaddr_in), 16u);
}

}  // namespace
