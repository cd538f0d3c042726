// The server loop: the one loop that runs an initialised engine server, pass
// by pass, for every program that hosts the engine (the host's worker, the
// q4echo driver, the echo tests).
//
// Each pass: leave at once when the server has halted or the caller's stop
// flag is set; otherwise process the next pending message or, with none,
// honour a restart request (unless the server's restartHold holds it off) or
// run one idle step and one server step. A pass after which the engine has
// set the server's errorStop ends the loop with the report
// ENGINE4ERROR_SERVER / ENGINE4DETAIL_ERROR_STOP (null context).
//
// Built into each program that runs it (q4engine_loop, an object library),
// never exported by a library; it calls only the engine operations of
// engine.h, so it runs over the real engine, the echo engine and the tests'
// scripted engines alike.
#pragma once

#include <stdint.h>

#include <atomic>

#include "engine/engine.h"

// runServerLoop's result when the loop was left at once, before a pass: the
// server halted or the stop flag was set.
enum { LOOP4LEFT = 0 };

// Runs the loop over server until it ends. context is the one the server was
// initialised with (a step result of ENGINE4STEP_CLEAR_ERROR clears its
// error state). stop is read before each pass and ends the loop when it
// holds 1; null means no stop flag. The server must be initialised; it is
// left as it is on every way out (the caller undoes and frees it).
//
// Returns LOOP4LEFT when it left at once; ENGINE4STEP_RESTART when a
// restart request was honoured (and cleared), a step result was 9, or
// errorStop ended the pass of a message result of 9; otherwise the failure,
// never 0: a negative message result, a step result other than 0, 9 and
// -1200, or ENGINE4ERROR_SERVER after errorStop.
//
// onPass, when given, is called on the loop's thread at the start of each
// pass that runs (after the halt and stop tests): the loop's heartbeat, which
// stops coming when the thread hangs inside the engine. It must not wait.
int32_t runServerLoop(EngineServer* server, EngineContext* context,
                      const std::atomic<int32_t>* stop,
                      void (*onPass)(EngineServer* server) = nullptr);
