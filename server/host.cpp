// Start-up, the worker thread's server loop with restart, and shutdown.
#include "server/host.h"

#include <process.h>

#include <string>

#include "common/log.h"
#include "server/notify.h"
#include "server/stopcause.h"
#include "engine/loop.h"

std::atomic<EngineServer*> host4server{nullptr};
std::mutex hostServerLock;
EngineContext* host4context = nullptr;
std::atomic<int32_t> host4stop{0};
std::atomic<int32_t> hostWorkerFailed{0};
std::atomic<int32_t> hostServerStarted{0};
std::atomic<int32_t> hostStatusPending{0};
std::atomic<int32_t> hostStartLeftBehind{0};
HWND host4mainWindow = nullptr;
HWND host4aboutDialog = nullptr;
HINSTANCE hostAppInstance = nullptr;

namespace {

// Whether the last server loop ended because the engine halted the server
// (not a stop asked for, not a failure), for the stop line.
std::atomic<bool> engineHalted{false};

// How long a stop waits for a worker whose engine has not finished its
// start (a configuration file on a network mount that hangs, say): the
// worker sees the stop only once the start returns, which may be never.
constexpr DWORD kStartWaitMs = 500;

// Waits for the worker thread after a stop was asked for: as long as it
// takes once the server has started (the loop sees the stop between
// passes), at most kStartWaitMs while the engine is still starting. True
// when the worker has ended (or the wait cannot tell), false when its
// start is left behind.
bool waitForWorker(HANDLE thread) {
  DWORD begin = GetTickCount();
  for (;;) {
    DWORD r = WaitForSingleObject(thread, 50);
    if (r != WAIT_TIMEOUT) return true;
    if (hostServerStarted.load() == 0 && GetTickCount() - begin >= kStartWaitMs) return false;
  }
}

void report(int32_t code, int32_t detail) {
  engine4error(nullptr, code, detail);
}

// Makes server the current one, for the status dialog.
void publishServer(EngineServer* server) {
  hostServerStarted.store(1);
  std::lock_guard<std::mutex> g(hostServerLock);
  host4server.store(server);
}

// Withdraws the current server; once this returns the status dialog no
// longer reads it, and the caller may release it. Returns it, or null.
EngineServer* withdrawServer() {
  std::lock_guard<std::mutex> g(hostServerLock);
  return host4server.exchange(nullptr);
}

// The worker's way out: tells the GUI thread at once that the worker is
// ending, so that a program nobody sends messages to (a headless server)
// ends now rather than never. Returns the thread's result.
unsigned endWorker(int32_t failed) {
  if (failed) hostWorkerFailed.store(failed);
  if (host4mainWindow) PostMessage(host4mainWindow, HOST4_WM_WORKER_ENDED, 0, 0);
  return 0;
}

void releaseServer(EngineServer* server) {
  if (!server) return;
  engine4serverInitUndo(server);
  engine4serverFree(server);
}

}  // namespace

unsigned __stdcall host4serverThread(void* arg) {
  const char* commandLine = static_cast<const char*>(arg);
  for (;;) {
    host4context = engine4contextInit(nullptr, nullptr, ENGINE4VERSION);
    if (!host4context) {
      report(ENGINE4ERROR_MEMORY, HOST4_DETAIL_GENERAL);
      return endWorker(true);
    }
    EngineServer* server = engine4serverAlloc();
    if (!server) {
      report(ENGINE4ERROR_MEMORY, HOST4_DETAIL_GENERAL);
      engine4free(host4context);
      host4context = nullptr;
      return endWorker(true);
    }
    int32_t r = engine4serverInit(server, host4context, commandLine);
    SetWindowLongPtr(host4mainWindow, 0, reinterpret_cast<LONG_PTR>(host4context));
    server->errorStop = 0;
    if (r < 0) {
      report(ENGINE4ERROR_SERVER, HOST4_DETAIL_GENERAL);
      releaseServer(server);
      // The context goes too: nothing else would ever release it.
      engine4free(host4context);
      host4context = nullptr;
      // A configuration that can never work is not worth a retry.
      return endWorker(r == ENGINE4ERROR_CONFIG ? HOST4_EXIT_CONFIG : 1);
    }
    // Only an initialised server is shown to the status dialog: init may
    // still be writing what the dialog reads.
    publishServer(server);
    hostNotifyReady(server);
    int32_t s = runServerLoop(server, host4context, &host4stop, hostNotifyPass);
    // Halted or stopped: the GUI thread releases server and context.
    if (s == LOOP4LEFT) {
      engineHalted.store(host4stop.load() != 1);
      return endWorker(false);
    }
    releaseServer(withdrawServer());
    engine4free(host4context);
    host4context = nullptr;
    if (s != ENGINE4STEP_RESTART) {
      report(ENGINE4ERROR_SERVER, HOST4_DETAIL_LOOP_END);
      return endWorker(true);
    }
  }
}

