// What the files of the echo engine's server share: the server's state, the
// records of its clients (clients.cpp) and the look at a socket that the
// Java echo (java.cpp) and the idle check make.
#pragma once

#include <stdint.h>
#include <winsock.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <q4/clock.h>

#include "echo/config.h"
#include "echo/internal.h"
#include "echo/loader.h"

namespace q4echo {

// The server's clock (<q4/clock.h>) as a chrono clock: the idle time-out,
// the quiet time and the sweeps are measured on the same clock as the
// transport's budgets, and the wait the engine asks of the transport
// (waitLimitMs) is in its milliseconds.
struct Clock {
  using duration = std::chrono::milliseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<Clock>;
  static constexpr bool is_steady = true;
  static time_point now() { return time_point(duration(q4clock::nowMs())); }
};

// A connection that closes within this time without a whole message is a
// quiet one (a balancer's health check, a port scan): it makes no lines of
// its own, and a client is logged as connected only once it has sent a
// message or stayed this long.
constexpr Clock::duration kQuietWithin = std::chrono::seconds(1);
// Addresses of quiet connections told apart in one count.
constexpr size_t kQuietAddressesMax = 4096;

// What the engine keeps of each accepted client: for the log, the status
// lines and the idle time-out.
struct ClientInfo {
  uint32_t number = 0;                // the engine's id: 1, 2, ... in order of acceptance
  bool announced = false;             // its connect line is written
  std::string label;                  // "client 12 (127.0.0.1:50412)"
  uint32_t address = 0;               // its IPv4 address as stored, 0 while unknown
  std::string peer;                   // "127.0.0.1:50412"
  Clock::time_point connectedAt;      // when it was accepted
  Clock::time_point lastHeard;        // when it last sent something
  std::atomic<uint32_t> messages{0};  // messages it sent that the engine took
};

// An address in the count of quiet connections. (A type of the engine's own:
// a set of a library type would be a template instance that the engine
// library exports.)
struct QuietAddress {
  uint32_t value;
  bool operator==(const QuietAddress&) const = default;
};
struct QuietAddressHash {
  size_t operator()(const QuietAddress& a) const { return a.value; }
};

struct EchoServer {
  EngineServer server;              // the part the host and the transport read
  std::atomic<int> halted;          // 1 once echo4halt was called
  TransportApi api;                 // the loaded transport
  bool socketsStarted;              // our own WSAStartup succeeded
  Socket4net* net;                  // the listening transport, null before init
  Connection4net* pending;          // prepared for the next accept, or null
  EchoMessage* queueHead;           // received messages not yet answered
  EchoMessage* queueTail;           // last queued message
  bool sweep;                       // a client may have gone: check them in idle
  bool acceptDue;                   // a client may be waiting to be accepted
  Clock::time_point lastFullSweep;  // every client asked then
  Clock::duration idleLimit;        // a client silent longer is dropped; zero: never
  Clock::time_point nextIdleCheck;  // when engine4serverIdle next looks for idle clients
  Clock::time_point lastIdlePass;   // when engine4serverIdle last ran (with a time-out)
  // Each accepted client. The server thread alone changes the map, and does
  // so holding clientsLock; other threads read it (echo4clientLines) holding
  // it too.
  std::unordered_map<Connection4net*, ClientInfo> clients;
  std::mutex clientsLock;
  // The record infoOf found last, and its connection: a client that sends
  // message after message is looked up once. (A record stays where it is
  // while the map grows; forget and forgetAll, the only erases, drop it.)
  Connection4net* lastClient = nullptr;
  ClientInfo* lastInfo = nullptr;
  uint32_t clientsAccepted;  // numbers given so far
  bool clientLog;            // log each client's connect and disconnect (LOGGING)
  // Clients whose connect line is not yet written, and when the first of
  // them has stayed kQuietWithin.
  int32_t unannounced;
  Clock::time_point announceDue;
  // Quiet connections since the last line that counted them: how many, from
  // which addresses, since when; and when that line was written.
  uint64_t quietCount;
  std::unordered_set<QuietAddress, QuietAddressHash> quietAddresses;
  Clock::time_point quietSince;
  Clock::time_point quietLineAt;
  // Where the last look-up by list position ended (connectionAt): the
  // connection at position cursorAt. Connections are only ever added at the
  // end, which leaves positions as they are; release forgets the cursor.
  Connection4net* cursor;
  int32_t cursorAt;
  std::atomic<uint16_t> port;  // the port actually bound, host order (read by echo4port)
  // server.clientCount as other threads may read it: the status dialog asks
  // for the count on the GUI thread while the server thread changes it.
  std::atomic<int32_t> clientsShown;
  char name[kEchoNameMax + 1];  // server name: SERVERID of the configuration file
};

inline EchoServer* echoServerOf(EngineServer* server) {
  return reinterpret_cast<EchoServer*>(server);
}

// ---- The records of the clients (clients.cpp) ----
ClientInfo* infoOf(EchoServer* s, Connection4net* c);
void forget(EchoServer* s, Connection4net* c);
void forgetAll(EchoServer* s);
void announce(EchoServer* s, ClientInfo* info);
ClientInfo* heardFrom(EchoServer* s, Connection4net* c);
void countQuiet(EchoServer* s, Clock::time_point now, bool atOnce);
void announceDue(EchoServer* s, Clock::time_point now);
void accepted(EchoServer* s, Connection4net* c, Clock::time_point now);

// ---- The Java echo (java.cpp) ----
int readableNow(SOCKET socket);

}  // namespace q4echo
