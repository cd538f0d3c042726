// A child process whose standard output and error the test reads through
// pipes: what it wrote, whether and how it ended. The test forks and sets
// the child up itself (the suites differ in what they give it), then hands
// the pid and the pipes' read ends over with adopt(). A child still running
// when the object goes is killed and reaped. POSIX only.
#pragma once

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace testproc {

class PipedChild {
 public:
  PipedChild() = default;
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  ~PipedChild() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& out() const { return outText_; }
  const std::string& err() const { return errText_; }

  // Reads what the child writes until done() holds or `limit` passes; true
  // when done() held. Once the child has ended and nothing more comes, the
  // answer is done()'s at once.
  template <typename Pred>
  bool readUntil(Pred done, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point end = Clock::now() + limit;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0 || pid_ <= 0) return false;
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};  // a negative fd is skipped
      int n = poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 50)));
      if (n < 0 && errno != EINTR) return false;
      bool outOpen = drain(out_, fds[0].revents, &outText_);
      bool errOpen = drain(err_, fds[1].revents, &errText_);
      drained_ = !outOpen && !errOpen;
      if (exited_ && (n == 0 || drained_)) return done();  // nothing more will come
      reap();
    }
    return true;
  }

  // For a server that reports "listening on port N" on its output: the
  // port, once it says so within 10 s; 0 if it does not.
  uint16_t port() {
    static const std::regex listening("listening on port ([0-9]+)");
    std::smatch m;
    readUntil([&] { return std::regex_search(outText_, m, listening); }, std::chrono::seconds(10));
    return std::regex_search(outText_, m, listening) ? static_cast<uint16_t>(std::stoi(m[1])) : 0;
  }

  // Waits up to `limit` for the child to end, then reads what it wrote
  // before it ended; its wait status, or -1 when it still runs.
  int waitExit(std::chrono::milliseconds limit) {
    if (!readUntil([&] { return exited_; }, limit)) return -1;
    // What it wrote between the last read and its end: until both pipes are
    // at their end, or nothing more comes.
    readUntil([&] { return drained_; }, std::chrono::seconds(5));
    return status_;
  }

 protected:
  // The child `pid` and the read ends of its output and error pipes (-1:
  // not read, for now).
  void adopt(pid_t pid, int out, int err) {
    pid_ = pid;
    out_ = out;
    err_ = err;
  }
  // The plain case of the above: runs argv[0] with the arguments argv, its
  // standard output and error to pipes, its standard input and working
  // folder the test's own.
  void spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      execv(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    adopt(pid, out[0], err[0]);
  }
  // Reads standard error from `fd` from now on (one held back until now).
  void readErrorFrom(int fd) { err_ = fd; }

  bool exited() const { return exited_; }
  bool drained() const { return drained_; }  // both pipes at their end
  int status() const { return status_; }     // the wait status once exited()

 private:
  // Appends what is there; false once the pipe is at its end.
  static bool drain(int fd, short revents, std::string* into) {
    if (fd < 0) return false;
    if (!(revents & (POLLIN | POLLHUP))) return true;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) into->append(buffer, static_cast<size_t>(n));
    return n > 0 || (n < 0 && errno == EINTR);
  }
  void reap() {
    if (exited_ || pid_ <= 0) return;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string outText_, errText_;
  bool exited_ = false, drained_ = false;
  int status_ = 0;
};

}  // namespace testproc
