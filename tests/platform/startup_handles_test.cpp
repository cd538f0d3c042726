// Each program started the way a careless caller starts it, with standard
// input, output and error closed: once it runs, its handles 0, 1 and 2 are
// the null device, never a socket, pipe or file it opened itself. Looked at
// through /proc while the program runs, then the program is stopped.
#include <fcntl.h>
#include "loopback/loopback.h"
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/dbf/fixture.h"

namespace fs = std::filesystem;

namespace {

const std::string kBin = BIN_DIR;

// Windows Sockets for the test's own listeners.
loopback::Started sockets;

// A listening socket on 127.0.0.1 at a port the system chose (port 0 when
// there is none); it accepts nothing itself, so a client's connection waits
// in its queue.
struct Listener {
  SOCKET listening = loopback::listenLocal(8);
  int port = listening == INVALID_SOCKET ? 0 : loopback::portOf(listening);
  ~Listener() {
    if (listening != INVALID_SOCKET) closesocket(listening);
  }
};

// A port free now, for a server to take.
int freePort() {
  Listener l;
  return l.port;
}

// Starts `program` with `args` and handles 0-2 closed.
pid_t start(const std::string& program, const std::vector<std::string>& args,
            const std::string& dir) {
  std::vector<std::string> storage = {program};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    for (int fd = 0; fd < 64; ++fd) close(fd);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// What /proc shows for the process's handle `fd`; empty when it is closed.
std::string target(pid_t pid, int fd) {
  std::error_code ec;
  fs::path link =
      fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
  return ec ? "" : link.string();
}

// Waits (up to five seconds) until the process has handles 0-2 on the null
// device and then a handle above them (it has opened something of its own).
bool settled(pid_t pid, std::string* seen) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    bool ok = true;
    *seen = "";
    for (int fd = 0; fd <= 2; ++fd) {
      std::string t = target(pid, fd);
      *seen += std::to_string(fd) + "=" + t + " ";
      ok = ok && t == "/dev/null";
    }
    if (ok && !target(pid, 3).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Stops the process with `sig` and reaps it, killing it after five seconds.
void stop(pid_t pid, int sig) {
  kill(pid, sig);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
    // Only the test's user may enter it.
    fs::permissions(dir_, fs::perms::owner_all);
  }
  void expectNullHandles(const std::string& name, const std::vector<std::string>& args,
                         int stopSignal) {
    pid_t pid = start(kBin + "/" + name, args, dir_);
    ASSERT_GT(pid, 0);
    std::string seen;
    EXPECT_TRUE(settled(pid, &seen)) << name << ": " << seen;
    stop(pid, stopSignal);
  }
  fixture::TempDir scratch_;  // removed with the fixture
  std::string dir_;
};

TEST_F(Startup, EchoServerHandlesAreTheNullDevice) {
  expectNullHandles("q4echo", {std::to_string(freePort())}, SIGINT);
}

TEST_F(Startup, HostHandlesAreTheNullDevice) {
  expectNullHandles("q4server", {std::to_string(freePort())}, SIGINT);
}

TEST_F(Startup, LoadClientHandlesAreTheNullDevice) {
  Listener server;  // takes the connection and never answers
  ASSERT_GT(server.port, 0);
  expectNullHandles("q4ping", {"-t", "5", "127.0.0.1", std::to_string(server.port)}, SIGKILL);
}

}  // namespace
