// The host program Q4SERVER: process-wide state, the entry, the worker
// thread that runs the engine's server loop, and the main window, menu and
// status dialog.
//
// Two threads: the GUI thread (windows, message loop, final clean-up) and
// the worker (every engine call, and through the engine every transport
// call), except that the status dialog asks the engine for the server's
// name, client count and protocol on the GUI thread.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

#include <process.h>
#include <windows.h>

#include "engine/engine.h"
#include "engine/host_codes.h"

// The current server, null when none. Written by the worker, read by the
// status dialog and by the final clean-up. The worker publishes a server
// only once engine4serverInit has succeeded, and publishes and withdraws it
// only while holding hostServerLock; the status dialog holds that lock
// while it reads from the server, so it never sees a server being set up
// or released.
extern std::atomic<EngineServer*> host4server;
// Guards host4server against release while the status dialog reads it.
extern std::mutex hostServerLock;
// The current engine context, null when none. The worker's (the GUI thread
// touches it only after the worker has ended).
extern EngineContext* host4context;
// 1 once the main window is closed or destroyed; the worker stops at its
// next loop pass.
extern std::atomic<int32_t> host4stop;
// Non-zero once the worker has ended on a failure it reported: 1 (no
// context or server, a failed engine4serverInit, a loop that ended other
// than by a restart), or HOST4_EXIT_CONFIG when engine4serverInit said the
// configuration can never work (ENGINE4ERROR_CONFIG); host4main returns it.
extern std::atomic<int32_t> hostWorkerFailed;
// 1 once a server has started (engine4serverInit succeeded): a failure
// after that is no start failure.
extern std::atomic<int32_t> hostServerStarted;
// 1 while a HOST4_WM_STATUS_REPORT is posted and not yet taken: requests
// that come meanwhile are one request. The main window's procedure clears
// it as it takes the message, before it writes the report.
extern std::atomic<int32_t> hostStatusPending;
// 1 once host4main has returned after a stop while the engine's start had
// not returned: the worker is still inside the engine, holding its server
// and context. The program must then end at once without the clean-up of a
// normal exit (library destructors would wait for the locks the start
// holds): _exit on POSIX, TerminateProcess on Windows.
extern std::atomic<int32_t> hostStartLeftBehind;
// The main window, null before it exists.
extern HWND host4mainWindow;
// The status dialog, null when it is closed.
extern HWND host4aboutDialog;
// The module whose resources the windows come from.
extern HINSTANCE hostAppInstance;

// The exit status of a start that failed on a configuration that can never
// work (EX_CONFIG of sysexits.h): a service manager that sees it does not
// try again.
enum { HOST4_EXIT_CONFIG = 78 };

// Messages of the host's own to its main window.
enum {
  // Posted by the worker as it ends, so that the message loop ends at once
  // instead of after the next message that happens to come.
  HOST4_WM_WORKER_ENDED = WM_APP + 1,
  // Opens the status dialog as Help > About does, writes its five lines to
  // standard error, one per line, and closes it as OK does (the POSIX entry
  // sends it for SIGUSR1: a headless server's About).
  HOST4_WM_STATUS_REPORT = WM_APP + 2,
};

// The program's entry: registers the class, creates the main window, runs
// the worker and the message loop, and cleans up. commandLine is what
// follows the program name and the blanks after it; it is handed to the
// engine unchanged and must stay valid until the function returns. With a
// previous instance it shows a message box and returns 0 at once. Returns 0
// when the window was closed or the engine halted the server; 1 when the
// program ends on a failure: the window or the worker could not be started,
// the worker ended on a failure it reported, or the worker's handle could
// not be tested or closed; HOST4_EXIT_CONFIG when the engine refused its
// configuration as one that can never work.
int host4main(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show);

// The worker thread's routine; arg is the command-line text. Runs server
// cycles until the loop ends for a reason other than a restart; as it ends
// it posts HOST4_WM_WORKER_ENDED to the main window (when there is one) and
// sets hostWorkerFailed after a failure. Returns 0.
unsigned __stdcall host4serverThread(void* arg);

// Registers the main window class "TestWClass". Non-zero on success.
ATOM host4registerClass(HINSTANCE instance);

// Creates, shows and updates the main window; sets host4mainWindow and
// host4instance. 1 when the window exists, else 0.
int host4createWindow(HINSTANCE instance, int show);

// The main window's procedure.
LRESULT CALLBACK host4windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Grays About and opens the modeless status dialog with procedure proc;
// keeps its handle in host4aboutDialog (null when it cannot be created).
void host4openAbout(HWND mainWindow, DLGPROC proc);

// Opens the status dialog as host4openAbout does (closing an open one
// first), writes its five lines to standard error, one per line, and closes
// it as its OK button does.
void hostReportStatus(HWND mainWindow);

// The status dialog's procedure. TRUE when it handled the message.
INT_PTR CALLBACK host4aboutProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// floor(available * 100 / total) without overflow for any 64-bit sizes;
// 0 when total is 0.
int hostPercent(uint64_t available, uint64_t total);
