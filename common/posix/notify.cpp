// The notification sender's POSIX side: one non-blocking AF_UNIX datagram
// socket, made once, and sendto with MSG_DONTWAIT.
#include <ctype.h>
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/notify.h"

namespace q4notify {

// A sender is built in one pass: the address is checked and copied, the socket opened, and fd_ set
// last, so every early return leaves an inactive sender that send refuses with a reason. The
// socket is never connected; send passes the stored address with each datagram. The two free
// functions read their settings from the environment.
Sender::Sender(const char* address) {
  if (!address || (address[0] != '/' && address[0] != '@') || address[1] == '\0') return;
  sockaddr_un to;
  memset(&to, 0, sizeof to);
  to.sun_family = AF_UNIX;
  size_t n = strlen(address);
  if (n >= sizeof to.sun_path) return;
  static_assert(sizeof to <= sizeof to_, "the address fits");
  memcpy(to.sun_path, address, n);
  // An abstract name begins with a NUL instead of '@' and has no terminator.
  if (address[0] == '@') to.sun_path[0] = '\0';
  // The length must be exact, because every byte of an abstract name counts: "/run/x" gives the
  // offset plus 7, "@abc" the offset plus 4.
  size_t length = offsetof(sockaddr_un, sun_path) + n + (address[0] == '@' ? 0 : 1);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  memcpy(to_, &to, sizeof to);
  length_ = static_cast<unsigned>(length);
  address_ = address;
  fd_ = fd;
}

Sender::~Sender() {
  if (fd_ >= 0) close(fd_);
}

bool Sender::send(const std::string& state, std::string* why) const {
  if (fd_ < 0) {
    if (why) *why = "no notification socket";
    return false;
  }
  ssize_t sent;
  do {
    sent = sendto(fd_, state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(to_), static_cast<socklen_t>(length_));
  } while (sent < 0 && errno == EINTR);
  if (sent == static_cast<ssize_t>(state.size())) return true;
  if (why) {
    *why = sent < 0 ? strerror(errno) : "the datagram was cut";
    if (!why->empty()) (*why)[0] = static_cast<char>(tolower((*why)[0]));
  }
  return false;
}

const Sender& processSender() {
  // Never deleted, so threads still running while the process exits can go on using it.
  static const Sender* sender = new Sender(getenv("NOTIFY_SOCKET"));
  return *sender;
}

uint64_t watchdogMicros() {
  const char* pid = getenv("WATCHDOG_PID");
  if (pid && *pid) {
    char* end = nullptr;
    unsigned long long value = strtoull(pid, &end, 10);
    // A child process that inherited the variables has another id and gets 0.
    if (*end != '\0' || value != static_cast<unsigned long long>(getpid())) return 0;
  }
  const char* usec = getenv("WATCHDOG_USEC");
  // strtoull would accept a sign and turn "-1" into a huge interval, so the first character must
  // be a digit.
  if (!usec || *usec < '0' || *usec > '9') return 0;
  char* end = nullptr;
  unsigned long long value = strtoull(usec, &end, 10);
  return *end == '\0' ? value : 0;
}

}  // namespace q4notify