int host4main(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show) {
  engineHalted.store(false);
  hostStartLeftBehind.store(0);
  q4log::setProgram("q4server");
  q4log::startWriter();
  if (previous) {
    MessageBox(nullptr,
               "An instance of Tollgate already exists.\n Press OK to terminate this session.",
               "Tollgate Status", MB_ICONERROR | MB_OK);
    PostQuitMessage(0);
    return 0;
  }
  if (!host4registerClass(instance)) return 1;
  if (!host4createWindow(instance, show)) return 1;

  hostNotifyStart();
  bool failed = false;
  unsigned threadId = 0;
  uintptr_t started = _beginthreadex(nullptr, 0, host4serverThread, commandLine, 0, &threadId);
  if (!started) {
    report(HOST4_ERR_THREAD, HOST4_DETAIL_START);
    failed = true;
  } else {
    HANDLE thread = reinterpret_cast<HANDLE>(started);
    bool tested = false, running = false, testFailed = false, ended = false;
    MSG msg;
    while (GetMessage(&msg, nullptr, 0, 0) > 0) {
      if (msg.message == HOST4_WM_WORKER_ENDED && msg.hwnd == host4mainWindow) {
        // The worker has only its return left: wait for it below.
        ended = true;
        break;
      }
      TranslateMessage(&msg);
      DispatchMessage(&msg);
      DWORD code = 0;
      if (!GetExitCodeThread(thread, &code)) {
        report(HOST4_ERR_THREAD, HOST4_DETAIL_TEST);
        testFailed = failed = true;
        break;
      }
      tested = true;
      running = code == STILL_ACTIVE;
      if (!running) break;
    }
    if (hostServerStarted.load()) hostNotifyStopping();
    if (ended || testFailed || !tested || running) {
      // The worker may still be inside the server: have it stop at its
      // next pass and wait, so that the server is never released under it.
      host4stop.store(1);
      hostStartLeftBehind.store(waitForWorker(thread) ? 0 : 1);
    }
    if (hostStartLeftBehind.load()) {
      // The engine's start holds the worker and all it has: nothing of it
      // is released, and the program ends without it.
      CloseHandle(thread);
      PostQuitMessage(0);
      q4log::write(q4log::notice, std::string("q4server: stopped: ") + hostCloseCause() +
                                      " during the engine's start, which did not return within " +
                                      std::to_string(kStartWaitMs) +
                                      " ms and is left behind; exit status 0");
      q4log::flush(q4log::kEndFlushMs);
      return 0;
    }
    if (!CloseHandle(thread)) {
      report(HOST4_ERR_THREAD, HOST4_DETAIL_CLOSE);
      failed = true;
    }
  }

  // The worker has ended: whatever it left is ours to release.
  EngineServer* left = withdrawServer();
  int32_t dropped = left ? engine4serverClientCount(left) : 0;
  releaseServer(left);
  if (host4context) {
    engine4free(host4context);
    host4context = nullptr;
  }
  PostQuitMessage(0);
  int status = failed ? 1 : hostWorkerFailed.load();
  bool failure = status != 0;
  const char* cause =
      status == HOST4_EXIT_CONFIG ? "the configuration cannot work" : "the server failed";
  if (!failure) {
    cause = engineHalted.load() ? "the engine halted the server" : hostCloseCause();
  }
  q4log::write(failure ? q4log::error : q4log::notice,
               std::string("q4server: stopped: ") + cause + ", " + std::to_string(dropped) +
                   (dropped == 1 ? " client" : " clients") + " dropped, exit status " +
                   std::to_string(status));
  // The lines still queued get a short while, so that a standard error that
  // takes nothing does not hold the end.
  q4log::flush(q4log::kEndFlushMs);
  return status;
}
