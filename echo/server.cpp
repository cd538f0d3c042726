// The echo engine's server: it drives the transport in its order of use,
// answers every native message with one message of the same length and bytes,
// and echoes a Java client's bytes back to it.
//
// One pass of the host's loop: engine4serverNextMessage hands out a queued
// message and engine4serverProcessMessage sends it back; with nothing queued
// engine4serverIdle drops clients that have gone and engine4serverStep
// accepts waiting clients and receives the next message.
#include <stdio.h>
#include <string.h>
#include <q4/waitone.h>
#include <winsock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "echo/echo.h"
#include "echo/internal.h"
#include "echo/config.h"
#include "engine/list.h"
#include "echo/loader.h"
#include "transport/report.h"
#include "common/log.h"

namespace {

// Clients accepted at most in one step, so that a flood of connects cannot
// keep the step from receiving.
constexpr int kAcceptsPerStep = 16;
// Idle clients are looked for when the first of them is due, but at most
// this often, so that a server under load does not walk its clients on
// every pass.
constexpr std::chrono::milliseconds idleCheckGap{5};
// A gap longer than this between two idle passes is a pause of the whole
// server (a long step, or the process stopped; the transport's waits end
// within half a second): the clients' silence does not run through it.
constexpr std::chrono::milliseconds pauseGap{1000};

using Clock = std::chrono::steady_clock;

// A connection that closes within this time without a whole message is a
// quiet one (a balancer's health check, a port scan): it makes no lines of
// its own, and a client is logged as connected only once it has sent a
// message or stayed this long.
constexpr Clock::duration kQuietWithin = std::chrono::seconds(1);
// The count of quiet connections is written at most this often.
constexpr Clock::duration kQuietLineGap = std::chrono::seconds(60);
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

// An address in the count of quiet connections. (A type of this file's own:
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
  EngineServer server;      // the part the host and the transport read
  std::atomic<int> halted;  // 1 once echo4halt was called
  TransportApi api;         // the loaded transport
  bool socketsStarted;      // our own WSAStartup succeeded
  Socket4net* net;          // the listening transport, null before init
  Connection4net* pending;  // prepared for the next accept, or null
  EchoMessage* queueHead;   // received messages not yet answered
  EchoMessage* queueTail;   // last queued message
  bool sweep;               // a client may have gone: check them in idle
  bool acceptDue;           // a client may be waiting to be accepted
  std::chrono::steady_clock::time_point lastFullSweep;  // every client asked then
  Clock::duration idleLimit;        // a client silent longer is dropped; zero: never
  Clock::time_point nextIdleCheck;  // when engine4serverIdle next looks for idle clients
  Clock::time_point lastIdlePass;   // when engine4serverIdle last ran (with a time-out)
  // Each accepted client. The server thread alone changes the map, and does
  // so holding clientsLock; other threads read it (echo4clientLines) holding
  // it too.
  std::unordered_map<Connection4net*, ClientInfo> clients;
  std::mutex clientsLock;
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

EchoServer* echoServerOf(EngineServer* server) {
  return reinterpret_cast<EchoServer*>(server);
}

// Sets the number of connected clients, for the transport and for readers
// on other threads.
void setClientCount(EchoServer* s, uint16_t count) {
  s->server.clientCount = count;
  s->clientsShown.store(count, std::memory_order_relaxed);
}

// Calls visit(connection) for each listed connection, first to last; a
// visit may release the connection it is given (q4::walkList).
template <typename Visit>
void forEachConnection(Socket4net* net, Visit visit) {
  q4::walkList<Connection4net>(net->connections, [&](Connection4net* c, int32_t) { visit(c); });
}

void enqueue(EchoServer* s, EchoMessage* m) {
  m->next = nullptr;
  if (s->queueTail) {
    s->queueTail->next = m;
  } else {
    s->queueHead = m;
  }
  s->queueTail = m;
}

// Forgets every queued message of connection c (all of them when c is null).
void dropQueued(EchoServer* s, Connection4net* c) {
  EchoMessage** at = &s->queueHead;
  s->queueTail = nullptr;
  while (*at) {
    EchoMessage* m = *at;
    if (!c || m->from == c) {
      *at = m->next;
      engine4messageFree(s->server.context, &m->message);
    } else {
      s->queueTail = m;
      at = &m->next;
    }
  }
}

// The client's record, null for a connection the engine never saw accepted.
ClientInfo* infoOf(EchoServer* s, Connection4net* c) {
  auto it = s->clients.find(c);
  return it == s->clients.end() ? nullptr : &it->second;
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

// Why the transport dropped c, in words.
const char* dropCause(Connection4net* c) {
  switch (c->dropReason) {
    case NET4DROP_CLOSED:
      return "the client closed the connection";
    case NET4DROP_RESET:
      return "the connection was reset";
    case NET4DROP_STALLED:
      return "stalled in the middle of a message";
    case NET4DROP_OUTPUT:
      return "output not drained: the client did not take its replies";
    case NET4DROP_LENGTHS:
      return "sent a message whose lengths are out of bounds";
    case NET4DROP_JAVA:
      return "the Java client went";
    case NET4DROP_URGENT:
      return "urgent data or a socket failure";
    default:
      return "the client has gone";
  }
}

// The listed connection at position (from 1), or null. The transport serves
// its connections in turn, so the position asked for is mostly the one after
// the last one asked for, or the first: the walk starts at the cursor when it
// can, instead of at the start of the list for every message.
Connection4net* connectionAt(EchoServer* s, int32_t position) {
  const EngineList& list = s->net->connections;
  if (!list.last || position < 1) return nullptr;
  EngineLink* link = list.last->next;
  int32_t at = 1;
  if (s->cursor && position >= s->cursorAt) {
    link = &s->cursor->link;
    at = s->cursorAt;
  }
  while (at < position) {
    if (link == list.last) return nullptr;
    link = link->next;
    at++;
  }
  s->cursor = reinterpret_cast<Connection4net*>(link);
  s->cursorAt = at;
  return s->cursor;
}

// Sends the disconnect notice to c, takes it out of the list and frees it;
// logs why (cause).
void release(EchoServer* s, Connection4net* c, const char* cause, bool atStop = false) {
  s->cursor = nullptr;  // the positions after c move up
  dropQueued(s, c);
  auto it = s->clients.find(c);
  ClientInfo* info = it != s->clients.end() ? &it->second : nullptr;
  Clock::time_point now = info && s->clientLog ? Clock::now() : Clock::time_point();
  if (info && !info->announced && info->messages.load(std::memory_order_relaxed) == 0 &&
      now - info->connectedAt < kQuietWithin) {
    // A quiet connection: counted, not logged. One still open at the stop
    // is not counted: it may be the stop's own wake (q4echo's).
    s->unannounced--;
    info->announced = true;
    if (!atStop) {
      if (s->quietCount++ == 0) s->quietSince = now;
      // One that went before its address could be read counts without one.
      if (info->address != 0 && s->quietAddresses.size() < kQuietAddressesMax) {
        s->quietAddresses.insert({info->address});
      }
      countQuiet(s, now, false);
    }
  } else if (info && s->clientLog) {
    if (!info->announced) announce(s, info);
    long seconds = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(now - info->connectedAt).count());
    echoEvent(true, (std::string("client disconnected: ") + cause).c_str(),
              "q4dll: " + info->label + " disconnected: " + cause + "; " + q4log::number(seconds) +
                  " s connected, " + q4log::number(info->messages.load(std::memory_order_relaxed)) +
                  " messages");
  }
  {
    EchoDoing closing(EchoStep::close, nullptr, info ? info->label.c_str() : nullptr);
    s->api.connectionDisconnect(c);
    s->api.connectionFree(c);
  }
  if (info) {
    std::lock_guard<std::mutex> g(s->clientsLock);
    s->clients.erase(it);
  }
  if (s->server.clientCount > 0)
    setClientCount(s, static_cast<uint16_t>(s->server.clientCount - 1));
}

// Gets a prepared connection into s->pending; false after a report.
bool preparePending(EchoServer* s) {
  if (s->pending) return true;
  Connection4net* c = s->api.connectionAlloc(s->net, ENGINE4VERSION);
  if (!c) return false;
  s->api.connectionInit(c, s->net);
  s->api.socketConnectClient(s->net, nullptr, c);
  s->pending = c;
  return true;
}

// Everything of a server after engine4serverInit, in the transport's order.
void teardown(EchoServer* s) {
  dropQueued(s, nullptr);
  if (s->net) {
    forEachConnection(s->net,
                      [&](Connection4net* c) { release(s, c, "the server stopped", true); });
    countQuiet(s, Clock::now(), true);
    if (s->pending) {
      s->api.connectionFree(s->pending);
      s->pending = nullptr;
    }
    if (s->net->listenSocket != 0 && s->net->listenSocket != INVALID_SOCKET) {
      s->api.socketInitUndo(s->net);
    }
    // A free whose clean-up of Windows Sockets failed (reported) leaves the
    // object allocated, and the transport is unloaded next: the block is
    // engine memory, released here.
    if (s->api.socketFree(s->net) != 0) engine4free(s->net);
    s->net = nullptr;
  }
  {
    std::lock_guard<std::mutex> g(s->clientsLock);
    s->clients.clear();
  }
  setClientCount(s, 0);
  unloadTransport(&s->api);
  if (s->server.context && s->server.context->server == s) s->server.context->server = nullptr;
  if (s->socketsStarted) {
    WSACleanup();
    s->socketsStarted = false;
  }
}

// 1 when socket has something to read (bytes or the end of the stream) now.
int readableNow(SOCKET socket) {
  return q4ws::waitOne(socket, q4ws::Awaited::readable, 0);
}

// Echoes the bytes waiting on a Java client's socket: 0 done (or nothing to
// do), negative when the peer has gone or the echo failed.
int32_t javaEcho(SOCKET socket, uint16_t firstWordRead) {
  u_long waiting = 0;
  if (ioctlsocket(socket, FIONREAD, &waiting) != 0) return -1;
  if (waiting == 0) {
    // Readable with nothing waiting is the end of the stream or a failure,
    // unless the marker alone was read just now or nothing is readable.
    if (firstWordRead || readableNow(socket) != 1) return 0;
    char probe;
    int got = recv(socket, &probe, 1, MSG_PEEK);
    if (got > 0) return 0;
    if (got < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return 0;
    return -1;
  }
  char buffer[ENGINE4MESSAGE_SIZE];
  while (waiting > 0) {
    int want =
        waiting < sizeof buffer ? static_cast<int>(waiting) : static_cast<int>(sizeof buffer);
    int got = recv(socket, buffer, want, 0);
    if (got <= 0) return -1;
    waiting -= static_cast<u_long>(got);
    int sent = 0;
    while (sent < got) {
      int rc = send(socket, buffer + sent, got - sent, 0);
      if (rc > 0) {
        sent += rc;
        continue;
      }
      // A full socket means the client has stopped reading its echoes:
      // it is let go at once, since waiting for it would hold every other
      // client of the one server thread.
      return -1;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

EngineServer* engine4serverAlloc(void) {
  void* block = echoAllocate(echoKindServer, sizeof(EchoServer));
  if (!block) return nullptr;
  EchoServer* s = new (block) EchoServer();
  memset(&s->api, 0, sizeof s->api);
  strcpy(s->name, ECHO4DEFAULT_NAME);
  return &s->server;
}

int32_t engine4serverInit(EngineServer* server, EngineContext* context, const char* commandLine) {
  if (!server || !context) return -1;
  EchoServer* s = echoServerOf(server);
  if (s->net) return -1;  // already initialised
  EchoStarting start;     // a failure below tells the service manager its cause
  s->server.context = context;
  setClientCount(s, 0);
  context->server = s;

  // The command line names the configuration file and may give the port.
  EchoSettings settings;
  int32_t read = echoReadSettings(commandLine, &settings);
  // Reported by echoReadSettings; whatever the reason, the file has to be
  // changed before a start can succeed.
  if (read < 0) return ENGINE4ERROR_CONFIG;
  memcpy(s->name, settings.name, sizeof s->name);
  s->clientLog = settings.clientLog;
  const char* port = settings.port;
  s->idleLimit =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(settings.timeout));
  s->nextIdleCheck = s->lastIdlePass = Clock::now();

  WSADATA data;
  int started = WSAStartup(0x0101, &data);
  if (started != 0) return q4net::reportSocketError(context, started);
  s->socketsStarted = true;

  char why[512];
  if (!loadTransport(&s->api, why, sizeof why)) {
    int32_t status = engine4errorDescribe(context, echoErrorTransport, 0, why, nullptr, nullptr);
    teardown(s);
    return status;
  }

  s->net = s->api.socketAlloc(server);
  if (!s->net) {
    teardown(s);
    return -1;
  }
  int32_t rc;
  {
    EchoDoing listening(EchoStep::listen, port);
    rc = s->api.socketInitServer(s->net, nullptr, port);
  }
  if (rc != 0) {
    teardown(s);
    return rc < 0 ? rc : -1;
  }

  sockaddr_in bound;
  memset(&bound, 0, sizeof bound);
  int length = sizeof bound;
  if (getsockname(s->net->listenSocket, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    int32_t status;
    {
      EchoDoing listening(EchoStep::listen, port);
      status = q4net::reportSocketError(context, WSAGetLastError());
    }
    teardown(s);
    return status;
  }
  s->port.store(ntohs(bound.sin_port));
  printf("listening on port %u\n", static_cast<unsigned>(s->port.load()));
  fflush(stdout);
  echoEvent(false, "start",
            "q4dll: started: server " + std::string(s->name) + ", configuration file " +
                (settings.file[0] ? settings.file : "none (defaults)") + ", port " +
                q4log::number(s->port.load()) +
                (strspn(port, "0") == strlen(port) ? " (picked by the system)" : "") +
                ", process " + q4log::number(static_cast<long long>(q4log::platform::processId())) +
                (s->clientLog ? "" : "; clients are not logged (LOGGING F)"));
  start.succeeded();
  return 0;
}

int32_t engine4serverInitUndo(EngineServer* server) {
  if (!server) return 0;
  teardown(echoServerOf(server));
  return 0;
}

void engine4serverFree(EngineServer* server) {
  if (!server) return;
  EchoServer* s = echoServerOf(server);
  teardown(s);
  s->~EchoServer();
  echoRelease(s);
  // The lines of the clients dropped are written now, while the writer's
  // thread surely runs (at the program's end Windows stops it before the
  // engine's clean-up); a standard error that takes nothing costs this once.
  q4log::flush(q4log::kEndFlushMs);
}

int32_t engine4serverHalted(EngineServer* server) {
  if (!server) return 1;
  return echoServerOf(server)->halted.load() ? 1 : 0;
}

const char* engine4serverName(EngineServer* server) {
  return server ? echoServerOf(server)->name : nullptr;
}

const char* engine4serverProtocol(EngineServer* server) {
  return server ? "TCP/IP" : nullptr;
}

int32_t engine4serverClientCount(EngineServer* server) {
  return server ? echoServerOf(server)->clientsShown.load(std::memory_order_relaxed) : 0;
}

EngineMessage* engine4serverNextMessage(EngineServer* server) {
  if (!server) return nullptr;
  EchoServer* s = echoServerOf(server);
  EchoMessage* m = s->queueHead;
  if (!m) return nullptr;
  s->queueHead = m->next;
  if (!s->queueHead) s->queueTail = nullptr;
  m->next = nullptr;
  return &m->message;
}

int32_t engine4serverProcessMessage(EngineServer* server, EngineMessage* message) {
  if (!server || !message) return 0;
  EchoServer* s = echoServerOf(server);
  EchoMessage* m = echoMessageOf(message);
  Connection4net* c = m->from;
  m->from = nullptr;
  if (c && s->net) {
    // The received bytes lie in the buffer exactly as they came; sending the
    // buffer back sends the same length (the two header lengths) and bytes.
    EchoDoing sending(EchoStep::send, nullptr, m->label);
    int32_t rc = s->api.connectionSend(c, message);
    if (rc != 0 || !c->connected) s->sweep = true;
  }
  engine4messageFree(server->context, message);
  return 0;
}

// True when the system or the transport holds something from c that the
// engine has not received yet: bytes waiting on its socket (or its end), or
// input in hand. Such a client is not silent, however long the server was
// busy elsewhere (a long step, or stopped as a whole).
bool holdsInput(Connection4net* c) {
  return c->inputHave > 0 || c->ready || (c->socket != 0 && readableNow(c->socket) == 1);
}

// Drops every client that has sent nothing for longer than the idle limit:
// silent clients would otherwise hold every connection the transport can
// serve. A client is judged only after a look at what waits for it
// (holdsInput): one whose message came while the server was busy is heard
// first, by the receive. Looks again when the first of the others is due (a
// client heard since then is due later, never sooner), at most every
// idleCheckGap.
void dropIdleClients(EchoServer* s) {
  Clock::time_point now = Clock::now();
  Clock::duration gap = now - s->lastIdlePass;
  s->lastIdlePass = now;
  if (gap > pauseGap) {
    // What a client said before the pause still counts, the pause does not.
    for (auto& [c, info] : s->clients) info.lastHeard = std::min(info.lastHeard + gap, now);
    s->nextIdleCheck = now;
  }
  if (now < s->nextIdleCheck) return;
  // A client is due once it has been silent for longer than the limit.
  const Clock::duration beyond = std::chrono::milliseconds(1);
  Clock::time_point next = now + s->idleLimit + beyond;
  forEachConnection(s->net, [&](Connection4net* c) {
    ClientInfo* info = infoOf(s, c);
    if (!info) return;
    if (now - info->lastHeard > s->idleLimit && holdsInput(c)) {
      next = std::min(next, now + idleCheckGap);
    } else if (now - info->lastHeard > s->idleLimit) {
      std::string cause =
          "idle for longer than TIMEOUT (" +
          q4log::number(std::chrono::duration_cast<std::chrono::seconds>(s->idleLimit).count()) +
          " s)";
      release(s, c, cause.c_str());
    } else {
      next = std::min(next, info->lastHeard + s->idleLimit + beyond);
    }
  });
  s->nextIdleCheck = std::max(next, now + idleCheckGap);
}

// Tells the transport how long its next wait may be: until the next idle
// check is due (the transport's own bound applies without a time-out).
void limitWait(EchoServer* s) {
  if (s->idleLimit == Clock::duration::zero()) return;
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(s->nextIdleCheck - Clock::now());
  s->net->waitLimitMs = static_cast<int32_t>(std::clamp<int64_t>(left.count() + 1, 1, 1000));
}

void engine4serverIdle(EngineServer* server) {
  if (!server) return;
  EchoServer* s = echoServerOf(server);
  if (!s->net) return;
  if (s->unannounced > 0 || s->quietCount > 0) {
    Clock::time_point now = Clock::now();
    announceDue(s, now);
    countQuiet(s, now, false);
  }
  if (s->idleLimit != Clock::duration::zero()) dropIdleClients(s);
  if (!s->sweep) return;
  s->sweep = false;
  // Clients the transport has dropped are released at once. Asking every
  // client costs system calls per client, so that is done at most once a
  // second: a burst of connects would otherwise cost time quadratic in the
  // number of clients, and a client that went is dropped by the receive
  // anyway once its socket reads as closed.
  auto now = std::chrono::steady_clock::now();
  bool full = now - s->lastFullSweep >= std::chrono::seconds(1);
  if (full) s->lastFullSweep = now;
  forEachConnection(s->net, [&](Connection4net* c) {
    if ((full || !c->connected) && s->api.connectionDisconnected(c) == 1) {
      release(s, c, dropCause(c));
    }
  });
}

int32_t engine4serverStep(EngineServer* server) {
  if (!server) return -1;
  EchoServer* s = echoServerOf(server);
  if (!s->net) return -1;
  if (s->halted.load()) return ENGINE4STEP_GO_ON;

  // A waiting client makes the receive return null, so the listening socket
  // needs a look only then (and while nobody is connected): one system call
  // less per message. The transport bounds an accept's wait only while
  // nobody is connected.
  if (s->server.clientCount == 0) limitWait(s);
  for (int i = 0;
       i < kAcceptsPerStep && (s->acceptDue || s->server.clientCount == 0) && !s->halted.load();
       i++) {
    if (!preparePending(s)) return ENGINE4STEP_CLEAR_ERROR;
    int32_t rc;
    {
      EchoDoing accepting(EchoStep::accept);
      rc = s->api.socketConnected(s->net);
    }
    if (rc == 0) {
      s->acceptDue = false;
      break;
    }
    if (rc == 1 && s->halted.load()) {
      // Accepted as the server stops: the connect of a stop that wakes the
      // loop (q4echo's), or a client that would only be told that the
      // server stopped. Not a client of this server: let go unlogged.
      Connection4net* c = s->pending;
      s->pending = nullptr;
      s->api.connectionDisconnect(c);
      s->api.connectionFree(c);
      return ENGINE4STEP_GO_ON;
    }
    if (rc == 1 || q4::listHolds(s->net->connections, s->pending)) {
      // Accepted; also after a failed option, when the connection is listed
      // already (the sweep then finds it dropped or alive).
      accepted(s, s->pending, Clock::now());
      s->pending = nullptr;
      setClientCount(s, static_cast<uint16_t>(s->server.clientCount + 1));
    }
    if (rc != 1) {
      s->sweep = true;
      return ENGINE4STEP_CLEAR_ERROR;
    }
    // The next client's connection is ready before it comes, whether or
    // not this step looks for it.
    if (!preparePending(s)) return ENGINE4STEP_CLEAR_ERROR;
  }

  if (s->server.clientCount == 0 || s->halted.load()) return ENGINE4STEP_GO_ON;
  limitWait(s);
  EngineMessage* message;
  {
    EchoDoing receiving(EchoStep::receive);
    message = s->api.socketReceive(s->net);
  }
  if (!message) {
    // Nothing for us: a time-out, a new client, a Java client served or a
    // client dropped. The next idle looks for clients that have gone, the
    // next step for clients waiting when the receive saw one (an accept
    // that finds nobody is a system call for nothing).
    s->sweep = true;
    s->acceptDue = s->net->clientWaiting != 0;
    return ENGINE4STEP_GO_ON;
  }
  EchoMessage* m = echoMessageOf(message);
  m->from = connectionAt(s, s->net->lastServed);
  if (!m->from) {
    engine4messageFree(server->context, message);
    return ENGINE4STEP_GO_ON;
  }
  // The record's label goes with the message, so that its send needs no
  // second look-up; the record lives as long as the connection, whose
  // queued messages its release drops first.
  ClientInfo* info = heardFrom(s, m->from);
  m->label = info ? info->label.c_str() : nullptr;
  enqueue(s, m);
  return ENGINE4STEP_GO_ON;
}

int32_t java4processMessage(EngineContext* context, SOCKET socket, uint32_t,
                            uint16_t firstWordRead) {
  int32_t rc = javaEcho(socket, firstWordRead);
  EchoServer* s = context ? static_cast<EchoServer*>(context->server) : nullptr;
  if (!s || !s->net) return rc;
  // The engine is handed the socket; its connection is the listed one that
  // holds it, looked for only when something is to be noted on it.
  auto clientOf = [&]() {
    return q4::walkList<Connection4net>(
        s->net->connections, [&](Connection4net* c, int32_t) { return c->socket == socket; });
  };
  if (rc == 0) {
    // The transport hands a Java client over when its socket is readable.
    if (Connection4net* c = clientOf()) heardFrom(s, c);
  } else if (rc < 0) {
    // The peer has gone. Mark its connection dropped here as well: the
    // transport does not look at the result when it serves the client in its
    // second round, and a closed socket stays readable for ever.
    if (Connection4net* c = clientOf()) s->api.connectionConnected(c, 0);
    s->sweep = true;
  }
  return rc;
}

void echo4halt(EngineServer* server) {
  if (server) echoServerOf(server)->halted.store(1);
}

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

uint16_t echo4port(EngineServer* server) {
  return server ? echoServerOf(server)->port.load() : 0;
}

}  // extern "C"
