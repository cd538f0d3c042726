// The service manager's end of the notification socket, for tests whose
// translation units see the Windows Sockets stand-in rather than the C
// library's socket headers: a datagram socket bound to a fresh name of the
// abstract namespace.
#pragma once

#include <chrono>
#include <string>
#include <vector>

class NotifyReceiver {
 public:
  NotifyReceiver();
  ~NotifyReceiver();
  NotifyReceiver(const NotifyReceiver&) = delete;
  NotifyReceiver& operator=(const NotifyReceiver&) = delete;

  bool bound() const { return bound_; }
  // The value for NOTIFY_SOCKET ("@name").
  const std::string& name() const { return name_; }
  // The datagrams that come within `span`.
  std::vector<std::string> during(std::chrono::milliseconds span);

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::string name_;
};
