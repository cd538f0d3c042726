// POSIX side of q4echo's stop signals: the signals are blocked in every
// thread and one thread waits for them with sigwait, so that echoStopNow
// runs as ordinary code.
#include <pthread.h>
#include <signal.h>

#include "stop.h"

namespace {

sigset_t stopSignals;

void* waitForStop(void*) {
  for (;;) {
    int signal = 0;
    if (sigwait(&stopSignals, &signal) == 0) echoStopNow();
  }
  return nullptr;
}

}  // namespace

void echoCatchStopSignals() {
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, waitForStop, nullptr) == 0) pthread_detach(thread);
}
