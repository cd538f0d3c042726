// The model test of engine call orders (see call_model.h).
#include "tests/transport/model/call_model.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <winsock.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <random>
#include <thread>

#include "transport/transport.h"

#include "engine/list.h"
#include "tests/engine/fake_engine.h"
#include "tests/transport/socket_helpers.h"
#include "transport/internal.h"

namespace q4model {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bounds of one run.
constexpr int kClientsMost = 6;
constexpr int kStepsMost = 300;
constexpr int kSlowStepMs = 25;   // longest slow engine step
constexpr int kSlowTotalMs = 60;  // all slow steps of a run together
// The engine answers what it holds before it takes more: with this many
// echoes not yet sent it sends one first (an engine that hoards replies
// would overflow any bounded queue, which is not the transport's fault).
constexpr size_t kEchoesHeld = 4;
// The end: rounds of pushing, reading and serving until everything owed
// has arrived, within a deadline.
constexpr int kEndRounds = 3000;
constexpr milliseconds kEndDeadline{4000};
constexpr milliseconds kNoticeDeadline{1000};
constexpr long kStreamEndWaitMs = 300;
// A slow reader takes at most this much a read.
constexpr int kSlowRead = 512;
// Bytes of Java traffic queued by one step at most.
constexpr int kJavaPiece = 64;

enum class Reads { fast, slowly, never };

// How a client's own stream ended.
enum class Ending {
  open,
  halfClosing,  // shuts its sending side once all it queued has left
  halfClosed,   // shutdown(SD_SEND) done: still reads
  closed,       // closed its socket
  reset,        // closed its socket with a reset
};

const char* nameOf(Reads r) {
  return r == Reads::fast ? "fast" : r == Reads::slowly ? "slowly" : "never";
}

struct Connection;

// A client on its own socket, as the model sees it.
struct Client {
  int number = 0;  // from 1, in the order of connecting
  SOCKET socket = INVALID_SOCKET;
  u_short port = 0;   // its own port
  bool java = false;  // sends the Java marker first
  Reads reads = Reads::fast;
  Ending ending = Ending::open;
  std::string unsent;                 // queued, not yet taken by its socket
  uint64_t pushed = 0;                // bytes its socket took
  uint64_t queued = 0;                // bytes queued in all
  std::vector<std::string> messages;  // native: every message queued, in order
  std::vector<uint64_t> messageEnds;  // native: where each ends in the stream
  size_t delivered = 0;               // native: messages the engine got
  std::string javaSent;               // Java: what follows the marker, as queued
  size_t javaTaken = 0;               // Java: of javaSent, what the handler read
  std::string received;               // what the server sent it
  bool endSeen = false;               // read the end of the server's stream
  bool resetSeen = false;             // a read failed: the server reset it
  bool sendFailed = false;            // a send failed: it sends nothing more
  bool damaged = false;               // wrong bytes came: not looked at further
  Connection* conn = nullptr;         // its accepted connection

  bool canRead() const {
    return socket != INVALID_SOCKET && !endSeen && !resetSeen &&
           (ending == Ending::open || ending == Ending::halfClosing ||
            ending == Ending::halfClosed);
  }
  // Messages whose every byte its socket took.
  size_t wholeSent() const {
    return static_cast<size_t>(std::upper_bound(messageEnds.begin(), messageEnds.end(), pushed) -
                               messageEnds.begin());
  }
};

// A connection the engine made, as the model sees it.
struct Connection {
  Connection4net* c = nullptr;  // not to be read once freed
  int number = 0;               // from 1, in the order of preparing
  Client* client = nullptr;     // null until accepted
  uint32_t id = 0;              // its id once accepted
  bool listed = false;          // in the transport's list
  bool disconnected = false;    // disconnect called
  bool freed = false;
  bool endedEarly = false;   // the engine disconnected it before the run's end
  bool dropSeen = false;     // its drop was looked at already
  bool javaCalled = false;   // the Java handler was called for it
  std::string sent;          // the bytes the engine sent it, in order
  std::string notice;        // the notice the transport may send after them
  std::string noticeMask;    // per notice byte: 1 where its value is fixed
  bool noticeOwed = false;   // the client must get the notice whole
  bool endsInOrder = false;  // its stream must end in order (no reset) after the notice
};

// An echo the engine holds, to be sent to the connection its message came from.
struct Echo {
  Connection* to;
  EngineMessage* message;
};

// Reads the input's bytes in order; 0 once they are used up.
struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool done() const { return at >= size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
};

struct Run {
  Socket4net* net = nullptr;
  u_short port = 0;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::unique_ptr<Connection>> connections;  // in the order prepared
  Connection* pending = nullptr;                         // prepared, not yet accepted
  std::deque<Echo> echoes;
  bool refusalArmed = false;  // the next message buffer is refused
  size_t reportsSeen = 0;
  int slowMs = 0;
  int step = 0;
  bool ending = false;  // the end of the run: disconnects no longer count as early
  Outcome* out = nullptr;
};

Run* current = nullptr;  // for the Java handler

// The text of a printf format and its arguments.
std::string formatted(const char* format, va_list args) {
  char line[512];
  vsnprintf(line, sizeof line, format, args);
  return line;
}

// Adds a line to the trace.
void note(Run& r, const char* format, ...) __attribute__((format(printf, 2, 3)));
void note(Run& r, const char* format, ...) {
  va_list args;
  va_start(args, format);
  r.out->trace += std::to_string(r.step) + " " + formatted(format, args) + "\n";
  va_end(args);
}

// Records a finding (the first twenty of a run), and marks it in the trace.
void fail(Run& r, const char* format, ...) __attribute__((format(printf, 2, 3)));
void fail(Run& r, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string finding = "step " + std::to_string(r.step) + ": " + formatted(format, args);
  va_end(args);
  r.out->trace += "  FINDING " + finding + "\n";
  if (r.out->findings.size() < 20) r.out->findings.push_back(finding);
}

// The id a connection from 127.0.0.1 at port gets: the port and the address
// as stored (network order), each read as a little-endian number, added.
uint32_t idOf(u_short port) {
  u_short stored = htons(port);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&stored);
  in_addr address;
  address.s_addr = htonl(INADDR_LOOPBACK);
  const unsigned char* a = reinterpret_cast<const unsigned char*>(&address.s_addr);
  uint32_t portValue = p[0] | (p[1] << 8);
  uint32_t addressValue = a[0] | (a[1] << 8) | (a[2] << 16) | (static_cast<uint32_t>(a[3]) << 24);
  return portValue + addressValue;
}

