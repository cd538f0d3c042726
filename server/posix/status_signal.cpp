// SIGUSR1 turned into the host's status report: one thread waits for it
// with sigwait, so that the report is asked for by ordinary code and
// handled on the GUI thread like every other window message. (SIGINT,
// SIGTERM and SIGHUP close the main window through the Win32 layer, which
// remembers which came first.)
//
// Requests coalesce: a report is posted only when none is pending, and the
// window procedure takes the request before it writes the report, so that
// a request that comes meanwhile makes one more. A storm of SIGUSR1 thus
// makes one report at a time and never piles up messages in front of a
// stop.
#include "server/posix/status_signal.h"

#include <pthread.h>
#include <signal.h>

#include <q4/posix_win32_hooks.h>
#include <windows.h>

#include "server/host.h"

namespace {

sigset_t statusSignal;

void* waitForStatusSignal(void*) {
  for (;;) {
    int signal = 0;
    if (sigwait(&statusSignal, &signal) != 0) continue;
    HWND main = static_cast<HWND>(q4win32::mainWindow());
    if (!main || hostStatusPending.exchange(1) != 0) continue;
    if (!PostMessage(main, HOST4_WM_STATUS_REPORT, 0, 0)) hostStatusPending.store(0);
  }
  return nullptr;
}

}  // namespace

bool hostStatusOnSignal() {
  signal(SIGPIPE, SIG_IGN);
  sigemptyset(&statusSignal);
  sigaddset(&statusSignal, SIGUSR1);
  if (pthread_sigmask(SIG_BLOCK, &statusSignal, nullptr) != 0) return false;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, waitForStatusSignal, nullptr) != 0) return false;
  pthread_detach(thread);
  return true;
}
