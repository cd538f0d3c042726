// SIGUSR1 on the POSIX build: nobody can click Help > About on a headless
// server, so the signal stands for it, as SIGINT and SIGTERM stand for
// closing the window.
#pragma once

// Blocks SIGUSR1 and SIGHUP in every thread and starts a thread that waits
// for them and posts to the main window HOST4_WM_STATUS_REPORT for each
// SIGUSR1 and WM_CLOSE (as SIGINT and SIGTERM do) for each SIGHUP (a signal
// that comes while there is no main window is dropped). Also ignores SIGPIPE, so
// that a standard error whose reader has gone costs the report, not the
// server. Call before any other thread exists. False when the thread cannot
// be started (the two signals then stay blocked and do nothing).
bool host4statusOnSignal();
