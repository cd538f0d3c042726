// SIGUSR1 turned into the host's status report, and SIGHUP into closing the
// main window: one thread waits for the signals with sigwait, so that both
// are asked for by ordinary code and handled on the GUI thread like every
// other window message.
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
    if (!main) continue;
    // A hang-up (the terminal or the ssh session that started the server
    // went away) ends the server as SIGTERM does, instead of killing it with
    // no disconnect notices.
    PostMessage(main, signal == SIGHUP ? WM_CLOSE : HOST4_WM_STATUS_REPORT, 0, 0);
  }
  return nullptr;
}

}  // namespace

bool host4statusOnSignal() {
  signal(SIGPIPE, SIG_IGN);
  sigemptyset(&statusSignal);
  sigaddset(&statusSignal, SIGUSR1);
  sigaddset(&statusSignal, SIGHUP);
  if (pthread_sigmask(SIG_BLOCK, &statusSignal, nullptr) != 0) return false;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, waitForStatusSignal, nullptr) != 0) return false;
  pthread_detach(thread);
  return true;
}
