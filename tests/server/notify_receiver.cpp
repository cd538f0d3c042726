// NotifyReceiver on the C library's sockets.
#include "tests/server/notify_receiver.h"

#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Binds a datagram socket to a name made fresh by process id and counter; during() then drains it,
// including datagrams queued before the call.
NotifyReceiver::NotifyReceiver() {
  static int made = 0;
  name_ = "@q4-notify-receiver-" + std::to_string(getpid()) + "-" + std::to_string(made++);
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  // The @ stands for the leading zero byte of an abstract address, which memset has left in
  // sun_path[0].
  memcpy(a.sun_path + 1, name_.c_str() + 1, name_.size() - 1);
  // The length stops at the name's end, as trailing zeros would count as part of an abstract name.
  bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size())) == 0;
}

NotifyReceiver::~NotifyReceiver() {
  close(fd_);
}

std::vector<std::string> NotifyReceiver::during(std::chrono::milliseconds span) {
  std::vector<std::string> got;
  auto end = std::chrono::steady_clock::now() + span;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return got;
    pollfd p = {fd_, POLLIN, 0};
    // A timeout or interrupted wait loops to work out the time left from the fixed end.
    if (poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
    char buffer[4096];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) got.emplace_back(buffer, static_cast<size_t>(n));
  }
}
