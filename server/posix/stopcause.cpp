// The POSIX side of hostCloseCause: the stop signals close the main window
// (our Win32 layer), which remembers the last one.
#include <signal.h>

#include <q4/posix_win32_hooks.h>

#include "server/stopcause.h"

const char* hostCloseCause() {
  switch (q4win32::stopSignal()) {
    case SIGTERM:
      return "SIGTERM came";
    case SIGINT:
      return "SIGINT came";
    case SIGHUP:
      return "SIGHUP came";
    default:
      return "the main window was closed";
  }
}
