// Windows side of q4echo's stop signals: the run-time library calls the
// SIGINT handler on a thread of the console's, so it may do ordinary work.
#include <signal.h>

#include "echo/stop.h"

namespace {

void onStop(int signal) {
  echoStopNow();
  ::signal(signal, onStop);
}

}  // namespace

void echoCatchStopSignals() {
  signal(SIGINT, onStop);
  signal(SIGTERM, onStop);
}
