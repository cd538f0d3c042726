// Telling the service manager how the server is: the datagrams of systemd's
// notification protocol (sd_notify(3), "READY=1", "STATUS=...",
// "WATCHDOG=1", "STOPPING=1"), sent to the AF_UNIX datagram socket that
// NOTIFY_SOCKET names. Without NOTIFY_SOCKET nothing is sent, and on Windows
// there is no such socket: the sender is never active there.
//
// A send never waits: a socket whose queue is full, or one nobody listens on
// any more, costs the datagram, never the thread that sends it (the server
// thread sends its watchdog pings itself).
#pragma once

#include <stdint.h>

#include <string>

namespace q4notify {

class Sender {
 public:
  // address is NOTIFY_SOCKET's value: an absolute path, or '@' and the name
  // of a socket in the abstract namespace. Null, empty or anything else
  // makes a sender that is not active.
  explicit Sender(const char* address);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Whether there is a socket to send to.
  bool active() const { return fd_ >= 0; }
  // Sends state (lines "NAME=VALUE" joined by '\n') as one datagram, without
  // waiting. True when the socket took it; otherwise false, with the reason
  // in words in *why when why is given.
  bool send(const std::string& state, std::string* why = nullptr) const;
  // The socket's name as NOTIFY_SOCKET gave it.
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
  unsigned char to_[128] = {};  // the socket address
  unsigned length_ = 0;         // bytes of to_ in use
};

// The sender of the process, made from NOTIFY_SOCKET at the first call.
const Sender& processSender();

// The watchdog interval the service manager asks for, in microseconds:
// WATCHDOG_USEC, when WATCHDOG_PID is absent or names this process; 0 when
// there is none.
uint64_t watchdogMicros();

}  // namespace q4notify
