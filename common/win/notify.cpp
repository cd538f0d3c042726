// The notification sender's Windows side: Windows has no service manager
// socket of this kind, so the sender is never active and nothing is sent.
#include "common/notify.h"

namespace q4notify {

Sender::Sender(const char*) {}

Sender::~Sender() {}

bool Sender::send(const std::string&, std::string* why) const {
  if (why) *why = "no notification socket";
  return false;
}

const Sender& processSender() {
  static const Sender* sender = new Sender(nullptr);
  return *sender;
}

uint64_t watchdogMicros() {
  return 0;
}

}  // namespace q4notify
