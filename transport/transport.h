// Q4SOCK, the TCP/IP transport of the server engine.
//
// The engine loads this library and drives it through the 21 operations
// below, all from its server thread. The transport keeps no global state:
// everything lives in a Socket4net (the listening socket) and one
// Connection4net per client, both allocated from engine memory and owned by
// the engine until it hands them back to socket4netFree / connection4netFree.
//
// Order of use: socket4netAlloc, socket4netInitServer; for each client
// connection4netAlloc, connection4netInit, socket4netConnectClient, then
// socket4netConnected until it accepts; socket4netReceive and the
// connection operations; connection4netDisconnect and connection4netFree;
// at the end socket4netInitUndo and socket4netFree.
//
// Status results: 0 for success, otherwise the status engine4error returned
// for the one failure reported. Socket failures are reported as
// NET4ERROR_SOCKET with a detail from net4errorNumber (80273 to 80322).
#pragma once

#include <stdint.h>
#include <winsock.h>

#include "engine/engine.h"
#include "transport/wire.h"
#include <q4/export.h>

extern "C" {

// Interface version a connection must be asked for.
enum { NET4VERSION = ENGINE4VERSION };

// The largest message of the wire format (transport/wire.h) is as large as
// the engine's message buffer, into which the receive reads it whole.
static_assert(static_cast<int>(NET4MESSAGE_MAX) == static_cast<int>(ENGINE4MESSAGE_SIZE),
              "a received message must fit the engine's message buffer");

// Why the transport dropped a connection (Connection4net::dropReason), for
// the engine's log; the first reason found is kept.
enum {
  NET4DROP_NONE = 0,
  NET4DROP_CLOSED = 1,   // the client closed its end
  NET4DROP_RESET = 2,    // reset, or its socket failed
  NET4DROP_STALLED = 3,  // stopped in the middle of a message
  NET4DROP_OUTPUT = 4,   // did not take its replies: queue full, or no progress
  NET4DROP_LENGTHS = 5,  // sent lengths out of bounds
  NET4DROP_JAVA = 6,     // the engine's Java handler let it go
  NET4DROP_URGENT = 7,   // urgent data, or a failure select reported
};

// Connection kinds (Connection4net::protocol).
enum {
  protocolUnknown = 0,  // no byte read from the client yet
  protocolJava = 1,     // the client sent the Java marker
  protocolNative = 2,   // the client sends native messages
};

// Error codes reported through engine4error; NET4ERROR_MEMORY (a connection
// object or a message buffer) is the engine's out-of-memory code.
enum {
  NET4ERROR_MEMORY = ENGINE4ERROR_MEMORY,
  NET4ERROR_SOCKET_MEMORY = -935,  // the Socket4net itself
  NET4ERROR_VERSION = -1095,       // connection asked for another version
  NET4ERROR_SOCKET = -1320,        // a Windows Sockets call failed
  NET4DETAIL_MEMORY = 90006,
  NET4DETAIL_VERSION = 90110,
};

struct Connection4net;

// What the transport keeps between its calls to accept clients and to serve
// the answer of its last select (accept.cpp, poll.cpp). Zero, as allocated, is the
// state of a new transport: no answer open, accepting, nothing reported.
struct Receive4net {
  // The last select's answer.
  uint8_t answerOpen;   // connections of the last select's answer are still unserved
  uint8_t listenReady;  // a client waits, to be taken once the answer is served
  uint8_t javaServed;   // the current receive call served a Java client
  int64_t answerAt;     // ms: when the last select answered
  int64_t leftAt;       // ms: when the last receive call returned; 0 before the first
  // Accepting.
  uint8_t acceptPaused;       // out of descriptors with no spare: the listening socket rests
  uint8_t descriptorFreed;    // a connection's socket was closed since the pause began
  int64_t pausedAt;           // ms: when accepting paused
  int64_t fullAt;             // ms: since when every place is taken; 0 while one is free
  int64_t exhaustedReportAt;  // ms: last report of accept failing for want of descriptors
  // What the list's owner (q4net::changeList) keeps in step with the
  // connections, so that a receive costs what its ready connections cost,
  // not what the list holds. Each changes only where a connection changed.
  int32_t listedCount;  // members of connections (each knows its position)
  int32_t liveCount;    // listed connections still connected
  // The sets a select watches, kept across calls (a select is given copies):
  // the listening socket first while listenKept, then the live connections
  // that are read, in list order; those with output queued; every live
  // connection.
  uint8_t listenKept;
  uint32_t keptVersion;  // changes with every change of a kept set (never 0 once one is made)
  fd_set keptRead;
  fd_set keptWrite;
  fd_set keptError;
  // The live connections by socket (the members of keptError), a table
  // of open addressing (an owner of null marks a free slot), so that a
  // select's answer finds its connections without a walk.
  int32_t indexCount;
  SOCKET indexSocket[2 * FD_SETSIZE];
  Connection4net* indexOwner[2 * FD_SETSIZE];
  // The ring of ready connections: each live one marked ready, in list
  // order (ring[ringStart] on), which a serve goes round from the one after
  // lastServed.
  int32_t ringStart;
  int32_t ringCount;
  Connection4net* ring[FD_SETSIZE];
  // The stall deadlines: the live connections that have one (stallDue), a
  // binary heap whose first member is due first.
  int32_t timerCount;
  Connection4net* timers[FD_SETSIZE];
};

// The listening transport. The members up to lastServed are the ones the
// engine reads, in the order it reads them; waitLimitMs, after them, is the
// one it writes (see "How long the engine lets a call wait" below), and
// clientWaiting one more it may read ("Whether a client waits").
struct Socket4net {
  SOCKET listenSocket;      // the listening TCP socket
  Connection4net* pending;  // prepared for the next accepted client
  EngineServer* owner;      // engine object given to socket4netAlloc
  EngineContext* context;   // owner's context: reports, memory, buffers
  EngineList connections;   // accepted connections, in order of acceptance
  int32_t lastServed;       // list position (from 1) served last; 0 at first
  int32_t waitLimitMs;      // set by the engine: the longest the next wait may be; 0: no limit
  uint8_t clientWaiting;    // set for the engine: a client may wait to be accepted
  // Members of our own.
  SOCKET spare;         // held back to accept and close with when out of descriptors
  Receive4net receive;  // accepting and serving: the transport's alone
};

// One client.
struct Connection4net {
  EngineLink link;         // list link; first, so the object is a list member
  EngineContext* context;  // copied from the owning Socket4net
  uint32_t id;             // connection id, set when accepted
  SOCKET socket;           // the client's socket; 0 means none
  Socket4net* owner;       // the listening transport it belongs to
  uint8_t connected;       // 1 while alive, 0 once dropped
  char userId[20];         // peer's dotted address text
  int8_t protocol;         // protocolUnknown, protocolJava or protocolNative
  // Members of our own.
  uint8_t ready;         // to be served: readable in the last select, or whole input in hand
  uint8_t outputBroken;  // dropped with a reply half sent: nothing more goes out
  uint8_t dropReason;    // why the transport dropped it (NET4DROP_...), 0 until then
  uint8_t heldBack;      // queued output passed the high mark: not read until below the low
  uint8_t inputEnded;    // the client ended its input: not read again, served what it sent
  uint16_t inputHave;    // bytes of input in hand, at the start of input
  int64_t inputAt;       // ms: when input last made progress
  char* output;          // queued output (engine memory), or null
  uint32_t outputStart;  // first queued byte in output
  uint32_t outputEnd;    // end of the queued bytes in output
  int64_t outputAt;      // ms: when the queue last made progress
  // Where the list's owner has it (Receive4net): its list position (0 while
  // not listed), the sets and counts it is in under keptSocket (a mask of
  // q4net::Kept), whether it is in the ring, and its place in the timer heap
  // (from 1; 0: none) with the deadline there.
  int32_t position;
  uint8_t kept;
  uint8_t inRing;
  int16_t timerAt;
  SOCKET keptSocket;
  int64_t due;
  sockaddr_in peer;             // the client's address and port, as accept gave them
  char input[NET4MESSAGE_MAX];  // the message being assembled, and what follows it
};

// Three channels between the transport and the engine that no argument or
// result shows:
//
// Who sent a message. socket4netReceive returns the message buffer alone.
// The sender is the connection at list position lastServed of the
// Socket4net (counted from 1 in the order of acceptance: the first member is
// the one after connections.last). The receive sets it to each connection
// it serves: one that gave a message, was handed to the Java handler, or
// was dropped for going, stalling or sending lengths out of bounds; at no
// other time. The engine reads it right after a receive that returned
// a message, before it disconnects anyone (a disconnect renumbers the
// members after the one it removes); q4::listMemberAt (engine/list.h) finds
// the connection.
//
// How long the engine lets a call wait. socket4netReceive and
// socket4netConnected (with no client connected) wait for traffic at most
// 400 ms. An engine with a deadline of its own that is nearer (a client's
// idle time-out) sets waitLimitMs to the milliseconds left before it, ahead
// of the call; 0 (as allocated) leaves the 400 ms. The transport only reads
// it.
//
// Whether a client waits. Each select of socket4netReceive sets
// clientWaiting: 1 when it found the listening socket readable (or did not
// watch it), 0 when it found nobody waiting; it is 1 until the first one,
// and socket4netConnected sets it to 0 when it finds nobody.
// An engine that calls socket4netConnected only while it is 1 (and the
// receive then returns null to let the client be accepted) makes no call
// for an accept that would find nobody; socket4netConnected itself always
// looks.
//
// The Java handler's call back. The transport reads only the two marker
// bytes of a Java client. Each time such a client is served, from inside
// socket4netReceive, the transport calls the engine's java4processMessage
// (imported by name) with the context, the client's socket, its id and
// whether the marker was read in this call; the handler reads and answers
// the client's traffic on the (non-blocking) socket itself, in the engine,
// while the receive is walking the connections. So the handler may change a
// connection's state (connection4netConnected) but must not disconnect or
// free one. It is given no connection: an engine that needs it looks for the
// listed one that holds the socket. A negative result drops the client
// (connected 0, no report), which the engine learns through
// connection4netDisconnected.

// The Windows build exports these at the ordinals of q4sock_exports.h.

// Starts Windows Sockets and allocates the transport for owner. Null
// after a report.
Q4_EXPORT Socket4net* socket4netAlloc(EngineServer* owner);
// Listens on the port given as decimal text (read as atoi reads it, cut
// to 16 bits) on any local address. unused is ignored.
Q4_EXPORT int32_t socket4netInitServer(Socket4net* net, void* unused, const char* port);
// Closes the listening socket (and the spare descriptor).
Q4_EXPORT int32_t socket4netInitUndo(Socket4net* net);
// Ends Windows Sockets and releases the object; null does nothing.
Q4_EXPORT int32_t socket4netFree(Socket4net* net);
// A zero-filled connection when version is NET4VERSION; null after a
// report otherwise.
Q4_EXPORT Connection4net* connection4netAlloc(Socket4net* net, int32_t version);
// Binds the connection to net. Returns 0.
Q4_EXPORT int32_t connection4netInit(Connection4net* connection, Socket4net* net);
// Closes the connection's socket, if any, and gives back its queued output:
// with a reset, unless its client ended its input and was dropped for
// nothing else, whose socket closes in order (what the system holds for it
// still arrives).
Q4_EXPORT int32_t connection4netInitUndo(Connection4net* connection);
// connection4netInitUndo, then releases the object; null does nothing.
// Returns InitUndo's status; a socket InitUndo could not close is closed
// all the same, so that no descriptor is lost.
Q4_EXPORT int32_t connection4netFree(Connection4net* connection);
// Accepts a waiting client into net->pending: 1 accepted, 0 none
// waiting (waits up to 400 ms when no client is connected), else a status.
// With 63 live connections a new client is closed at once (after a short
// wait for room); out of descriptors the waiting client is drained with a
// spare one. Both are reported at most once a second (0 otherwise).
Q4_EXPORT int32_t socket4netConnected(Socket4net* net);
// Waits up to 400 ms (or waitLimitMs) for traffic and serves the next ready client:
// a whole native message (owned by the engine from then on), or null. Never
// waits on one client: input is assembled per connection across calls, and
// one select's answer serves the following calls. A client is judged stalled
// only right after a look at its socket, so the engine's time between calls
// is never its silence. A client that ends its input is read no more; it is
// served the whole messages it sent and dropped as closed once its replies
// have left.
Q4_EXPORT EngineMessage* socket4netReceive(Socket4net* net);
// Names the connection for the next accept. Returns 0.
Q4_EXPORT int32_t socket4netConnectClient(Socket4net* net, void* unused,
                                          Connection4net* connection);
// Does nothing.
Q4_EXPORT void socket4netYield(void* unused);
// Does nothing; returns 0.
Q4_EXPORT int32_t socket4netShutdownAdvertising(void* unused);
// Sends a native message: first plus second length bytes, at least
// the header. Never waits: what the socket does not take now is queued on
// the connection and sent by later receive calls; a queue past
// NET4OUTPUT_MAX, or one that makes no progress for 5 seconds, drops the
// connection (connected 0, no report). A message whose lengths add up to
// more than NET4MESSAGE_MAX is refused and reported (NET4ERROR_SOCKET, the
// detail of WSAEMSGSIZE). 0, or the status of a reported send failure.
Q4_EXPORT int32_t connection4netSend(Connection4net* connection, EngineMessage* message);
// Sends the disconnect notice (best effort, without waiting for room,
// and not behind queued output that cannot leave; to a client that ended its
// input, behind all its replies, handed to the system) and takes the
// connection out of its owner's list. Returns 0.
Q4_EXPORT int32_t connection4netDisconnect(Connection4net* connection);
// 1 when the connection is gone, 0 while it is alive.
Q4_EXPORT int32_t connection4netDisconnected(Connection4net* connection);
// Sets connected to flag.
Q4_EXPORT void connection4netConnected(Connection4net* connection, uint8_t flag);
// The connection id.
Q4_EXPORT uint32_t connection4netId(Connection4net* connection);
// The connection id (same value).
Q4_EXPORT uint32_t connection4netDestId(Connection4net* connection);
// The peer's dotted address, in the connection's userId.
Q4_EXPORT char* connection4netUserId(Connection4net* connection);
// NET4MESSAGE_MAX, the largest message the transport receives.
Q4_EXPORT uint16_t connection4netMessageLen(void* unused);

}  // extern "C"
