// The q4echo program in a child process for tests and the soak, and small
// client helpers: native messages, reads bounded in time.
#pragma once

#include <winsock.h>

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "loopback.h"

namespace loop {

// A native message: a 44-byte header whose two lengths give the total, and
// the body filled with fill.
inline std::string nativeMessage(uint16_t len1, uint16_t len2, char fill = 'b') {
  std::string m(static_cast<size_t>(len1) + len2, fill);
  for (int i = 0; i < 44; i++) m[i] = static_cast<char>(i);
  m[0] = 7;
  m[1] = 0;
  m[12] = static_cast<char>(len1 & 0xff);
  m[13] = static_cast<char>(len1 >> 8);
  m[14] = static_cast<char>(len2 & 0xff);
  m[15] = static_cast<char>(len2 >> 8);
  return m;
}

// q4echo in a child process, optionally with a lower descriptor limit. Its
// standard error is read all the time (so that the server never blocks on
// it) and its lines counted.
class EchoProcess {
 public:
  explicit EchoProcess(const char* program, rlim_t descriptorLimit = 0) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (descriptorLimit) {
        rlimit r = {descriptorLimit, descriptorLimit};
        setrlimit(RLIMIT_NOFILE, &r);
      }
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
      execl(program, "q4echo", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    errFd_ = err[0];
    reader_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        ssize_t n = read(errFd_, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard<std::mutex> g(lock_);
        for (ssize_t i = 0; i < n; i++) {
          if (buffer[i] == '\n') lines_++;
        }
        tail_.append(buffer, static_cast<size_t>(n));
        if (tail_.size() > 8192) tail_.erase(0, tail_.size() - 8192);
      }
    });
    // The first line on standard output names the port.
    std::string line;
    char ch;
    while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    close(out[0]);
    unsigned p = 0;
    if (sscanf(line.c_str(), "listening on port %u", &p) == 1) port_ = static_cast<u_short>(p);
  }

  ~EchoProcess() {
    if (pid_ > 0 && !stopped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (errFd_ >= 0) close(errFd_);
  }

  u_short port() const { return port_; }

  // Descriptors the server holds now.
  int descriptors() const {
    std::string path = "/proc/" + std::to_string(pid_) + "/fd";
    DIR* d = opendir(path.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') n++;
    }
    closedir(d);
    return n;
  }

  // CPU seconds the server has used.
  double cpuSeconds() const {
    std::string path = "/proc/" + std::to_string(pid_) + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return -1;
    char text[1024] = {0};
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    const char* p = strrchr(text, ')');
    if (!p) return -1;
    unsigned long utime = 0, stime = 0;
    // Fields after the command: state, then 10 numbers, then utime, stime.
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
      return -1;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  int reportLines() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
  }

  std::string tail() {
    std::lock_guard<std::mutex> g(lock_);
    return tail_;
  }

  // Sends the server a signal; false when it cannot be sent.
  bool signal(int number) { return pid_ > 0 && kill(pid_, number) == 0; }

  // Stops the server with a signal (SIGINT unless told otherwise); its exit
  // status (0: stopped with no engine block live), or -1.
  int stop(int number = SIGINT) {
    stopped_ = true;
    kill(pid_, number);
    int status = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(15000);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
  u_short port_ = 0;
  bool stopped_ = false;
  std::thread reader_;
  std::mutex lock_;
  int lines_ = 0;
  std::string tail_;
};

// Reads n bytes within ms: the bytes, or fewer on time-out or end.
inline std::string readWithin(SOCKET s, size_t n, long ms) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buffer[9000];
  while (out.size() < n) {
    long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || !loop::readable(s, left)) break;
    size_t want = std::min(n - out.size(), sizeof buffer);
    int got = recv(s, buffer, static_cast<int>(want), 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

}  // namespace loop
