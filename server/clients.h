// What the status report and the service status add from an engine that can
// give it: its optional operations, looked for by name in the engine's
// module (the engine interface has no such operations, so an engine without
// them gives nothing).
#pragma once

#include <stdint.h>

#include "engine/engine.h"

// The engine's lines, one per client (echo4clientLines). Writes at most
// size - 1 bytes and a terminator; returns the length of all the lines, 0
// when there are none. *known (unless null) tells whether the engine gives
// client lines at all.
uint32_t hostClientLines(EngineServer* server, char* out, uint32_t size, bool* known = nullptr);

// The port the server listens on (echo4port); 0 when the engine does not
// say.
uint16_t hostPort(EngineServer* server);
