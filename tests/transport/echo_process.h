// The q4echo program in a child process for tests and the soak, and small
// client helpers: reads bounded in time (native messages: socket_helpers.h).
#pragma once

#include <winsock.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "tests/transport/socket_helpers.h"
#include "transport/wire.h"

namespace loop {

// q4echo in a child process, optionally with a lower descriptor limit. Its
// standard error is read all the time (so that the server never blocks on
// it) and its lines counted. One implementation per side:
// posix/echo_process.cpp (fork and exec, /proc) and win/echo_process.cpp
// (CreateProcess, under Wine in the Windows stage).
class EchoProcess {
 public:
  // The clock the server runs on: the real one, or the tests' fast clock
  // (tests/support/test_clock.h), which this process then runs on too for
  // the life of the object, so that the test's sleeps and bounds are in
  // the server's milliseconds (q4clock::nowMs, testclock::sleepFor). Only
  // POSIX can give a child the fast clock; on Windows both stay real.
  enum class Clock { real, fast };

  // Starts program with the port word "0"; port() is 0 when it did not
  // start. descriptorLimit (POSIX only) lowers the child's RLIMIT_NOFILE.
  explicit EchoProcess(const char* program, long descriptorLimit = 0, Clock clock = Clock::real);
  ~EchoProcess();
  EchoProcess(const EchoProcess&) = delete;
  EchoProcess& operator=(const EchoProcess&) = delete;

  u_short port() const { return port_; }

  // Descriptors the server holds now; -1 where the side cannot count them
  // (Windows), and then countsDescriptors() is false.
  int descriptors() const;
  static bool countsDescriptors();

  // CPU seconds the server has used (-1 when unknown).
  double cpuSeconds() const;

  int reportLines();
  std::string tail();

  // Sends the server a signal (POSIX); false when it cannot be sent, and
  // always on Windows.
  bool signal(int number);

  // Stops the server and returns its exit status: 0 when it stopped cleanly
  // with no engine block live, -1 when it did not end in time. On POSIX it
  // sends the signal `number` (SIGINT unless told otherwise). Windows has
  // no signal that another process can send to a console program under
  // Wine: there the server is terminated, and the result is 0 when it was
  // still running until then, -1 when it had ended by itself.
  int stop(int number = SIGINT);

 private:
  struct Side;  // what each side keeps about the child
  Side* side_ = nullptr;
  bool fastClock_ = false;  // this process runs on the fast clock for the child
  u_short port_ = 0;
  bool stopped_ = false;
  std::thread reader_;
  std::mutex lock_;
  int lines_ = 0;
  std::string line_;  // the line being read
  std::string tail_;

  // Counts the report lines of what the child writes on standard error
  // (reports, and the counts of reports left out; not the event log's lines
  // of clients coming and going) and keeps its end; read(buffer, size)
  // gives bytes, 0 at the end.
  template <typename Read>
  void readErrors(Read read) {
    char buffer[4096];
    for (;;) {
      long n = read(buffer, sizeof buffer);
      if (n <= 0) break;
      std::lock_guard<std::mutex> g(lock_);
      for (long i = 0; i < n; i++) {
        if (buffer[i] != '\n') {
          line_ += buffer[i];
          continue;
        }
        // A report ends with its codes; the count of those left out names
        // their kind, which is never a client's coming or going.
        size_t like = line_.find(" more lines like \"");
        if (line_.find(" (error -") != std::string::npos ||
            (like != std::string::npos && line_.compare(like + 18, 7, "client ") != 0)) {
          lines_++;
        }
        line_.clear();
      }
      tail_.append(buffer, static_cast<size_t>(n));
      if (tail_.size() > 8192) tail_.erase(0, tail_.size() - 8192);
    }
  }
  // Reads the port from the first line the child writes on standard output,
  // then waits (up to 10 s) for the start line on its standard error: the
  // server has started only once that is written. Until then it may still
  // hold a descriptor of its start (its first time stamp reads the local
  // time zone's file), which a count of its descriptors taken at once as
  // the base of a test would take for one of the server's.
  void readPort(const std::string& line) {
    unsigned p = 0;
    if (sscanf(line.c_str(), "listening on port %u", &p) != 1) return;
    port_ = static_cast<u_short>(p);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tail().find("q4dll: started: ") == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

inline int EchoProcess::reportLines() {
  std::lock_guard<std::mutex> g(lock_);
  return lines_;
}

inline std::string EchoProcess::tail() {
  std::lock_guard<std::mutex> g(lock_);
  return tail_;
}

// Reads n bytes within ms: the bytes, or fewer on time-out or end.
inline std::string readWithin(SOCKET s, size_t n, long ms) {
  std::string out(n, '\0');
  size_t got = 0;
  loopback::recvAllWithin(s, out.data(), n, ms, &got);
  out.resize(got);
  return out;
}

}  // namespace loop
