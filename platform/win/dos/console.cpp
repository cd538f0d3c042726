// Console services of the DOS layer on Windows that the C run-time has no
// function for. _write and _getch are the run-time's own.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#endif
#include <windows.h>

#include <limits.h>
#include <stdlib.h>
#include <q4/dosrt.h>

namespace q4dos {

void keepRunningOnFailedWrites() {}

int openRefusedBySharing() {
  // The run-time keeps the system's own code of its latest failure.
  return _doserrno == ERROR_SHARING_VIOLATION ? 1 : 0;
}

int nameIsAmbiguous(const char*) {
  return 0;
}

long freeStack() {
  volatile char here = 0;
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  ULONG_PTR sp = reinterpret_cast<ULONG_PTR>(&here);
  if (low == 0 || sp >= high) return LONG_MAX;
  if (sp <= low) return 0;
  ULONG_PTR free = sp - low;
  return free > static_cast<ULONG_PTR>(LONG_MAX) ? LONG_MAX : static_cast<long>(free);
}

}  // namespace q4dos
