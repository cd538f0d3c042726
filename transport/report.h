// The one report of a failed Windows Sockets call, made the same way by the
// transport and by the engine's own socket calls: NET4ERROR_SOCKET with the
// error folded into its detail (80273 to 80322 for the codes of Windows
// Sockets 1.1), which is what the engine puts into words. A raw code as the
// detail would read as no known error.
#pragma once

#include <stdint.h>

#include <q4/wsaerrors.h>

#include "engine/engine.h"
#include "transport/transport.h"

namespace q4net {

// Reports that a Windows Sockets call failed with `error` (a WSAE* code, as
// WSAGetLastError or WSAStartup gives it) on context; returns the status.
inline int32_t reportSocketError(EngineContext* context, int error) {
  return engine4error(context, NET4ERROR_SOCKET, q4wsa::detailOf(error));
}

}  // namespace q4net
