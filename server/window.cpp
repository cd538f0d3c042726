// The main window, its Help menu and the modeless status dialog.
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "server/clients.h"
#include "server/host.h"
#include "common/log.h"
#include "server/resource.h"

namespace {

const char kClassName[] = "TestWClass";
const char kTitle[] = "Ferrule 6.2 Database Server";
const char kUnknownProtocol[] = "Unknown";

// Status lines are built in 256 bytes, labels read with at most 19
// characters, protocol names cut to 128.
constexpr int kLineSize = 256;
constexpr int kLabelSize = 20;
constexpr int kProtocolMax = 128;
// Room for the client lines of the status report: 63 lines of about 70.
constexpr uint32_t kClientLinesMax = 8192;

// Gives the About item back, destroys the dialog and forgets it.
void closeAbout(HWND dialog) {
  HMENU menu = reinterpret_cast<HMENU>(GetWindowLongPtr(dialog, DWLP_USER));
  if (menu) EnableMenuItem(menu, HOST4_IDM_ABOUT, MF_BYCOMMAND | MF_ENABLED);
  DestroyWindow(dialog);
  host4aboutDialog = nullptr;
}

// Replaces control id's text, its label, with "label value".
void setLine(HWND dialog, int id, const char* format, ...) __attribute__((format(printf, 3, 4)));
void setLine(HWND dialog, int id, const char* format, ...) {
  char label[kLabelSize];
  GetDlgItemText(dialog, id, label, kLabelSize);
  // "label value", cut to the line's size.
  char line[kLineSize];
  size_t used = strlen(label);
  memcpy(line, label, used);
  line[used++] = ' ';
  va_list ap;
  va_start(ap, format);
  vsnprintf(line + used, sizeof line - used, format, ap);
  va_end(ap);
  SetDlgItemText(dialog, id, line);
}

// Fills the five status lines from their labels.
void fillStatus(HWND dialog) {
  {
    std::lock_guard<std::mutex> g(hostServerLock);
    EngineServer* server = host4server.load();
    // Between two cycles of the worker there is no server: its three lines
    // keep their labels.
    if (server) {
      const char* name = engine4serverName(server);
      if (name) setLine(dialog, HOST4_IDC_SERVERNAME, "%s", name);
      setLine(dialog, HOST4_IDC_CLIENTS, "%d", static_cast<int>(engine4serverClientCount(server)));
      const char* protocol = engine4serverProtocol(server);
      setLine(dialog, HOST4_IDC_PROTOCOL, "%.*s", kProtocolMax,
              protocol ? protocol : kUnknownProtocol);
    }
  }
  MEMORYSTATUS memory;
  memset(&memory, 0, sizeof memory);
  memory.dwLength = sizeof memory;
  GlobalMemoryStatus(&memory);
  uint64_t available = memory.dwAvailPhys;
  setLine(dialog, HOST4_IDC_MEMORY, "%" PRIu64 " KB", available / 1024);
  setLine(dialog, HOST4_IDC_RESOURCES, "%d%%", hostPercent(available, memory.dwTotalPhys));
}

}  // namespace

int hostPercent(uint64_t available, uint64_t total) {
  if (total == 0) return 0;
  // Long division of available * 100 by total, one decimal digit at a
  // time, with every intermediate below 2 * total.
  uint64_t whole = available / total;
  uint64_t rest = available % total;
  uint64_t percent = whole * 100;
  for (int digit = 10; digit >= 1; digit /= 10) {
    uint64_t count = 0, acc = 0;
    for (int k = 0; k < 10; ++k) {
      if (acc >= total - rest) {
        acc -= total - rest;
        ++count;
      } else {
        acc += rest;
      }
    }
    percent += count * static_cast<uint64_t>(digit);
    rest = acc;
  }
  return percent > INT32_MAX ? INT32_MAX : static_cast<int>(percent);
}

ATOM host4registerClass(HINSTANCE instance) {
  WNDCLASS wc;
  memset(&wc, 0, sizeof wc);
  wc.style = 0;
  wc.lpfnWndProc = host4windowProc;
  wc.cbClsExtra = 0;
  // One window value: the current engine context. It takes a pointer, so
  // it is as wide as one (4 bytes in a 32-bit build).
  wc.cbWndExtra = sizeof(LONG_PTR);
  wc.hInstance = instance;
  wc.hIcon = LoadIcon(instance, HOST4_ICON_NAME);
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  wc.lpszMenuName = HOST4_MENU_NAME;
  wc.lpszClassName = kClassName;
  return RegisterClass(&wc);
}