uint32_t totalOf(const char* header) {
  return static_cast<uint32_t>(q4net::get16(header + NET4OFFSET_LEN1)) +
         q4net::get16(header + NET4OFFSET_LEN2);
}

Connection* modelOf(Run& r, const Connection4net* c) {
  for (auto& k : r.connections) {
    if (k->c == c && !k->freed) return k.get();
  }
  return nullptr;
}

// What the transport call just made reported: a refused buffer (when one
// was armed), a failed send (where allowed), nothing else; and the engine's
// misuse. True when it reported the refused buffer.
bool takeReports(Run& r, const char* call, bool socketReportAllowed) {
  bool refused = false;
  std::vector<fake::Report> reports = fake::reports();
  for (size_t i = r.reportsSeen; i < reports.size(); i++) {
    const fake::Report& report = reports[i];
    if (report.code == NET4ERROR_MEMORY && report.detail == NET4DETAIL_MEMORY && r.refusalArmed) {
      r.refusalArmed = false;
      refused = true;
    } else if (report.code == NET4ERROR_SOCKET && socketReportAllowed) {
      note(r, "  %s reported %d/%d", call, report.code, report.detail);
    } else {
      fail(r, "%s reported %d/%d", call, report.code, report.detail);
    }
  }
  r.reportsSeen = reports.size();
  std::vector<std::string> misuse = fake::misuse();
  if (!misuse.empty()) {
    fail(r, "%s: the engine saw misuse: %s", call, misuse.front().c_str());
    fake::clearReports();
    r.reportsSeen = 0;
  }
  return refused;
}

// After every transport call, once the model knows what the call did: the
// transport's own invariants, the list against the model, and drops of
// clients that had not ended.
void checkState(Run& r, const char* call) {
  if (const char* broken = q4net::checkInvariants(r.net)) {
    fail(r, "after %s a transport invariant is broken: %s", call, broken);
  }
  std::vector<Connection4net*> inList;
  q4::walkList<Connection4net>(r.net->connections, [&](Connection4net* c, int32_t) {
    inList.push_back(c);
    return inList.size() > 4 * kClientsMost;  // a ring gone wrong ends here
  });
  std::vector<Connection4net*> inModel;
  for (auto& k : r.connections) {
    if (k->listed) inModel.push_back(k->c);
  }
  if (inList != inModel) {
    std::string have, want;
    for (Connection4net* c : inList) {
      Connection* k = modelOf(r, c);
      have += " " + (k ? std::to_string(k->number) : std::string("?"));
    }
    for (auto& k : r.connections) {
      if (k->listed) want += " " + std::to_string(k->number);
    }
    fail(r, "after %s the list holds connections [%s ] where [%s ] were accepted and not taken out",
         call, have.c_str(), want.c_str());
    // Go on from what the transport holds, so that one fault is told once.
    for (auto& k : r.connections) {
      k->listed = std::find(inList.begin(), inList.end(), k->c) != inList.end() && !k->freed;
    }
  }

  for (auto& k : r.connections) {
    if (!k->listed || k->disconnected || k->dropSeen || k->c->connected) continue;
    k->dropSeen = true;
    Client* client = k->client;
    if (client && client->ending == Ending::open && !client->sendFailed) {
      fail(r, "after %s connection %d (client %d) is dropped (reason %d), but its client is open",
           call, k->number, client->number, k->c->dropReason);
    }
  }
}

