// What the hostile-client tests share: a watcher client that keeps doing
// round trips beside the hostile ones, and waits on the server's
// descriptors.
#pragma once

#include <winsock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/transport/echo_process.h"
#include "tests/transport/socket_helpers.h"

namespace hostile {

using loop::EchoProcess;
using loop::nativeMessage;
using loop::readWithin;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A client with a small receive buffer, so that what it does not read
// stays with the server.
inline SOCKET smallClient(u_short port) {
  return loop::connectTo(port, {.receiveBuffer = 4096});
}

// A well-behaved client doing round trips until told to stop; it keeps the
// latency of each and counts failures.
class Watcher {
 public:
  explicit Watcher(u_short port) : socket_(loop::connectTo(port, {.noDelay = true})) {
    thread_ = std::thread([this] { run(); });
  }
  ~Watcher() { finish(); }

  // Waits for the first echo; false when none came.
  bool started() {
    auto end = steady_clock::now() + milliseconds(5000);
    while (rounds_.load() == 0 && failures_.load() == 0 && steady_clock::now() < end) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    return rounds_.load() > 0;
  }

  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }

  // The 99th percentile of the round trips, in milliseconds.
  double p99() const {
    std::vector<double> sorted = latencies_;
    if (sorted.empty()) return 1e9;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
  }
  double longest() const {
    return latencies_.empty() ? 1e9 : *std::max_element(latencies_.begin(), latencies_.end());
  }
  int rounds() const { return rounds_.load(); }
  int failures() const { return failures_.load(); }

 private:
  void run() {
    std::string m = nativeMessage(44, 100, 'w');
    while (!stop_) {
      auto start = steady_clock::now();
      if (!loop::sendAll(socket_, m) || readWithin(socket_, m.size(), 10000) != m) {
        failures_++;
        return;
      }
      latencies_.push_back(
          std::chrono::duration<double, std::milli>(steady_clock::now() - start).count());
      rounds_++;
      std::this_thread::sleep_for(milliseconds(2));
    }
  }

  SOCKET socket_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::atomic<int> failures_{0};
  std::vector<double> latencies_;
};

// Waits up to ms for the server to hold `want` descriptors.
// Where the side cannot count descriptors (Windows) there is nothing to
// wait for: true.
inline bool descriptorsBecome(EchoProcess& server, int want, long ms = 10000) {
  if (!EchoProcess::countsDescriptors()) return true;
  auto end = steady_clock::now() + milliseconds(ms);
  while (server.descriptors() != want) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

inline void expectWatcherServed(Watcher& w) {
  EXPECT_EQ(w.failures(), 0);
  EXPECT_GT(w.rounds(), 20);
  EXPECT_LT(w.p99(), 50.0) << "longest round trip " << w.longest() << " ms";
}

}  // namespace hostile
