// How q4echo learns that it is to stop: SIGINT or SIGTERM (and SIGHUP where
// there is one) calls echoStopNow (q4echo.cpp) outside signal context, on a
// thread of its own.
#pragma once

// Halts the running server, if any, and wakes its loop.
void echoStopNow();

// Arranges for SIGINT and SIGTERM (and SIGHUP) to call echoStopNow, and for
// SIGUSR1 to do nothing. Call before any other thread exists.
void echoCatchStopSignals();