// takeReports and checkState of a call whose refused buffer changes
// nothing the model follows.
void checkCall(Run& r, const char* call, bool socketReportAllowed = false) {
  takeReports(r, call, socketReportAllowed);
  checkState(r, call);
}

// The expected notice of connection k, as the transport will send it now.
void expectNotice(Connection* k) {
  k->notice.clear();
  k->noticeMask.clear();
  if (k->c->protocol == protocolJava) {
    char java[2];
    q4net::putBig16(java, NET4JAVA_DISCONNECT);
    k->notice.assign(java, 2);
    k->noticeMask.assign(2, 1);
    return;
  }
  std::string notice(NET4HEADER_LEN, '\0');
  std::string mask(NET4HEADER_LEN, 0);
  q4net::putNotice(notice.data(), k->id);
  for (int at : {0, 1, 2, 3, 4, 5, 10, 11, 12, 13}) mask[at] = 1;
  k->notice = notice;
  k->noticeMask = mask;
}

// Looks at the bytes client cl has just received, from offset from on.
void checkReceived(Run& r, Client* cl, size_t from) {
  if (cl->damaged) return;
  Connection* k = cl->conn;
  for (size_t i = from; i < cl->received.size(); i++) {
    char got = cl->received[i];
    if (!k) {
      fail(r, "client %d received bytes before it was accepted", cl->number);
      cl->damaged = true;
      return;
    }
    if (i < k->sent.size()) {
      if (got != k->sent[i]) {
        fail(r, "client %d received byte %zu as 0x%02x, the engine sent 0x%02x", cl->number, i,
             static_cast<unsigned char>(got), static_cast<unsigned char>(k->sent[i]));
        cl->damaged = true;
        return;
      }
      continue;
    }
    size_t j = i - k->sent.size();
    if (!k->disconnected) {
      fail(r, "client %d received %zu bytes past the %zu the engine sent it, before any disconnect",
           cl->number, cl->received.size() - k->sent.size(), k->sent.size());
      cl->damaged = true;
      return;
    }
    if (j >= k->notice.size()) {
      fail(r, "client %d received %zu bytes past its replies and the %zu-byte notice", cl->number,
           cl->received.size() - k->sent.size() - k->notice.size(), k->notice.size());
      cl->damaged = true;
      return;
    }
    if (k->noticeMask[j] && got != k->notice[j]) {
      fail(r, "client %d: byte %zu of its disconnect notice is 0x%02x, not 0x%02x", cl->number, j,
           static_cast<unsigned char>(got), static_cast<unsigned char>(k->notice[j]));
      cl->damaged = true;
      return;
    }
  }
}

// Client actions.

// Offers at most `most` of what cl has queued to its socket, without
// waiting; what the socket does not take stays queued. A client that is to
// half-close does so once nothing is left.
void push(Run&, Client* cl, size_t most = SIZE_MAX) {
  if (cl->socket == INVALID_SOCKET || cl->sendFailed) return;
  if (cl->ending != Ending::open && cl->ending != Ending::halfClosing) return;
  size_t n = std::min(most, cl->unsent.size());
  if (n > 0) {
    int took = send(cl->socket, cl->unsent.data(), static_cast<int>(n), 0);
    if (took > 0) {
      cl->unsent.erase(0, static_cast<size_t>(took));
      cl->pushed += static_cast<uint64_t>(took);
    } else if (took == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK) {
      cl->sendFailed = true;
    }
  }
  if (cl->ending == Ending::halfClosing && cl->unsent.empty()) {
    shutdown(cl->socket, SD_SEND);
    cl->ending = Ending::halfClosed;
  }
}

// Reads what cl's socket holds (fast), or one piece of it (slowly), without
// waiting, and looks at the bytes; notes the end of the stream or a reset.
void readFrom(Run& r, Client* cl, bool fast) {
  if (!cl->canRead()) return;
  char buffer[65536];
  for (;;) {
    int want = fast ? static_cast<int>(sizeof buffer) : kSlowRead;
    int got = recv(cl->socket, buffer, want, 0);
    if (got > 0) {
      size_t from = cl->received.size();
      cl->received.append(buffer, static_cast<size_t>(got));
      checkReceived(r, cl, from);
      if (!fast) return;
      continue;
    }
    if (got == 0) {
      cl->endSeen = true;
    } else if (WSAGetLastError() != WSAEWOULDBLOCK) {
      cl->resetSeen = true;
    }
    return;
  }
}

// What a client reads between steps, by its kind.
void readAsItReads(Run& r) {
  for (auto& cl : r.clients) {
    if (cl->reads == Reads::fast) readFrom(r, cl.get(), true);
    if (cl->reads == Reads::slowly && r.step % 3 == 0) readFrom(r, cl.get(), false);
  }
}

