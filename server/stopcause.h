// Why the main window was closed, in words, for the stop line.
#pragma once

// "SIGTERM came" and the like when a signal closed the window (POSIX), else
// "the main window was closed".
const char* hostCloseCause();
