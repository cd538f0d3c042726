// Soak: 10,000 connect, send, close cycles, then 63 clients at once (as many
// as one wait covers; one more is closed at once), some resetting in the
// middle of a message.
// The server keeps serving the others, and afterwards the engine's live
// blocks and the process's open descriptors are back where they started.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/echo/harness.h"

namespace {

using echotest::connectTo;
using echotest::echoes;
using echotest::nativeMessage;

constexpr int kCycles = 10000;
constexpr int kCrowd = 63;
constexpr int kRoundsEach = 5;

TEST(EchoSoak, ManyClientsComeAndGoWithNothingLeftBehind) {
  int32_t live0 = echo4liveBlocks();
  int fds0 = echotest::openDescriptors();
  {
    echotest::EchoRun run;
    ASSERT_NE(run.port(), 0);
    ASSERT_TRUE(echotest::waitLiveBlocks(live0 + echotest::kIdleServerBlocks));
    int fdsIdle = echotest::openDescriptors();

    auto start = std::chrono::steady_clock::now();
    // Each cycle waits for its echo before it closes: the accept queue is only
    // 5 deep, and a client that runs ahead of the server overflows it and
    // waits for the system's SYN retransmission.
    for (int i = 0; i < kCycles; i++) {
      SOCKET s = connectTo(run.port());
      ASSERT_NE(s, INVALID_SOCKET) << "cycle " << i;
      ASSERT_TRUE(echoes(s, nativeMessage(i % 97, static_cast<uint32_t>(i)))) << "cycle " << i;
      closesocket(s);
    }
    double cycleSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(echotest::waitLiveBlocks(live0 + echotest::kIdleServerBlocks, 30))
        << echo4liveBlocks() - live0 << " blocks live after the cycles";

    // All connect first, each once the server has taken the one before (an
    // accepted client holds one more engine block), so that the short accept
    // queue never overflows; then all talk at once.
    start = std::chrono::steady_clock::now();
    std::vector<SOCKET> clients;
    for (int i = 0; i < kCrowd; i++) {
      clients.push_back(connectTo(run.port()));
      ASSERT_NE(clients.back(), INVALID_SOCKET) << "client " << i;
      auto accepted = [&] {
        return echo4liveBlocks() >= live0 + echotest::kIdleServerBlocks + i + 1;
      };
      auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!accepted() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      ASSERT_TRUE(accepted()) << "client " << i << " was not accepted";
    }
    // One more is accepted and closed at once: the transport holds no client
    // it cannot serve.
    {
      SOCKET extra = connectTo(run.port());
      ASSERT_NE(extra, INVALID_SOCKET);
      char byte;
      auto asked = std::chrono::steady_clock::now();
      EXPECT_NE(echotest::recvAll(extra, &byte, 1, 10), 1);  // closed or reset
      EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5))
          << "the 64th client was kept";
      closesocket(extra);
    }
    double connectSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::atomic<int> served{0}, failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kCrowd; i++) {
      threads.emplace_back([&, i] {
        SOCKET s = clients[i];
        bool resets = i % 7 == 3;
        for (int r = 0; r < kRoundsEach; r++) {
          std::vector<char> m = nativeMessage(static_cast<size_t>((i * 31 + r) % 2000),
                                              static_cast<uint32_t>(i * 1000 + r));
          if (resets && r == 2) {
            // Half a message, then a reset.
            echotest::sendAll(s, m.data(), m.size() / 2 + 1);
            echotest::resetClose(s);
            return;
          }
          if (!echoes(s, m)) {
            failed++;
            break;
          }
          served++;
        }
        closesocket(s);
      });
    }
    for (std::thread& t : threads) t.join();
    double crowdSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int resetting = (kCrowd + 3) / 7;
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(served.load(), (kCrowd - resetting) * kRoundsEach + resetting * 2);
    EXPECT_TRUE(echotest::waitLiveBlocks(live0 + echotest::kIdleServerBlocks, 30))
        << echo4liveBlocks() - live0 << " blocks live after the crowd";
    EXPECT_EQ(echotest::openDescriptors(), fdsIdle);
    printf("cycles: %d in %.2f s; crowd of %d: connected in %.2f s, done in %.2f s\n", kCycles,
           cycleSeconds, kCrowd, connectSeconds, crowdSeconds);
    EXPECT_EQ(run.stop(), 0);
  }
  EXPECT_EQ(echo4liveBlocks(), live0);
  EXPECT_EQ(echotest::openDescriptors(), fds0);
}

}  // namespace