// Connects a new client (up to kClientsMost), of the kind the byte picks: a
// Java client one time in five (its marker queued), reading fast, slowly or
// never. It waits in the listening socket until the engine accepts it.
void connectClient(Run& r, uint8_t kind) {
  if (static_cast<int>(r.clients.size()) >= kClientsMost) return;
  auto cl = std::make_unique<Client>();
  cl->number = static_cast<int>(r.clients.size()) + 1;
  cl->java = kind % 5 == 0;
  cl->reads = (kind >> 3) % 4 == 0   ? Reads::never
              : (kind >> 3) % 4 == 1 ? Reads::slowly
                                     : Reads::fast;
  cl->socket = loop::connectTo(r.port, {.noDelay = true});
  if (cl->socket == INVALID_SOCKET) {
    fail(r, "client %d could not connect", cl->number);
    return;
  }
  u_long on = 1;
  ioctlsocket(cl->socket, FIONBIO, &on);
  cl->port = loop::portOf(cl->socket);
  if (cl->java) {
    char marker[2];
    q4net::putBig16(marker, NET4JAVA_MARKER);
    cl->unsent.assign(marker, 2);
    cl->queued = 2;
  }
  note(r, "client %d connects (%s, reads %s)", cl->number, cl->java ? "Java" : "native",
       nameOf(cl->reads));
  r.clients.push_back(std::move(cl));
}

// Queues a message on client cl: a native message of a size the byte picks
// (its bytes its own, with the client's number and its index in the
// engine's part of the header), or a piece of Java traffic.
void queueMessage(Run& r, Client* cl, uint8_t size, uint8_t split) {
  if (cl->ending != Ending::open) return;
  if (cl->java) {
    int n = 1 + size % kJavaPiece;
    std::string bytes(static_cast<size_t>(n), '\0');
    loopback::fillPattern(bytes.data(), bytes.size(),
                          static_cast<uint32_t>(cl->number * 7919 + cl->queued + 1));
    cl->unsent += bytes;
    cl->javaSent += bytes;
    cl->queued += bytes.size();
    note(r, "client %d queues %d Java bytes", cl->number, n);
    return;
  }
  uint32_t low = size & 63;
  uint32_t total = 0;
  switch (size >> 6) {
    case 0:
      total = NET4HEADER_LEN + low;
      break;
    case 1:
      total = NET4HEADER_LEN + low * 16;
      break;
    case 2:
      total = NET4HEADER_LEN + low * 64;
      break;
    default:
      total = NET4MESSAGE_MAX - low * 8;
      break;
  }
  size_t index = cl->messages.size();
  std::string m(total, '\0');
  loopback::fillPattern(m.data(), m.size(),
                        static_cast<uint32_t>(cl->number * 1000003u + index * 7919u + 1));
  uint16_t len1 = static_cast<uint16_t>(total - (total * split) / 256);
  uint16_t len2 = static_cast<uint16_t>(total - len1);
  q4net::putHeader(m.data(), static_cast<uint16_t>(7 + index % 100), len1, len2);
  q4net::put32(&m[16], static_cast<uint32_t>(cl->number));
  q4net::put32(&m[20], static_cast<uint32_t>(index));
  cl->unsent += m;
  cl->queued += m.size();
  cl->messages.push_back(m);
  cl->messageEnds.push_back(cl->queued);
  note(r, "client %d queues message %zu (%u bytes)", cl->number, index, total);
}

// Ends cl's stream: half-closes (once its queue has left), closes, or resets.
void endClient(Run& r, Client* cl, Ending how) {
  if (cl->socket == INVALID_SOCKET || cl->ending == Ending::closed || cl->ending == Ending::reset) {
    return;
  }
  if (how == Ending::halfClosing) {
    if (cl->ending != Ending::open) return;
    cl->ending = Ending::halfClosing;
    note(r, "client %d half-closes once its %zu queued bytes have gone", cl->number,
         cl->unsent.size());
    push(r, cl);
    return;
  }
  if (how == Ending::reset) {
    loop::reset(cl->socket);
  } else {
    closesocket(cl->socket);
  }
  cl->socket = INVALID_SOCKET;
  cl->ending = how;
  note(r, "client %d %s", cl->number, how == Ending::reset ? "resets" : "closes");
}

// Engine calls.

// Gives back the messages of the echoes held for k: they will not be sent.
void freeEchoesOf(Run& r, Connection* k) {
  for (auto it = r.echoes.begin(); it != r.echoes.end();) {
    if (it->to == k) {
      engine4messageFree(fake::context(), it->message);
      it = r.echoes.erase(it);
    } else {
      ++it;
    }
  }
}

// Sends the oldest echo held back to its connection (a send to a client
// that has gone may be reported), and gives its message back.
void sendEcho(Run& r) {
  if (r.echoes.empty()) return;
  Echo e = r.echoes.front();
  r.echoes.pop_front();
  uint32_t total = totalOf(e.message->data);
  Client* cl = e.to->client;
  bool gone =
      cl->ending == Ending::closed || cl->ending == Ending::reset || cl->endSeen || cl->resetSeen;
  int32_t status = connection4netSend(e.to->c, e.message);
  checkCall(r, "send", gone);
  if (status == 0) e.to->sent.append(e.message->data, total);
  note(r, "  echo of %u bytes to connection %d: %d", total, e.to->number, status);
  engine4messageFree(fake::context(), e.message);
}

