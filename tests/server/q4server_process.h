// One q4server process run by a test, as a separate process on a real
// configuration file: its standard output and error captured, how it runs
// (RunAs) chosen by the test. Q4SERVER_PATH names the program. POSIX only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/piped_child.h"
#include "tests/support/test_clock.h"

namespace q4server_process {

// How a Q4server runs besides its arguments.
struct RunAs {
  // Standard error is a pipe that is full from the start and that nobody
  // reads (err() stays empty).
  bool stuckError = false;
  // JOURNAL_STREAM names the standard error pipe, as systemd sets it.
  bool journal = false;
  // Runs as this user when non-zero (the test must be root to ask for it).
  uid_t user = 0;
  // Runs as root without the rights that pass over file modes and let a
  // program bind a port below 1024 (the test must be root to ask for it):
  // another user as far as those checks go, for a build folder that other
  // users cannot reach.
  bool withoutRootRights = false;
  // The program run: q4server, or q4echo with the same command line.
  const char* program = Q4SERVER_PATH;
  // Standard output a pipe whose reader has gone (out() stays empty).
  bool outputReaderGone = false;
  // Runs on the tests' fast clock (tests/support/test_clock.h).
  bool fastClock = false;
  // Added to the environment ("NAME=value"). The test's own NOTIFY_SOCKET,
  // WATCHDOG_USEC, WATCHDOG_PID and JOURNAL_STREAM are never passed on.
  std::vector<std::string> environment;
};

// In a child about to exec: takes the rights that pass over file modes and
// privileged ports out of what the program will run with. False when the
// system refuses.
inline bool dropRootRights() {
  const int rights[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_NET_BIND_SERVICE};
  for (int right : rights) {
    if (prctl(PR_CAPBSET_DROP, right, 0, 0, 0) != 0) return false;
  }
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[0].inheritable = data[1].inheritable = 0;
  return syscall(SYS_capset, &header, data) == 0;
}

// Whether the wait status `status` (-1: the process had not ended) is an exit
// with `code`; says what it was instead.
inline ::testing::AssertionResult exitedWith(int status, int code) {
  if (status == -1) return ::testing::AssertionFailure() << "still running after the wait";
  if (!WIFEXITED(status))
    return ::testing::AssertionFailure() << "ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) != code) {
    return ::testing::AssertionFailure()
           << "exit status " << WEXITSTATUS(status) << ", not " << code;
  }
  return ::testing::AssertionSuccess();
}

// One q4server process with its standard output and error captured.
class Q4server : public testproc::PipedChild {
 public:
  Q4server(const std::string& dir, const std::vector<std::string>& args, RunAs run = RunAs()) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    if (run.stuckError) {
      // Filled while non-blocking, then blocking again: the server's
      // writes would wait for ever.
      fcntl(err[1], F_SETFL, O_NONBLOCK);
      char block[4096];
      memset(block, 'x', sizeof block);
      while (write(err[1], block, sizeof block) > 0) {
      }
      fcntl(err[1], F_SETFL, 0);
    }
    std::vector<std::string> environment =
        testclock::childEnvironment(run.fastClock, [](const char* e) {
          return strncmp(e, "JOURNAL_STREAM=", 15) != 0 && strncmp(e, "NOTIFY_SOCKET=", 14) != 0 &&
                 strncmp(e, "WATCHDOG_", 9) != 0;
        });
    if (run.journal) {
      struct stat st;
      fstat(err[1], &st);
      environment.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" +
                            std::to_string(st.st_ino));
    }
    for (const std::string& e : run.environment) environment.push_back(e);
    std::vector<char*> env;
    for (std::string& e : environment) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(run.program));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      // The read ends are the test's: a child holding them would be a
      // reader of its own output.
      close(out[0]);
      close(err[0]);
      // As a shell starts it: this test process ignores SIGPIPE (its
      // sockets), and an ignored or blocked signal stays so across exec.
      signal(SIGPIPE, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (chdir(dir.c_str()) != 0) _exit(126);
      if (run.user != 0 && (setgid(run.user) != 0 || setuid(run.user) != 0)) _exit(125);
      if (run.withoutRootRights && !dropRootRights()) _exit(124);
      execve(run.program, argv.data(), env.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (run.outputReaderGone) {
      close(out[0]);
      out[0] = -1;
    }
    if (run.stuckError) {
      stuck_ = err[0];  // held open and never read
      adopt(pid, out[0], -1);
    } else {
      adopt(pid, out[0], err[0]);
    }
  }

  ~Q4server() {
    if (stuck_ >= 0) close(stuck_);
  }

  // A stuck standard error from now on read like any other.
  void unstick() {
    readErrorFrom(stuck_);
    stuck_ = -1;
  }

 private:
  int stuck_ = -1;  // a standard error held open and not read until unstick()
};

}  // namespace q4server_process
