// How q4echo learns that it is to stop: SIGINT or SIGTERM calls echoStopNow
// (q4echo.cpp) outside signal context, on a thread of its own.
#pragma once

// Halts the running server, if any, and wakes its loop.
void echoStopNow();

// Arranges for SIGINT and SIGTERM to call echoStopNow. Call before any other
// thread exists.
void echoCatchStopSignals();
