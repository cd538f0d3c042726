// The host's process-wide state, put back at its start values between the
// tests that run the host in-process (with the fake engine or the echo
// engine).
#pragma once

#include <q4/posix_win32_hooks.h>

#include "server/host.h"

// Clears the window layer and every global the host keeps. Requires that no
// host thread is running.
inline void resetHostState() {
  q4win32::reset();
  host4server.store(nullptr);
  host4context = nullptr;
  host4stop.store(0);
  hostWorkerFailed.store(0);
  host4mainWindow = nullptr;
  host4aboutDialog = nullptr;
  hostAppInstance = nullptr;
}
