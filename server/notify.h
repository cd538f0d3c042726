// What the host tells the service manager (common/notify.h): READY=1 once
// the engine's server has started (engine4serverInit succeeded: it listens),
// STATUS= with the server's name, port and clients every few seconds,
// WATCHDOG=1 from the server loop's own heartbeat, and STOPPING=1 at the
// stop. Nothing is sent without NOTIFY_SOCKET; nothing here ever waits.
#pragma once

#include <stdint.h>

#include <string>

#include "engine/engine.h"

// How often STATUS= is refreshed while the server runs, in milliseconds.
inline constexpr int64_t kStatusEveryMs = 2000;

// Reads the watchdog interval; called once before the worker starts.
void hostNotifyStart();
// On the worker, once engine4serverInit has succeeded for server.
void hostNotifyReady(EngineServer* server);
// The server loop's heartbeat (runServerLoop's onPass), on the worker: a
// WATCHDOG=1 every half interval and a fresh STATUS= every
// kStatusEveryMs, each only as long as the passes come.
void hostNotifyPass(EngineServer* server);
// At the stop (any thread), once a server had started.
void hostNotifyStopping();
// The STATUS= text for server: "server NAME on port N, K clients connected".
std::string hostStatusText(EngineServer* server);