// Names the message m that came from the connection at lastServed: the
// client whose next message it is, or what else it is.
void credit(Run& r, EngineMessage* m) {
  int32_t at = r.net->lastServed;
  Connection4net* from = q4::listMemberAt<Connection4net>(r.net->connections, at);
  Connection* k = from ? modelOf(r, from) : nullptr;
  uint32_t total = totalOf(m->data);
  std::string bytes(m->data, std::min<uint32_t>(total, NET4MESSAGE_MAX));
  uint32_t sender = total >= 24 ? q4net::get32(m->data + 16) : 0;
  uint32_t index = total >= 24 ? q4net::get32(m->data + 20) : 0;
  if (!k || !k->client) {
    fail(r,
         "a message (client %u's message %u?) credited to position %d, where no accepted "
         "connection is listed",
         sender, index, at);
    engine4messageFree(fake::context(), m);
    return;
  }
  Client* cl = k->client;
  bool next = !cl->java && cl->delivered < cl->messages.size() &&
              cl->messageEnds[cl->delivered] <= cl->pushed && bytes == cl->messages[cl->delivered];
  if (!next) {
    std::string what = "bytes no client sent";
    for (auto& other : r.clients) {
      for (size_t i = 0; i < other->messages.size(); i++) {
        if (other->messages[i] != bytes) continue;
        what = "client " + std::to_string(other->number) + "'s message " + std::to_string(i) +
               (i < other->delivered ? " (delivered already)" : "");
      }
    }
    fail(r,
         "the engine got %s, credited to connection %d (client %d%s) at position %d, whose next "
         "message is %zu",
         what.c_str(), k->number, cl->number, cl->java ? ", a Java client" : "", at, cl->delivered);
    engine4messageFree(fake::context(), m);
    return;
  }
  note(r, "  client %d's message %zu (%u bytes), credited to connection %d at position %d",
       cl->number, cl->delivered, total, k->number, at);
  cl->delivered++;
  if (k->disconnected) {
    engine4messageFree(fake::context(), m);  // the engine ended it: no reply
  } else {
    r.echoes.push_back({k, m});
  }
}

// One receive call (after the oldest echo, when the engine holds
// kEchoesHeld); a message is credited and its echo held.
void receive(Run& r) {
  if (r.echoes.size() >= kEchoesHeld) sendEcho(r);
  r.net->waitLimitMs = 1;
  EngineMessage* m = socket4netReceive(r.net);
  checkCall(r, "receive");
  if (!m) {
    note(r, "  receive: nothing");
    return;
  }
  credit(r, m);
}

// Prepares a connection unless one is pending, and lets the transport
// accept a waiting client into it; the model learns which client by its
// port, and checks the id.
void accept(Run& r) {
  if (!r.pending) {
    Connection4net* c = connection4netAlloc(r.net, NET4VERSION);
    checkCall(r, "connection alloc");
    if (!c) return;
    connection4netInit(c, r.net);
    socket4netConnectClient(r.net, nullptr, c);
    auto k = std::make_unique<Connection>();
    k->c = c;
    k->number = static_cast<int>(r.connections.size()) + 1;
    r.pending = k.get();
    r.connections.push_back(std::move(k));
  }
  r.net->waitLimitMs = 1;
  // A client that has gone before it is accepted fails the accept's later
  // steps (its peer address, for one): reported, and listed all the same.
  Client* oldest = nullptr;
  for (auto& each : r.clients) {
    if (!each->conn) {
      oldest = each.get();
      break;
    }
  }
  bool mayFail = oldest && oldest->ending != Ending::open;
  int32_t rc = socket4netConnected(r.net);
  takeReports(r, "accept", mayFail);
  bool listed = q4::listHolds(r.net->connections, r.pending->c);
  if (listed) r.pending->listed = true;
  checkState(r, "accept");
  if (rc != 1 && !(listed && mayFail)) {
    if (rc != 0) fail(r, "accept returned %d", rc);
    return;
  }
  Connection* k = r.pending;
  r.pending = nullptr;
  fake::server()->clientCount++;
  // Its client: the one whose address and port its id is made of (which
  // checks the id); without an id (the accept failed before it was set) the
  // oldest one waiting, as the system accepts in the order of connecting.
  k->id = connection4netId(k->c);
  Client* cl = rc == 1 ? nullptr : oldest;
  if (rc == 1) {
    for (auto& each : r.clients) {
      if (!each->conn && idOf(each->port) == k->id) cl = each.get();
    }
  }
  if (!cl || cl->conn) {
    fail(r, "connection %d was accepted with id %u, which names no client waiting", k->number,
         k->id);
    k->client = nullptr;
    return;
  }
  k->client = cl;
  cl->conn = k;
  note(r, "  accepted client %d into connection %d", cl->number, k->number);
}

