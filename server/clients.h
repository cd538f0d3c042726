// The client lines of the status report, from an engine that can give them.
#pragma once

#include <stdint.h>

#include "engine/engine.h"

// The engine's lines, one per client (its optional operation
// echo4clientLines, looked for by name in the engine's module: the engine
// interface has no such operation, so an engine without it gives none).
// Writes at most size - 1 bytes and a terminator; returns the length of all
// the lines, 0 when there are none. *known (unless null) tells whether the
// engine gives client lines at all.
uint32_t host4clientLines(EngineServer* server, char* out, uint32_t size, bool* known = nullptr);
