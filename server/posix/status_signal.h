// SIGUSR1 on the POSIX build: nobody can click Help > About on a headless
// server, so the signal stands for it, as SIGINT and SIGTERM stand for
// closing the window.
#pragma once

// Blocks SIGUSR1 in every thread and starts a thread that waits for it and
// posts HOST4_WM_STATUS_REPORT to the main window, unless a report is
// pending already (hostStatusPending; a signal that comes while there is
// no main window is dropped). Also ignores SIGPIPE, so that a standard error
// whose reader has gone costs the report, not the server. Call before any
// other thread exists. False when the thread cannot be started (SIGUSR1 then
// stays blocked and does nothing).
bool hostStatusOnSignal();
