// The records of the echo engine's clients: made at the accept, noted at
// each message, and the connect lines and the count of quiet connections
// that the log gets from them.
#include <string.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "echo/echo.h"
#include "echo/server.h"

using namespace q4echo;

namespace {

// The count of quiet connections is written at most this often.
constexpr Clock::duration kQuietLineGap = std::chrono::seconds(60);

}  // namespace

namespace q4echo {

// The client's record, null for a connection the engine never saw accepted.
ClientInfo* infoOf(EchoServer* s, Connection4net* c) {
  if (c == s->lastClient) return s->lastInfo;
  auto it = s->clients.find(c);
  if (it == s->clients.end()) return nullptr;
  s->lastClient = c;
  s->lastInfo = &it->second;
  return s->lastInfo;
}

// Drops c's record, and the kept one with it when it is c's: a connection
// freed now may come back at the same address for another client.
void forget(EchoServer* s, Connection4net* c) {
  std::lock_guard<std::mutex> g(s->clientsLock);
  if (s->lastClient == c) {
    s->lastClient = nullptr;
    s->lastInfo = nullptr;
  }
  s->clients.erase(c);
}

// Drops every record.
void forgetAll(EchoServer* s) {
  std::lock_guard<std::mutex> g(s->clientsLock);
  s->clients.clear();
  s->lastClient = nullptr;
  s->lastInfo = nullptr;
}

// Writes the connect line of a client not yet announced.
void announce(EchoServer* s, ClientInfo* info) {
  info->announced = true;
  s->unannounced--;
  echoEvent(true, "client connected",
            "q4dll: client " + q4log::number(info->number) + " connected from " + info->peer);
}

// Notes that c has just sent a message, and returns its record (null for a
// connection never seen accepted). The clock is read only when clients can
// time out.
ClientInfo* heardFrom(EchoServer* s, Connection4net* c) {
  ClientInfo* info = infoOf(s, c);
  if (info) {
    if (s->idleLimit != Clock::duration::zero()) info->lastHeard = Clock::now();
    info->messages.fetch_add(1, std::memory_order_relaxed);
    if (!info->announced) announce(s, info);
  }
  return info;
}

// Writes the line that counts the quiet connections, when there are any and
// the last such line is kQuietLineGap old (`now` whatever its age).
void countQuiet(EchoServer* s, Clock::time_point now, bool atOnce) {
  if (s->quietCount == 0) return;
  if (!atOnce && s->quietLineAt != Clock::time_point() && now - s->quietLineAt < kQuietLineGap) {
    return;
  }
  size_t addresses = s->quietAddresses.size();
  long seconds = static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(now - s->quietSince).count());
  echoEvent(true, "quiet connections",
            "q4dll: " + q4log::number(static_cast<long long>(s->quietCount)) +
                (s->quietCount == 1 ? " quiet connection" : " quiet connections") +
                " (closed within 1 s without a message) from " +
                (addresses == 0 ? std::string("no address known")
                                : (addresses >= kQuietAddressesMax ? "at least " : "") +
                                      q4log::number(static_cast<long long>(addresses)) +
                                      (addresses == 1 ? " address" : " addresses")) +
                " in " + q4log::number(seconds) + " s");
  s->quietCount = 0;
  s->quietAddresses.clear();
  s->quietLineAt = now;
}

// Writes the connect lines of the clients that have stayed kQuietWithin
// without a message, once the first of them is due.
void announceDue(EchoServer* s, Clock::time_point now) {
  if (s->unannounced <= 0 || now < s->announceDue) return;
  Clock::time_point next = now + kQuietWithin;
  for (auto& [c, info] : s->clients) {
    if (info.announced) continue;
    if (now - info.connectedAt >= kQuietWithin) {
      announce(s, &info);
    } else {
      next = std::min(next, info.connectedAt + kQuietWithin);
    }
  }
  s->announceDue = next;
}

// Records a client just accepted. Its connect line waits until it has sent
// a message or stayed kQuietWithin: a health check that connects and goes
// makes no lines of its own. Its address is the one the transport's accept
// learned (Connection4net::peer): asking the system again would cost a call
// per client.
void accepted(EchoServer* s, Connection4net* c, Clock::time_point now) {
  std::string peer = "an unknown address";
  if (c->peer.sin_family == AF_INET) {
    const char* dotted = inet_ntoa(c->peer.sin_addr);
    if (dotted) peer = std::string(dotted) + ":" + q4log::number(ntohs(c->peer.sin_port));
  }
  uint32_t number = ++s->clientsAccepted;
  std::string label = "client " + q4log::number(number) + " (" + peer + ")";
  {
    std::lock_guard<std::mutex> g(s->clientsLock);
    ClientInfo& info = s->clients[c];
    info.number = number;
    info.announced = !s->clientLog;
    info.label = label;
    info.address = c->peer.sin_addr.s_addr;
    info.peer = peer;
    info.connectedAt = now;
    info.lastHeard = now;
  }
  if (s->clientLog) {
    if (s->unannounced++ == 0) s->announceDue = now + kQuietWithin;
  }
}

}  // namespace q4echo

extern "C" {

uint32_t echo4clientLines(EngineServer* server, char* out, uint32_t size) {
  std::string all;
  if (server) {
    EchoServer* s = echoServerOf(server);
    std::lock_guard<std::mutex> g(s->clientsLock);
    std::vector<const ClientInfo*> order;
    for (const auto& [c, info] : s->clients) order.push_back(&info);
    std::sort(order.begin(), order.end(),
              [](const ClientInfo* a, const ClientInfo* b) { return a->number < b->number; });
    Clock::time_point now = Clock::now();
    for (const ClientInfo* info : order) {
      long seconds = static_cast<long>(
          std::chrono::duration_cast<std::chrono::seconds>(now - info->connectedAt).count());
      all += "Client " + q4log::number(info->number) + " : " + info->peer + ", " +
             q4log::number(seconds) + " s connected, " +
             q4log::number(info->messages.load(std::memory_order_relaxed)) + " messages\n";
    }
  }
  if (out && size > 0) {
    size_t n = std::min<size_t>(all.size(), size - 1);
    memcpy(out, all.data(), n);
    out[n] = '\0';
  }
  return static_cast<uint32_t>(all.size());
}

}  // extern "C"