// Disconnects k, and works out what its client is then owed.
void disconnect(Run& r, Connection* k) {
  Client* cl = k->client;
  expectNotice(k);
  // A client that reads and has every reply is owed the notice: nothing
  // stands before it. A client that half-closed and was dropped for that
  // alone is owed every reply sent to it, then the notice, then the end of
  // the stream in order; by then a native one has each message it sent.
  bool owed = cl->canRead() && !cl->damaged && cl->received.size() == k->sent.size();
  bool endedInput =
      cl->ending == Ending::halfClosed && !k->c->connected && cl->canRead() && !cl->damaged;
  if (endedInput && cl->delivered != cl->messages.size()) {
    fail(r,
         "client %d half-closed and was dropped with %zu of its %zu messages given to the engine",
         cl->number, cl->delivered, cl->messages.size());
  }
  connection4netDisconnect(k->c);
  // A native notice needs a message buffer: refused, the connection stays
  // listed and no notice goes out.
  bool refused = takeReports(r, "disconnect", false);
  if (!refused) k->listed = false;
  checkState(r, "disconnect");
  k->disconnected = true;
  freeEchoesOf(r, k);  // an engine sends nothing more to a connection it ended
  if (!r.ending) k->endedEarly = true;
  if (!refused) {
    k->noticeOwed = k->noticeOwed || owed || endedInput;
    k->endsInOrder = k->endsInOrder || endedInput;
  }
  note(
      r, "  disconnected connection %d%s%s", k->number, refused ? " (no buffer: still listed)" : "",
      endedInput ? " (its client half-closed: all replies, the notice, an end in order owed)" : "");
}

// Frees k, which the engine has disconnected (its notice perhaps refused).
void release(Run& r, Connection* k) {
  freeEchoesOf(r, k);
  int32_t status = connection4netFree(k->c);
  k->freed = true;
  k->listed = false;
  checkCall(r, "free");
  if (status != 0) fail(r, "free of connection %d returned %d", k->number, status);
  if (k->client) fake::server()->clientCount--;
  note(r, "  freed connection %d", k->number);
}

// As an engine sweeps: each connection the transport dropped, once the
// probe agrees, is disconnected and freed.
void sweep(Run& r) {
  for (auto& k : r.connections) {
    if (!k->listed || !k->client || k->c->connected) continue;
    int32_t gone = connection4netDisconnected(k->c);
    checkCall(r, "probe");
    if (gone != 1) fail(r, "connection %d is dropped, but the probe says %d", k->number, gone);
    note(r, "  sweep: connection %d (client %d) dropped", k->number, k->client->number);
    disconnect(r, k.get());
    release(r, k.get());
  }
}

// The k-th listed connection (k as given, modulo their number), or null.
Connection* listedAt(Run& r, uint8_t k, bool disconnectedOnly = false) {
  std::vector<Connection*> some;
  for (auto& each : r.connections) {
    if (each->freed || !each->client) continue;
    if (disconnectedOnly ? each->disconnected : each->listed) some.push_back(each.get());
  }
  return some.empty() ? nullptr : some[k % some.size()];
}

// The k-th client (modulo their number), or null.
Client* clientAt(Run& r, uint8_t k) {
  return r.clients.empty() ? nullptr : r.clients[k % r.clients.size()].get();
}

// The engine busy with something of its own: 5 to kSlowStepMs ms, within
// the run's kSlowTotalMs.
void slowStep(Run& r, uint8_t b) {
  int ms = std::min(5 + b % (kSlowStepMs - 4), kSlowTotalMs - r.slowMs);
  if (ms <= 0) return;
  r.slowMs += ms;
  note(r, "engine step of %d ms", ms);
  std::this_thread::sleep_for(milliseconds(ms));
}