int host4createWindow(HINSTANCE instance, int show) {
  hostAppInstance = instance;
  HWND window =
      CreateWindowEx(0, kClassName, kTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                     CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
  if (!window) return 0;
  SetWindowLongPtr(window, 0, 0);
  host4mainWindow = window;
  ShowWindow(window, show);
  UpdateWindow(window);
  return 1;
}

LRESULT CALLBACK host4windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE:
      host4stop.store(1);
      if (host4aboutDialog) SendMessage(host4aboutDialog, WM_CLOSE, 0, 0);
      return DefWindowProc(window, message, wParam, lParam);
    case WM_DESTROY:
      host4stop.store(1);
      PostQuitMessage(0);
      return 0;
    case WM_QUERYENDSESSION:
      return 0;
    case HOST4_WM_STATUS_REPORT:
      hostStatusPending.store(0);
      hostReportStatus(window);
      return 0;
    case WM_COMMAND:
      if (LOWORD(wParam) == HOST4_IDM_ABOUT) {
        host4openAbout(window, host4aboutProc);
        return 0;
      }
      return DefWindowProc(window, message, wParam, lParam);
    default:
      return DefWindowProc(window, message, wParam, lParam);
  }
}

void host4openAbout(HWND mainWindow, DLGPROC proc) {
  if (host4aboutDialog) return;  // never more than one
  HMENU menu = GetMenu(mainWindow);
  EnableMenuItem(menu, HOST4_IDM_ABOUT, MF_BYCOMMAND | MF_GRAYED);
  host4aboutDialog = CreateDialogParam(hostAppInstance, HOST4_DIALOG_NAME, mainWindow, proc,
                                       reinterpret_cast<LPARAM>(menu));
}

void hostReportStatus(HWND mainWindow) {
  // A dialog left open shows figures of its own time: close it as OK would
  // and take a fresh one.
  if (host4aboutDialog) SendMessage(host4aboutDialog, WM_COMMAND, HOST4_IDC_OK, 0);
  SendMessage(mainWindow, WM_COMMAND, HOST4_IDM_ABOUT, 0);
  HWND dialog = host4aboutDialog;
  if (!dialog) return;  // it could not be created; About stays grayed as after the menu
  static const int lines[] = {HOST4_IDC_SERVERNAME, HOST4_IDC_CLIENTS, HOST4_IDC_PROTOCOL,
                              HOST4_IDC_MEMORY, HOST4_IDC_RESOURCES};
  // One line per client, when the engine can tell them.
  std::string clients;
  bool listed = false;
  {
    std::lock_guard<std::mutex> g(hostServerLock);
    if (EngineServer* server = host4server.load()) {
      clients.assign(kClientLinesMax, '\0');
      uint32_t n = hostClientLines(server, clients.data(), kClientLinesMax, &listed);
      clients.resize(std::min<uint32_t>(n, kClientLinesMax - 1));
    }
  }
  char text[kLineSize + 1];
  std::string all;
  for (int id : lines) {
    GetDlgItemText(dialog, id, text, sizeof text);
    std::string line = text;
    if (id == HOST4_IDC_CLIENTS && listed) {
      // The count and the lines below it read at one moment: the dialog's
      // count was read before them, and clients come and go meanwhile.
      line = line.substr(0, line.rfind(' ') + 1) +
             std::to_string(std::count(clients.begin(), clients.end(), '\n'));
    }
    all += line;
    all += '\n';
  }
  all += clients;
  // Queued as one piece, so that the lines stay together in a shared log;
  // the log writer writes them, so that a standard error that takes nothing
  // does not hold the GUI thread.
  q4log::writeLines(all);
  SendMessage(dialog, WM_COMMAND, HOST4_IDC_OK, 0);
}

INT_PTR CALLBACK host4aboutProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      SetWindowLongPtr(dialog, DWLP_USER, lParam);
      fillStatus(dialog);
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wParam) == HOST4_IDC_OK) {
        HMENU menu = reinterpret_cast<HMENU>(GetWindowLongPtr(dialog, DWLP_USER));
        EnableMenuItem(menu, HOST4_IDM_ABOUT, MF_BYCOMMAND | MF_ENABLED);
        SendMessage(dialog, WM_CLOSE, 0, 0);
        return TRUE;
      }
      closeAbout(dialog);
      return FALSE;
    case WM_CLOSE:
      closeAbout(dialog);
      return FALSE;
    default:
      return FALSE;
  }
}
