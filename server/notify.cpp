// The host's notifications to the service manager.
#include "server/notify.h"

#include <atomic>
#include <chrono>

#include "common/log.h"
#include "common/notify.h"
#include "server/clients.h"

namespace {

using Clock = std::chrono::steady_clock;

// Half the watchdog interval; zero when there is no watchdog.
Clock::duration pingEvery{0};
// The worker's own: when the next ping and status are due.
Clock::time_point nextPing, nextStatus;
std::atomic<bool> failureSaid{false};

// Sends state; the first failure is logged once (a socket that is gone or
// full costs the datagram, and the next ping tries again).
void tell(const std::string& state) {
  const q4notify::Sender& sender = q4notify::processSender();
  if (!sender.active()) return;
  std::string why;
  if (sender.send(state, &why) || failureSaid.exchange(true)) return;
  q4log::write(q4log::error,
               "q4server: cannot tell the service manager how the server is "
               "(NOTIFY_SOCKET " +
                   sender.address() + "): " + why);
}

}  // namespace

std::string hostStatusText(EngineServer* server) {
  const char* name = engine4serverName(server);
  uint16_t port = hostPort(server);
  int32_t clients = engine4serverClientCount(server);
  std::string text = std::string("server ") + (name ? name : "?");
  if (port != 0) text += " on port " + q4log::number(port);
  return text + ", " + q4log::number(clients) + (clients == 1 ? " client" : " clients") +
         " connected";
}

void hostNotifyStart() {
  uint64_t micros = q4notify::watchdogMicros();
  pingEvery = std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(micros / 2));
}

void hostNotifyReady(EngineServer* server) {
  if (!q4notify::processSender().active()) return;
  Clock::time_point now = Clock::now();
  nextPing = now + pingEvery;
  nextStatus = now + std::chrono::milliseconds(kStatusEveryMs);
  tell("READY=1\nSTATUS=" + hostStatusText(server) +
       (pingEvery != Clock::duration::zero() ? "\nWATCHDOG=1" : ""));
}

void hostNotifyPass(EngineServer* server) {
  if (!q4notify::processSender().active()) return;
  Clock::time_point now = Clock::now();
  bool ping = pingEvery != Clock::duration::zero() && now >= nextPing;
  bool status = now >= nextStatus;
  if (!ping && !status) return;
  std::string state;
  if (ping) {
    state = "WATCHDOG=1";
    nextPing = now + pingEvery;
  }
  if (status) {
    if (!state.empty()) state += '\n';
    state += "STATUS=" + hostStatusText(server);
    nextStatus = now + std::chrono::milliseconds(kStatusEveryMs);
  }
  tell(state);
}

void hostNotifyStopping() {
  tell("STOPPING=1\nSTATUS=stopping");
}
