// Entry of the host program on Windows: --help, --version and unknown
// options are answered before anything starts.
//
// A desktop user has no standard error: a server that cannot start (a port
// in use, a file it cannot read) would end without a word. Unless standard
// error is a console or a file, what the programs write to it is passed on
// through a pipe of ours and kept, and a start failure shows it in a message
// box.
#include <process.h>
#include <q4/stdhandles.h>
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "server/boxtext.h"
#include "server/host.h"
#include "server/options.h"

namespace {

// At most this much of standard error is kept for the box.
constexpr size_t kKeptMax = 4096;

struct Capture {
  HANDLE original = INVALID_HANDLE_VALUE;  // standard error as it was
  HANDLE read = nullptr;                   // our pipe's end
  std::mutex lock;
  std::string kept;  // the first kKeptMax bytes
  DWORD lastAt = 0;  // GetTickCount of the last bytes
};

Capture capture;

bool seenByUser(HANDLE error) {
  DWORD mode = 0;
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return false;
  return GetConsoleMode(error, &mode) || GetFileType(error) == FILE_TYPE_DISK;
}

// Keeps what comes through the pipe and passes it on to the original.
unsigned __stdcall passOn(void*) {
  char buffer[1024];
  DWORD n = 0;
  while (ReadFile(capture.read, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    {
      std::lock_guard<std::mutex> g(capture.lock);
      if (capture.kept.size() < kKeptMax) {
        capture.kept.append(buffer, std::min<size_t>(n, kKeptMax - capture.kept.size()));
      }
      capture.lastAt = GetTickCount();
    }
    DWORD written = 0;
    if (capture.original != nullptr && capture.original != INVALID_HANDLE_VALUE) {
      WriteFile(capture.original, buffer, n, &written, nullptr);
    }
  }
  return 0;
}

// Puts our pipe in place of standard error; false when it cannot.
bool startCapture() {
  HANDLE read = nullptr, write = nullptr;
  if (!CreatePipe(&read, &write, nullptr, 0)) return false;
  capture.original = GetStdHandle(STD_ERROR_HANDLE);
  capture.read = read;
  uintptr_t thread = _beginthreadex(nullptr, 0, passOn, nullptr, 0, nullptr);
  if (!thread) {
    CloseHandle(read);
    CloseHandle(write);
    return false;
  }
  CloseHandle(reinterpret_cast<HANDLE>(thread));
  SetStdHandle(STD_ERROR_HANDLE, write);
  return true;
}

// What was kept, once nothing more has come for a moment (the log writers
// write on threads of their own), waiting at most a second.
std::string keptText() {
  DWORD begin = GetTickCount();
  for (;;) {
    {
      std::lock_guard<std::mutex> g(capture.lock);
      DWORD now = GetTickCount();
      if (now - capture.lastAt >= 200 || now - begin >= 1000) return capture.kept;
    }
    Sleep(50);
  }
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show) {
  q4::openStandardHandles();
  int answered = hostOptions(commandLine);
  if (answered >= 0) return answered;
  bool box = !seenByUser(GetStdHandle(STD_ERROR_HANDLE)) && startCapture();
  int status = host4main(instance, previous, commandLine, show);
  // A start left behind still holds the loader lock a normal exit takes.
  if (hostStartLeftBehind.load()) TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  if (box && status != 0 && hostServerStarted.load() == 0) {
    // The lines without their time stamps, each once.
    std::string text = hostBoxText(keptText());
    if (text.empty()) text = "The server did not start.";
    // host4main has posted the quit message, which would end the box's own
    // message loop at once.
    MSG quit;
    PeekMessage(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
    MessageBox(nullptr, text.c_str(), "Tollgate Status", MB_ICONERROR | MB_OK);
  }
  return status;
}
