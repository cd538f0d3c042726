// The echo engine's server: it drives the transport in its order of use,
// answers every native message with one message of the same length and bytes,
// and echoes a Java client's bytes back to it.
//
// One pass of the host's loop: engine4serverNextMessage hands out a queued
// message and engine4serverProcessMessage sends it back; with nothing queued
// engine4serverIdle drops clients that have gone and engine4serverStep
// accepts waiting clients and receives the next message.
//
// The records of the clients are clients.cpp, the Java echo java.cpp.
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
#include "echo/server.h"

using namespace q4echo;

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
  ClientInfo* info = infoOf(s, c);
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
  if (info) forget(s, c);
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
  forgetAll(s);
  setClientCount(s, 0);
  unloadTransport(&s->api);
  if (s->server.context && s->server.context->server == s) s->server.context->server = nullptr;
  if (s->socketsStarted) {
    WSACleanup();
    s->socketsStarted = false;
  }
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
    if (now - info->lastHeard <= s->idleLimit) {
      next = std::min(next, info->lastHeard + s->idleLimit + beyond);
    } else if (holdsInput(c)) {
      next = std::min(next, now + idleCheckGap);
    } else {
      std::string cause =
          "idle for longer than TIMEOUT (" +
          q4log::number(std::chrono::duration_cast<std::chrono::seconds>(s->idleLimit).count()) +
          " s)";
      release(s, c, cause.c_str());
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
  Clock::time_point now = Clock::now();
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

void echo4halt(EngineServer* server) {
  if (server) echoServerOf(server)->halted.store(1);
}

uint16_t echo4port(EngineServer* server) {
  return server ? echoServerOf(server)->port.load() : 0;
}

}  // extern "C"
