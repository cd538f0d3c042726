// Test hooks of our POSIX Win32 layer (POSIX build only).
//
// The layer's system calls go through one table (posix/win32/calls.h); these
// hooks replace the parts a test needs to control and reset the layer's
// window state between tests.
#pragma once

#include <stdint.h>

namespace q4win32 {

// Physical memory as GlobalMemoryStatus reports it, in bytes.
struct PhysicalMemory {
  uint64_t total;      // installed physical memory
  uint64_t available;  // physical memory available now
};

// Replaces the source of GlobalMemoryStatus's physical memory figures
// (normally /proc/meminfo); null restores it. The source returns false when
// it cannot tell, and GlobalMemoryStatus then reports zeros.
void setMemorySource(bool (*source)(PhysicalMemory* out));

// Reads MemTotal and MemAvailable (MemFree when there is no MemAvailable)
// from the text of /proc/meminfo. False when MemTotal is missing.
bool parseMeminfo(const char* text, PhysicalMemory* out);

// The first signal (SIGINT, SIGTERM, SIGHUP) that closed the main window, 0
// when none has: so that the program can say why it stopped. The signals
// close the main window from its creation on and, once it is destroyed, do
// nothing: a second one during a stop changes nothing.
int stopSignal();

// The main window: the first top-level window created while no main window
// exists. Null when there is none.
void* mainWindow();

// Destroys every window without messages, forgets every class, every
// queued message and quit request, and restores the signal dispositions.
// For tests only, with no other thread using the layer.
void reset();

}  // namespace q4win32
