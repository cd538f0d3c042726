// POSIX side of q4echo's stop signals: SIGINT, SIGTERM and SIGHUP are
// blocked in every thread and one thread waits for them with sigwait, so
// that echoStopNow runs as ordinary code. A hang-up (the terminal or the ssh
// session went away) stops the server as SIGTERM does. SIGUSR1, whose
// default kills, is ignored: q4echo has no status to show, and a status
// line written by this thread could wait on a stuck standard error, which
// would keep it from answering the next stop signal. SIGPIPE is ignored, as
// q4server ignores it: a standard output or error whose reader has gone (a
// pipe into a program that ended) fails its writes instead of killing the
// server.
#include <pthread.h>
#include <signal.h>

#include "echo/stop.h"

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
  sigaddset(&stopSignals, SIGHUP);
  signal(SIGUSR1, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, waitForStop, nullptr) == 0) pthread_detach(thread);
}
