// Hostile clients and signals against the real q4echo process that need
// POSIX: a descriptor limit on the server, and signals sent to it.
#include <winsock.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/dbf/fixture.h"
#include "tests/transport/echo_process.h"
#include "tests/transport/hostile.h"
#include "tests/transport/socket_helpers.h"
#include "transport/wire.h"

namespace {

using namespace hostile;

loop::Started sockets;

// Fault: once accept failed for want of descriptors the listening socket
// stayed readable, every receive returned null and every accept failed and
// was reported: a core spinning, gigabytes of reports, no client served, and
// no recovery.
TEST(Hostile, DescriptorExhaustionIsSurvived) {
  EchoProcess server(Q4ECHO_PATH, 40);
  ASSERT_NE(server.port(), 0);
  Watcher watcher(server.port());
  ASSERT_TRUE(watcher.started());
  int fds0 = server.descriptors();

  // Hold more connections than the server has descriptors for, and keep
  // connecting and closing besides.
  std::vector<SOCKET> held;
  for (int i = 0; i < 45; i++) {
    SOCKET s = loop::connectWithin(server.port(), 500);
    if (s != INVALID_SOCKET) held.push_back(s);
  }
  double cpu0 = server.cpuSeconds();
  auto start = steady_clock::now();
  int cycles = 0;
  while (steady_clock::now() - start < milliseconds(4000)) {
    SOCKET s = loop::connectWithin(server.port(), 100);
    if (s != INVALID_SOCKET) closesocket(s);
    cycles++;
    std::this_thread::sleep_for(milliseconds(1));
  }
  double busy = server.cpuSeconds() - cpu0;
  double seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
  EXPECT_GT(cycles, 100);
  EXPECT_LT(busy / seconds, 0.5) << "server CPU share while exhausted";
  // Reports: at most about one a second of each kind.
  EXPECT_LE(server.reportLines(), 2 * static_cast<int>(seconds) + 6) << server.tail();

  // Idle while still exhausted: no spinning.
  cpu0 = server.cpuSeconds();
  std::this_thread::sleep_for(milliseconds(2000));
  EXPECT_LT(server.cpuSeconds() - cpu0, 0.2) << "spinning while exhausted";

  // Descriptors come back: a new client is served again.
  for (SOCKET s : held) closesocket(s);
  held.clear();
  EXPECT_TRUE(descriptorsBecome(server, fds0)) << server.descriptors();
  SOCKET fresh = loop::connectWithin(server.port(), 3000);
  ASSERT_NE(fresh, INVALID_SOCKET) << "no connection after the exhaustion";
  std::string m = nativeMessage(44, 20, 'n');
  ASSERT_TRUE(loop::sendAll(fresh, m));
  EXPECT_EQ(readWithin(fresh, m.size(), 5000), m) << "not served after the exhaustion";
  closesocket(fresh);
  watcher.finish();
  expectWatcherServed(watcher);
  EXPECT_TRUE(descriptorsBecome(server, fds0 - 1)) << server.descriptors();
  EXPECT_EQ(server.stop(), 0) << server.tail();
}

// Fault: SIGHUP (a closed terminal or ssh session) and SIGUSR1 killed q4echo
// by their default action, with no disconnect notice and no stop line. Now
// SIGUSR1 does nothing and SIGHUP stops it as SIGTERM does.
TEST(Hostile, HangUpStopsQ4echoAndUser1DoesNotKillIt) {
  EchoProcess server(Q4ECHO_PATH);
  ASSERT_NE(server.port(), 0);
  SOCKET s = loop::connectTo(server.port());
  ASSERT_NE(s, INVALID_SOCKET);
  std::string m = nativeMessage(44, 10, 'u');
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(server.signal(SIGUSR1));
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_TRUE(loop::sendAll(s, m));
    ASSERT_EQ(readWithin(s, m.size(), 5000), m) << "not served after SIGUSR1 " << i;
  }
  auto sent = steady_clock::now();
  EXPECT_EQ(server.stop(SIGHUP), 0) << server.tail();
  EXPECT_LT(steady_clock::now() - sent, milliseconds(1000));
  EXPECT_NE(server.tail().find("q4echo: stopped, 0 engine blocks live"), std::string::npos)
      << server.tail();
  std::string notice = readWithin(s, NET4HEADER_LEN, 5000);
  ASSERT_EQ(notice.size(), 44u) << "no disconnect notice";
  EXPECT_EQ(q4net::readNotice(notice.data()).code, 1800);
  closesocket(s);
}

// Fault: a pause of the whole server (SIGSTOP for 6 s) while clients
// streamed was counted as their silence: on the resume the clients whose
// requests waited were dropped as idle for longer than TIMEOUT (2 s here),
// and the transport's budgets judged clients before looking at what they
// had sent and read meanwhile. Each client sends 16 messages of 8150 bytes
// at once (more than the system holds: replies queue and input is held
// back) and then reads the 16 echoes, over and over; none is dropped and
// all go on after the pause.
TEST(Hostile, PauseOfTheServerDropsNobody) {
  // q4echo reads CONFIG.DBF in its working folder.
  fixture::TempDir dir;
  fixture::Dbf dbf;
  dbf.fields = {{"SERVERID", 'C', 20}, {"TIMEOUT", 'N', 5}};
  dbf.add({"PAUSED", "    2"});
  fixture::writeFile(dir.file("CONFIG.DBF"), dbf.bytes());
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EchoProcess server(Q4ECHO_PATH);
  ASSERT_EQ(chdir(here), 0);
  ASSERT_NE(server.port(), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> rounds[4] = {};
  std::vector<std::thread> clients;
  for (int k = 0; k < 4; k++) {
    clients.emplace_back([&, k] {
      SOCKET s = smallClient(server.port());
      std::string batch;
      for (int i = 0; i < 16; i++) batch += nativeMessage(44, 8106, static_cast<char>('a' + k + i));
      while (!stop) {
        std::thread writer([&] { loop::sendAll(s, batch); });
        std::string got = readWithin(s, batch.size(), 15000);
        writer.join();
        if (got != batch) {
          failures++;
          break;
        }
        rounds[k]++;
      }
      closesocket(s);
    });
  }
  std::this_thread::sleep_for(milliseconds(1000));
  ASSERT_TRUE(server.signal(SIGSTOP));
  std::this_thread::sleep_for(milliseconds(6000));
  int before[4];
  for (int k = 0; k < 4; k++) before[k] = rounds[k].load();
  ASSERT_TRUE(server.signal(SIGCONT));
  std::this_thread::sleep_for(milliseconds(1500));
  stop = true;
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0) << server.tail();
  for (int k = 0; k < 4; k++) EXPECT_GT(rounds[k].load(), before[k]) << "client " << k;
  EXPECT_EQ(server.tail().find("disconnected: idle"), std::string::npos) << server.tail();
  EXPECT_EQ(server.stop(), 0) << server.tail();
}

}  // namespace
