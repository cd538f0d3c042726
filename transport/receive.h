// What the files of the receive share: accepting (accept.cpp), polling
// (poll.cpp), serving (serve.cpp), and the list's owner with its caches
// and their checks (receive.cpp).
#pragma once

#include <stdint.h>

#include "transport/internal.h"

namespace q4net {

// With every place taken a new client waits this long in the listening
// socket's queue before it is turned away: a client that leaves as another
// comes may not have been seen leaving yet.
constexpr int64_t kRoomWaitMs = 50;

// How serving one connection ended.
enum class Served {
  none,     // nothing for the engine from it; the walk goes on
  message,  // a whole native message for the engine
  ended,    // the call returns null: a client dropped, or a failure reported
};

// Calls visit(connection, position) for each listed connection in list
// order, positions counted from 1 (q4::walkList; a visit that returns true
// ends the walk). A visit may drop its connection, not unlink it.
template <typename Visit>
Connection4net* forEachListed(Socket4net* net, Visit visit) {
  return q4::walkList<Connection4net>(net->connections, visit);
}

// When live connection c is to be judged (receive.cpp).
int64_t stallDue(const Connection4net* c);

// A kept set changed: the next select compares the sets again (receive.cpp).
void keptChanged(Receive4net& r);

// Drops c at list position `position` for `reason` (serve.cpp).
void drop(Socket4net* net, Connection4net* c, int32_t position, uint8_t reason);

// Serves the connections marked ready (serve.cpp).
Served serveReady(Socket4net* net, int64_t now, EngineMessage** out, bool* served = nullptr);

// socket4netConnected (accept.cpp).
int32_t acceptWaiting(Socket4net* net);

}  // namespace q4net