// One step decoded from the input.
void step(Run& r, Input& in) {
  uint8_t op = in.byte() % 32;
  if (op <= 2) return connectClient(r, in.byte());
  if (op <= 17) {
    Client* cl = clientAt(r, in.byte());
    if (!cl) return;
    if (op <= 7) {  // a whole message
      uint8_t size = in.byte();
      queueMessage(r, cl, size, in.byte());
      return push(r, cl);
    }
    if (op <= 9) {  // part of a message: the rest follows in a later push
      uint8_t size = in.byte();
      uint8_t split = in.byte();
      queueMessage(r, cl, size, split);
      size_t part = cl->unsent.size() * in.byte() / 256;
      note(r, "  client %d sends %zu of its %zu queued bytes", cl->number, part, cl->unsent.size());
      return push(r, cl, part);
    }
    if (op == 10) return push(r, cl);
    if (op == 11) return push(r, cl, 1);  // one byte: a marker or a header in pieces
    if (op <= 13) return readFrom(r, cl, true);
    if (op == 14) return readFrom(r, cl, false);
    if (op == 15) return endClient(r, cl, Ending::halfClosing);
    if (op == 16) return endClient(r, cl, Ending::reset);
    return endClient(r, cl, Ending::closed);
  }
  if (op <= 19) {
    note(r, "engine accepts");
    return accept(r);
  }
  if (op <= 24) {
    int calls = 1 + in.byte() % 4;
    note(r, "engine receives (%d calls)", calls);
    for (int i = 0; i < calls; i++) receive(r);
    return;
  }
  if (op <= 26) {
    note(r, "engine sends an echo (%zu held)", r.echoes.size());
    return sendEcho(r);
  }
  if (op == 27) {
    uint8_t b = in.byte();
    Connection* k = listedAt(r, b);
    if (!k) return;
    note(r, "engine %s connection %d", b & 0x80 ? "releases" : "disconnects", k->number);
    disconnect(r, k);
    if (b & 0x80) release(r, k);
    return;
  }
  if (op == 28) {
    Connection* k = listedAt(r, in.byte(), true);
    if (!k) return;
    note(r, "engine frees connection %d", k->number);
    return release(r, k);
  }
  if (op == 29) {
    note(r, "engine sweeps");
    return sweep(r);
  }
  if (op == 30) {
    note(r, "engine refuses the next message buffer");
    fake::refuseMessageAlloc(1);
    r.refusalArmed = true;
    return;
  }
  slowStep(r, in.byte());
}

// Whether everything owed has arrived: each client that is still there has
// sent all it queued, the engine has each of its whole messages and Java
// bytes, and it has every byte the engine sent it.
bool settled(Run& r) {
  if (!r.echoes.empty()) return false;
  for (auto& cl : r.clients) {
    if (!cl->canRead() || cl->sendFailed || !cl->conn || cl->conn->endedEarly) continue;
    if (!cl->unsent.empty() || cl->ending == Ending::halfClosing) return false;
    if (cl->delivered != cl->messages.size() || cl->javaTaken != cl->javaSent.size()) return false;
    if (!cl->damaged && cl->received.size() < cl->conn->sent.size()) return false;
  }
  return true;
}

// One round of the end: clients send and read all, the engine serves.
void endRound(Run& r) {
  for (auto& cl : r.clients) push(r, cl.get());
  for (auto& cl : r.clients) readFrom(r, cl.get(), true);
  for (int i = 0; i < 4; i++) receive(r);
  while (!r.echoes.empty()) sendEcho(r);
  sweep(r);
}

// The end of a run: every client accepted, what was disconnected freed,
// everything owed delivered, then every connection disconnected and freed,
// and the rules on what each client got.
void finish(Run& r) {
  r.step++;
  note(r, "the end");
  fake::refuseMessageAlloc(1 << 30);  // no more refusals (the count is never reached)
  r.refusalArmed = false;
  for (size_t n = 0; n < r.clients.size() * 2 + 2; n++) {
    accept(r);
  }
  for (auto& k : r.connections) {
    if (k->disconnected && !k->freed && k->client) release(r, k.get());
  }
  Clock::time_point deadline = Clock::now() + kEndDeadline;
  int rounds = 0;
  while (rounds < kEndRounds && Clock::now() < deadline) {
    endRound(r);
    rounds++;
    if (rounds >= 3 && settled(r)) break;
  }
  note(r, "  %d rounds to settle", rounds);
  r.ending = true;

  for (auto& cl : r.clients) {
    if (!cl->conn && cl->socket != INVALID_SOCKET && cl->ending != Ending::closed) {
      fail(r, "client %d was never accepted", cl->number);
    }
    Connection* k = cl->conn;
    if (!k || k->endedEarly || !cl->canRead() || cl->sendFailed || cl->damaged) continue;
    if (!cl->unsent.empty()) {
      fail(r, "client %d still holds %zu bytes the server did not take", cl->number,
           cl->unsent.size());
    }
    if (cl->delivered != cl->messages.size()) {
      fail(r, "the engine got %zu of the %zu messages client %d sent", cl->delivered,
           cl->messages.size(), cl->number);
    }
    if (cl->javaTaken != cl->javaSent.size()) {
      fail(r, "the Java handler got %zu of the %zu bytes client %d sent", cl->javaTaken,
           cl->javaSent.size(), cl->number);
    }
    if (cl->received.size() < k->sent.size()) {
      fail(r, "client %d received %zu of the %zu bytes the engine sent it", cl->number,
           cl->received.size(), k->sent.size());
    }
  }

  // Every connection disconnected; the notices arrive before the frees.
  for (auto& k : r.connections) {
    if (k->listed && k->client) disconnect(r, k.get());
  }
  deadline = Clock::now() + kNoticeDeadline;
  auto noticesIn = [&] {
    for (auto& cl : r.clients) {
      Connection* k = cl->conn;
      if (k && k->noticeOwed && cl->canRead() && !cl->damaged &&
          cl->received.size() < k->sent.size() + k->notice.size()) {
        return false;
      }
    }
    return true;
  };
  while (!noticesIn() && Clock::now() < deadline) {
    for (auto& cl : r.clients) readFrom(r, cl.get(), true);
    std::this_thread::sleep_for(milliseconds(1));
  }
  for (auto& k : r.connections) {
    if (!k->freed && k->client) release(r, k.get());
  }
  if (r.pending) {
    connection4netFree(r.pending->c);
    r.pending->freed = true;
    r.pending = nullptr;
    checkCall(r, "free of the pending connection");
  }
  // What a client then reads is the end of the stream, nothing more.
  for (auto& cl : r.clients) {
    Connection* k = cl->conn;
    if (!k) continue;
    Clock::time_point until = Clock::now() + milliseconds(kStreamEndWaitMs);
    while (cl->canRead() && Clock::now() < until) {
      loop::readable(cl->socket, 10);
      readFrom(r, cl.get(), true);
    }
    bool kept = cl->socket != INVALID_SOCKET;  // it did not close or reset its socket
    if (kept && k->noticeOwed && !cl->damaged &&
        cl->received.size() != k->sent.size() + k->notice.size()) {
      fail(r, "client %d received %zu bytes after its %zu replies, not the %zu-byte notice",
           cl->number, cl->received.size() - std::min(cl->received.size(), k->sent.size()),
           k->sent.size(), k->notice.size());
    }
    if (cl->canRead()) {
      fail(r, "client %d's stream did not end when its connection was freed", cl->number);
    }
    if (kept && k->endsInOrder && !cl->damaged && cl->resetSeen) {
      fail(r, "client %d half-closed, and its stream ended with a reset, not in order", cl->number);
    }
  }
  if (fake::server()->clientCount != 0) {
    fail(r, "the engine's count of clients ends at %u", fake::server()->clientCount);
  }
}

