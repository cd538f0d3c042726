// Shared set-up of the host's tests: a clean window layer, a fresh script,
// the host's process-wide state back at its start values, and whatever a
// test leaves behind released afterwards.
#pragma once

#include <gtest/gtest.h>

#include <q4/fault.h>
#include <q4/posix_win32_hooks.h>

#include "tests/engine/scripted_engine.h"
#include "server/host.h"
#include "tests/server/host_state.h"
#include "server/posix/resources.h"

inline HINSTANCE hostInstance() {
  return reinterpret_cast<HINSTANCE>(const_cast<q4win32::Module*>(&hostResources));
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    q4fault::disarm();
    scripted::reset();
    resetHostState();
  }

  void TearDown() override {
    q4fault::disarm();
    // A server or context left by a thread that ended at once.
    if (EngineServer* s = host4server.exchange(nullptr)) {
      engine4serverInitUndo(s);
      engine4serverFree(s);
    }
    if (host4context) engine4free(host4context);
    host4context = nullptr;
    q4win32::reset();
  }
};
