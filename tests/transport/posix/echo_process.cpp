// EchoProcess on POSIX: q4echo forked and executed, its descriptors and CPU
// time read from /proc, stopped with a signal.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/transport/echo_process.h"
#include "tests/support/test_clock.h"

namespace loop {

// Runs the server program as a child process and lets a test measure and end it. The constructor
// forks it with both output streams on pipes, hands standard error to a reader thread and blocks
// until the first line of standard output gives the port. The measuring methods look the pid up in
// /proc, so they need a child not yet reaped. stop ends it with a chosen signal and returns its
// exit code; the destructor kills it if stop was never called.
struct EchoProcess::Side {
  pid_t pid = -1;
  int errFd = -1;
};

EchoProcess::EchoProcess(const char* program, long descriptorLimit, Clock clock)
    : side_(new Side), fastClock_(clock == Clock::fast) {
  if (fastClock_) q4clock::install(&testclock::kFast);
  // The child's environment, made before the fork: between the fork and
  // the exec the child only sets up its descriptors.
  std::vector<std::string> environment =
      testclock::childEnvironment(fastClock_, [](const char*) { return true; });
  // These pointers refer into the strings of environment, which must stay unchanged until the
  // exec.
  std::vector<char*> env;
  for (std::string& e : environment) env.push_back(e.data());
  env.push_back(nullptr);
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return;
  side_->pid = fork();
  if (side_->pid == 0) {
    // Limits survive the exec; 0 keeps the inherited one.
    if (descriptorLimit) {
      rlimit r = {static_cast<rlim_t>(descriptorLimit), static_cast<rlim_t>(descriptorLimit)};
      setrlimit(RLIMIT_NOFILE, &r);
    }
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    execle(program, "q4echo", "0", static_cast<char*>(nullptr), env.data());
    // Reached only when the exec fails; _exit skips the exit handlers and stdio buffers copied
    // from the parent.
    _exit(127);
  }
  // While the parent held a write end, its reads would never see end of file after the child's
  // death.
  close(out[1]);
  close(err[1]);
  int errFd = side_->errFd = err[0];
  reader_ = std::thread([this, errFd] {
    readErrors([errFd](char* buffer, size_t size) {
      return static_cast<long>(read(errFd, buffer, size));
    });
  });
  // The first line on standard output names the port.
  std::string line;
  char ch;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  close(out[0]);
  readPort(line);
}

EchoProcess::~EchoProcess() {
  if (side_->pid > 0 && !stopped_) {
    kill(side_->pid, SIGKILL);
    waitpid(side_->pid, nullptr, 0);
  }
  // The child's end closes the pipe and so ends the reader; its descriptor is closed only after
  // the join.
  if (reader_.joinable()) reader_.join();
  if (side_->errFd >= 0) close(side_->errFd);
  delete side_;
  if (fastClock_) q4clock::install(nullptr);
}

bool EchoProcess::countsDescriptors() {
  return true;
}

int EchoProcess::descriptors() const {
  std::string path = "/proc/" + std::to_string(side_->pid) + "/fd";
  DIR* d = opendir(path.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n;
}

double EchoProcess::cpuSeconds() const {
  std::string path = "/proc/" + std::to_string(side_->pid) + "/stat";
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return -1;
  char text[1024] = {0};
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = '\0';
  // The command name may itself hold spaces or parentheses, so fields are counted from the last
  // one.
  const char* p = strrchr(text, ')');
  if (!p) return -1;
  unsigned long utime = 0, stime = 0;
  // Fields after the command: state, then 10 numbers, then utime, stime.
  if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
    return -1;
  }
  // Clock ticks to seconds: 150 + 50 ticks at 100 a second give 2.0.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool EchoProcess::signal(int number) {
  return side_->pid > 0 && kill(side_->pid, number) == 0;
}

int EchoProcess::stop(int number) {
  stopped_ = true;
  kill(side_->pid, number);
  int status = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(15000);
  // With WNOHANG, 0 means still running.
  while (waitpid(side_->pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(side_->pid, SIGKILL);
      waitpid(side_->pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (reader_.joinable()) reader_.join();
  // Death by a signal gives -1, as the timeout does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace loop