// The engine's Java handler: checks that it was given a listed Java
// client's socket and id, reads what waits, checks it against what the
// client sent, and echoes it. -1 (drop) at the end of the client's stream.
int32_t javaHandler(EngineContext*, SOCKET socket, uint32_t id, uint16_t firstWordRead) {
  Run& r = *current;
  Connection* k = nullptr;
  for (auto& each : r.connections) {
    if (each->listed && each->c->socket == socket) k = each.get();
  }
  if (!k || !k->client) {
    fail(r, "the Java handler was given a socket that no listed connection holds");
    return -1;
  }
  Client* cl = k->client;
  if (!cl->java) fail(r, "the Java handler was given native client %d", cl->number);
  if (id != k->id)
    fail(r, "the Java handler was given id %u for client %d (%u)", id, cl->number, k->id);
  if (firstWordRead != (k->javaCalled ? 0 : 1)) {
    fail(r, "the Java handler was told %u (marker read in this call) for client %d, %s",
         firstWordRead, cl->number, k->javaCalled ? "called before" : "called the first time");
  }
  k->javaCalled = true;
  char buffer[4096];
  for (;;) {
    int got = recv(socket, buffer, sizeof buffer, 0);
    if (got == 0) return -1;
    if (got == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
    std::string bytes(buffer, static_cast<size_t>(got));
    if (cl->javaSent.compare(cl->javaTaken, bytes.size(), bytes) != 0) {
      fail(r,
           "the Java handler read %d bytes of client %d at %zu that it did not send in that "
           "order",
           got, cl->number, cl->javaTaken);
    }
    cl->javaTaken += bytes.size();
    int took = send(socket, buffer, got, 0);
    if (took > 0) k->sent.append(buffer, static_cast<size_t>(took));
    note(r, "  Java handler: %d bytes from client %d, %d echoed", got, cl->number, took);
  }
}

}  // namespace

Outcome runOne(const uint8_t* data, size_t size) {
  static loop::Started sockets;
  Outcome out;
  fake::reset();
  Run r;
  r.out = &out;
  current = &r;
  fake::setJavaHandler(javaHandler);
  r.net = socket4netAlloc(fake::server());
  if (!r.net || socket4netInitServer(r.net, nullptr, "0") != 0) {
    out.findings.push_back("no listening transport");
    return out;
  }
  r.port = loop::portOf(r.net->listenSocket);
  Input in{data, size};
  while (!in.done() && r.step < kStepsMost) {
    r.step++;
    step(r, in);
    readAsItReads(r);
  }
  finish(r);
  if (socket4netInitUndo(r.net) != 0) fail(r, "the listening socket did not close");
  if (socket4netFree(r.net) != 0) fail(r, "the transport was not released");
  takeReports(r, "socket free", false);
  if (fake::liveBlocks() != 0) fail(r, "%d blocks of engine memory left", fake::liveBlocks());
  if (fake::liveMessages() != 0) fail(r, "%d message buffers left", fake::liveMessages());
  for (auto& cl : r.clients) {
    if (cl->socket != INVALID_SOCKET) loop::reset(cl->socket);  // no time-wait left behind
  }
  fake::setJavaHandler(nullptr);
  current = nullptr;
  return out;
}

std::vector<uint8_t> inputOf(uint32_t seed, size_t size) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator());
  return bytes;
}

}  // namespace q4model
