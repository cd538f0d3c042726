// Q4GUIDRIVER.EXE: drives the host program's user interface from outside, as
// a user would, and checks what it shows.
//
//   Q4GUIDRIVER.EXE --server "Q4SERVER.EXE args" --ping "Q4PING.EXE args" ...
//                   [--name NAME] [--clients N] [--shots DIR] [--log FILE]
//                   [--hook Q4GUIHOOK.DLL] [--exit-bound MS]
//
// It starts the host, finds its main window by class "TestWClass" and checks
// the title; starts each --ping program (clients that stay connected).
// "{port}" in a --ping command line stands for the port that the engine
// reports on the host's standard output ("listening on port N"). The driver
// sends WM_COMMAND 102 (Help > About) until the status dialog "About
// Tollgate" shows the expected client count, and checks its five lines; checks
// through a message hook in the host's GUI thread (Q4GUIHOOK.DLL) that About is
// grayed while the dialog is open; presses OK and checks About is enabled
// again; checks that the host refuses WM_QUERYENDSESSION; closes the main
// window and checks the host ends within the bound.
//
// With --shots, before each screenshot it writes DIR\NAME.req holding the
// window's screen rectangle "x y width height" and, on a second line, its
// title, and waits for DIR\NAME.done, which the calling script writes once
// it has captured the window.
//
// Every check is logged as "ok: ..." or "FAIL: ..."; the last line is PASS or
// FAIL, and the exit status is 0 only on PASS. The driver ends the programs
// it started.
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/windows/gui_hook.h"

namespace {

struct Options {
  std::string server;              // command line of the host
  std::vector<std::string> pings;  // command lines of the clients
  std::string name;                // expected server name, empty: any
  int clients = 2;                 // expected "Clients Connected" count
  std::string shots;               // screenshot request folder, empty: none
  std::string log;                 // log file, empty: standard output only
  std::string hook;                // hook library, default beside the driver
  DWORD exitBound = 1000;          // ms from WM_CLOSE to the host's end, idle clients connected:
                                   // the transport waits at most 400 ms for traffic
};

// The host's standard output, where the echo engine reports its port.
constexpr const char* kHostOutput = "host.out";

FILE* logFile = nullptr;
int failures = 0;

void say(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  fputs(line, stdout);
  fputc('\n', stdout);
  fflush(stdout);
  if (logFile != nullptr) {
    fputs(line, logFile);
    fputc('\n', logFile);
    fflush(logFile);
  }
}

// Logs one check; returns the condition.
bool check(bool condition, const char* format, ...) {
  char text[900];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  say("%s: %s", condition ? "ok" : "FAIL", text);
  if (!condition) failures++;
  return condition;
}

bool parseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--server") {
      o->server = v;
    } else if (a == "--ping") {
      o->pings.push_back(v);
    } else if (a == "--name") {
      o->name = v;
    } else if (a == "--clients") {
      o->clients = atoi(v);
    } else if (a == "--shots") {
      o->shots = v;
    } else if (a == "--log") {
      o->log = v;
    } else if (a == "--hook") {
      o->hook = v;
    } else if (a == "--exit-bound") {
      o->exitBound = static_cast<DWORD>(atoi(v));
    } else {
      return false;
    }
  }
  return !o->server.empty();
}

// Starts a program; its standard output and error go to `output` when given.
bool start(const std::string& commandLine, const char* output, PROCESS_INFORMATION* pi) {
  STARTUPINFOA si;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  HANDLE out = INVALID_HANDLE_VALUE;
  if (output != nullptr) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    out = CreateFileA(output, GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out != INVALID_HANDLE_VALUE) {
      si.dwFlags = STARTF_USESTDHANDLES;
      si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
      si.hStdOutput = out;
      si.hStdError = out;
    }
  }
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back('\0');
  const BOOL ok =
      CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, pi);
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  return ok != 0;
}

void stop(PROCESS_INFORMATION* pi) {
  if (pi->hProcess == nullptr) return;
  if (WaitForSingleObject(pi->hProcess, 0) == WAIT_TIMEOUT) {
    TerminateProcess(pi->hProcess, 1);
    WaitForSingleObject(pi->hProcess, 5000);
  }
  CloseHandle(pi->hThread);
  CloseHandle(pi->hProcess);
  pi->hProcess = nullptr;
}

struct Search {
  DWORD process;      // owning process, 0: any
  const char* klass;  // class name, null: any
  const char* title;  // window text, null: any
  HWND owner;         // owner window, null: any
  HWND found;
};

BOOL CALLBACK matchWindow(HWND w, LPARAM param) {
  Search* s = reinterpret_cast<Search*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  if (s->process != 0 && pid != s->process) return TRUE;
  char text[256];
  if (s->klass != nullptr) {
    if (GetClassNameA(w, text, sizeof text) == 0 || strcmp(text, s->klass) != 0) return TRUE;
  }
  if (s->title != nullptr) {
    GetWindowTextA(w, text, sizeof text);
    if (strcmp(text, s->title) != 0) return TRUE;
  }
  if (s->owner != nullptr && GetWindow(w, GW_OWNER) != s->owner) return TRUE;
  s->found = w;
  return FALSE;
}

// Waits up to `ms` for a top-level window that matches.
HWND waitWindow(DWORD process, const char* klass, const char* title, HWND owner, DWORD ms) {
  const DWORD begin = GetTickCount();
  for (;;) {
    Search s = {process, klass, title, owner, nullptr};
    EnumWindows(matchWindow, reinterpret_cast<LPARAM>(&s));
    if (s.found != nullptr && IsWindowVisible(s.found)) return s.found;
    if (GetTickCount() - begin >= ms) return nullptr;
    Sleep(50);
  }
}

// Asks the hook in the host's GUI thread for a menu item's state; returns
// 0xFFFFFFFF when no answer comes.
UINT menuState(HWND window, UINT item) {
  static const UINT query = RegisterWindowMessageA(Q4GUI_MENU_QUERY);
  static const UINT answer = RegisterWindowMessageA(Q4GUI_MENU_ANSWER);
  MSG m;
  while (PeekMessageA(&m, nullptr, answer, answer, PM_REMOVE)) {
  }
  if (!PostMessageA(window, query, item, static_cast<LPARAM>(GetCurrentThreadId()))) {
    return 0xFFFFFFFFu;
  }
  const DWORD begin = GetTickCount();
  while (GetTickCount() - begin < 5000) {
    if (PeekMessageA(&m, nullptr, answer, answer, PM_REMOVE) && m.lParam == (LPARAM)item) {
      return static_cast<UINT>(m.wParam);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_POSTMESSAGE);
  }
  return 0xFFFFFFFFu;
}

bool exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != 0xFFFFFFFFu;
}

// Has the calling script capture `window` as NAME; true once it has.
bool screenshot(const Options& o, HWND window, const char* name) {
  if (o.shots.empty()) return true;
  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN);
  Sleep(700);  // let the window paint itself
  RECT r;
  GetWindowRect(window, &r);
  const std::string base = o.shots + "\\" + name;
  const std::string part = base + ".part";
  FILE* f = fopen(part.c_str(), "w");
  if (f == nullptr) return false;
  char title[256] = "";
  GetWindowTextA(window, title, sizeof title);
  fprintf(f, "%ld %ld %ld %ld\n%s\n", r.left, r.top, r.right - r.left, r.bottom - r.top, title);
  fclose(f);
  DeleteFileA((base + ".done").c_str());
  MoveFileExA(part.c_str(), (base + ".req").c_str(), MOVEFILE_REPLACE_EXISTING);
  const DWORD begin = GetTickCount();
  while (GetTickCount() - begin < 30000) {
    if (exists(base + ".done")) return true;
    Sleep(100);
  }
  return false;
}

std::string itemText(HWND dialog, int id) {
  char text[300] = "";
  GetDlgItemTextA(dialog, id, text, sizeof text);
  return text;
}

bool matchesNumber(const std::string& text, const char* prefix, const char* suffix, long* value) {
  const size_t p = strlen(prefix), s = strlen(suffix);
  if (text.size() <= p + s || text.compare(0, p, prefix) != 0 ||
      text.compare(text.size() - s, s, suffix) != 0) {
    return false;
  }
  const std::string digits = text.substr(p, text.size() - p - s);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  *value = atol(digits.c_str());
  return true;
}

// Waits up to `ms` for the engine's "listening on port N" line; 0 if none.
unsigned waitPort(DWORD ms) {
  const DWORD begin = GetTickCount();
  for (;;) {
    FILE* f = fopen(kHostOutput, "r");
    if (f != nullptr) {
      char line[256];
      unsigned port = 0;
      while (fgets(line, sizeof line, f) != nullptr) {
        if (sscanf(line, "listening on port %u", &port) == 1) break;
      }
      fclose(f);
      if (port != 0) return port;
    }
    if (GetTickCount() - begin >= ms) return 0;
    Sleep(100);
  }
}

std::string withPort(std::string text, unsigned port) {
  const std::string mark = "{port}";
  for (size_t at; (at = text.find(mark)) != std::string::npos;) {
    text.replace(at, mark.size(), std::to_string(port));
  }
  return text;
}

std::string besideDriver(const char* file) {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string dir(path, n);
  const size_t slash = dir.find_last_of("\\/");
  return (slash == std::string::npos ? std::string() : dir.substr(0, slash + 1)) + file;
}

// A start failure (a configuration file that is not there): with standard
// error a pipe, as a desktop user has no console, the report comes in a
// message box (its lines without time stamps) and the program ends with
// status 78, a configuration that can never work, after OK; with standard
// error a file there is no box, and the file holds the same report.
void startFailures(const Options& o) {
  const std::string program = o.server.substr(0, o.server.find(' '));
  const std::string line = program + " MISSING.DBF";
  const char* cause = "cannot open the configuration file MISSING.DBF";

  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!check(CreatePipe(&read, &write, &sa, 0) != 0, "a pipe for standard error")) return;
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = write;
  si.hStdError = write;
  PROCESS_INFORMATION pi = {};
  std::vector<char> text(line.begin(), line.end());
  text.push_back('\0');
  BOOL started =
      CreateProcessA(nullptr, text.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  CloseHandle(write);
  if (check(started != 0, "started %s, standard error a pipe", line.c_str())) {
    HWND box = waitWindow(pi.dwProcessId, "#32770", "Tollgate Status", nullptr, 20000);
    if (check(box != nullptr, "a message box tells the start failure")) {
      char said[4096] = "";
      GetDlgItemTextA(box, 0xFFFF, said, sizeof said);  // a message box's text
      check(strstr(said, cause) != nullptr, "the box says \"%s\"", said);
      check(strncmp(said, "q4", 2) == 0, "the box's lines carry no time stamp");
      SendMessageA(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
    }
    DWORD code = 0;
    bool ended = WaitForSingleObject(pi.hProcess, 10000) == WAIT_OBJECT_0 &&
                 GetExitCodeProcess(pi.hProcess, &code);
    check(ended && code == 78, "after OK the program ends with status 78 (%lu)", code);
  }
  stop(&pi);
  CloseHandle(read);

  const char* output = "start-failure.txt";
  PROCESS_INFORMATION quiet = {};
  if (check(start(line, output, &quiet), "started %s, standard error a file", line.c_str())) {
    DWORD code = 0;
    bool ended = WaitForSingleObject(quiet.hProcess, 10000) == WAIT_OBJECT_0 &&
                 GetExitCodeProcess(quiet.hProcess, &code);
    check(ended && code == 78, "without a box it ends at once with status 78 (%lu)", code);
    check(waitWindow(quiet.dwProcessId, "#32770", "Tollgate Status", nullptr, 0) == nullptr,
          "no message box");
    std::string written;
    if (FILE* f = fopen(output, "rb")) {
      char buffer[4096];
      size_t n = fread(buffer, 1, sizeof buffer, f);
      written.assign(buffer, n);
      fclose(f);
    }
    check(written.find(cause) != std::string::npos, "the file holds the report");
  }
  stop(&quiet);
}

int run(const Options& o) {
  PROCESS_INFORMATION host = {};
  std::vector<PROCESS_INFORMATION> pings;
  HHOOK hook = nullptr;
  MSG m;
  PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);  // this thread's message queue

  if (!check(start(o.server, kHostOutput, &host), "started %s", o.server.c_str())) return 1;
  const DWORD started = GetTickCount();

  HWND main = waitWindow(host.dwProcessId, "TestWClass", nullptr, nullptr, 30000);
  if (check(main != nullptr, "main window of class TestWClass (%lu ms)",
            GetTickCount() - started)) {
    char title[256] = "";
    GetWindowTextA(main, title, sizeof title);
    check(strcmp(title, "Ferrule 6.2 Database Server") == 0, "title \"%s\"", title);
    check(GetMenu(main) != nullptr, "the main window has a menu");

    const std::string hookPath = o.hook.empty() ? besideDriver("Q4GUIHOOK.DLL") : o.hook;
    HMODULE library = LoadLibraryA(hookPath.c_str());
    FARPROC found = library != nullptr ? GetProcAddress(library, Q4GUI_HOOK_PROC) : nullptr;
    HOOKPROC proc = reinterpret_cast<HOOKPROC>(reinterpret_cast<void*>(found));
    const DWORD gui = GetWindowThreadProcessId(main, nullptr);
    hook = proc != nullptr ? SetWindowsHookExA(WH_GETMESSAGE, proc, library, gui) : nullptr;
    check(hook != nullptr, "message hook on the host's GUI thread (%s)", hookPath.c_str());

    const UINT before = menuState(main, 102);
    check(before != 0xFFFFFFFFu && (before & (MF_GRAYED | MF_DISABLED)) == 0,
          "About is enabled before the dialog (state 0x%x)", before);
    const UINT contents = menuState(main, 101);
    check(contents != 0xFFFFFFFFu && (contents & MF_GRAYED) != 0, "Contents is grayed (state 0x%x)",
          contents);
    check(screenshot(o, main, "main-window"), "screenshot main-window");

    unsigned port = 0;
    for (const std::string& ping : o.pings) {
      if (ping.find("{port}") != std::string::npos) {
        port = waitPort(20000);
        check(port != 0, "the engine listens on port %u", port);
        break;
      }
    }
    for (size_t i = 0; i < o.pings.size(); i++) {
      const std::string line = withPort(o.pings[i], port);
      PROCESS_INFORMATION pi = {};
      char out[64];
      snprintf(out, sizeof out, "ping-%u.out", static_cast<unsigned>(i + 1));
      if (check(start(line, out, &pi), "started client %s", line.c_str())) {
        pings.push_back(pi);
      }
    }

    // The dialog is a snapshot: open it until it shows every client (or time
    // runs out), closing it with OK in between.
    char wanted[64];
    snprintf(wanted, sizeof wanted, "Clients Connected : %d", o.clients);
    HWND dialog = nullptr;
    const DWORD begin = GetTickCount();
    int opened = 0;
    for (;;) {
      PostMessageA(main, WM_COMMAND, 102, 0);
      dialog = waitWindow(host.dwProcessId, "#32770", "About Tollgate", main, 10000);
      if (dialog == nullptr) break;
      opened++;
      if (itemText(dialog, 102) == wanted || GetTickCount() - begin > 30000) break;
      SendMessageA(GetDlgItem(dialog, 1), BM_CLICK, 0, 0);
      for (int i = 0; i < 100 && IsWindow(dialog); i++) Sleep(20);
      Sleep(250);
    }
    if (check(dialog != nullptr,
              "dialog \"About Tollgate\" owned by the main window (opened %d "
              "time(s))",
              opened)) {
      const std::string name = itemText(dialog, 101);
      if (o.name.empty()) {
        check(name.rfind("Server Name : ", 0) == 0 && name.size() > 14, "line 101 \"%s\"",
              name.c_str());
      } else {
        check(name == "Server Name : " + o.name, "line 101 \"%s\"", name.c_str());
      }
      const std::string clients = itemText(dialog, 102);
      check(clients == wanted, "line 102 \"%s\"", clients.c_str());
      const std::string protocol = itemText(dialog, 103);
      check(protocol.rfind("Protocol : ", 0) == 0 && protocol.size() > 11, "line 103 \"%s\"",
            protocol.c_str());
      long kb = -1, percent = -1;
      const std::string memory = itemText(dialog, 104);
      check(matchesNumber(memory, "Memory : ", " KB", &kb) && kb > 0, "line 104 \"%s\"",
            memory.c_str());
      const std::string resources = itemText(dialog, 105);
      check(matchesNumber(resources, "System Resources : ", "%", &percent) && percent >= 0 &&
                percent <= 100,
            "line 105 \"%s\"", resources.c_str());

      const UINT during = menuState(main, 102);
      check(during != 0xFFFFFFFFu && (during & MF_GRAYED) != 0,
            "About is grayed while the dialog is open (state 0x%x)", during);
      if (!o.shots.empty()) {
        // Under Wine without a window manager, a popup that lies wholly inside
        // another window may stay unpainted (black) on the X screen; for the
        // picture the dialog is moved to overlap the main window's edge.
        RECT mr, dr;
        GetWindowRect(main, &mr);
        GetWindowRect(dialog, &dr);
        SetWindowPos(dialog, nullptr, mr.right - (dr.right - dr.left) / 3, dr.top, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      }
      check(screenshot(o, dialog, "about-dialog"), "screenshot about-dialog");

      SendMessageA(GetDlgItem(dialog, 1), BM_CLICK, 0, 0);
      for (int i = 0; i < 100 && IsWindow(dialog); i++) Sleep(20);
      check(!IsWindow(dialog), "OK closes the dialog");
      const UINT after = menuState(main, 102);
      check(after != 0xFFFFFFFFu && (after & (MF_GRAYED | MF_DISABLED)) == 0,
            "About is enabled again after OK (state 0x%x)", after);
    }

    // The host refuses to let the Windows session end.
    DWORD_PTR answer = 1;
    const LRESULT sent =
        SendMessageTimeoutA(main, WM_QUERYENDSESSION, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer);
    check(sent != 0 && answer == 0, "WM_QUERYENDSESSION answered %lu",
          static_cast<unsigned long>(answer));

    if (hook != nullptr) UnhookWindowsHookEx(hook);
    hook = nullptr;
    // The clients stay connected: the host must end although its worker may
    // sit in a receive wait.
    const DWORD closing = GetTickCount();
    PostMessageA(main, WM_CLOSE, 0, 0);
    const DWORD waited = WaitForSingleObject(host.hProcess, o.exitBound);
    DWORD code = 0;
    GetExitCodeProcess(host.hProcess, &code);
    check(waited == WAIT_OBJECT_0, "host ended %lu ms after WM_CLOSE (bound %lu ms), exit code %lu",
          GetTickCount() - closing, o.exitBound, code);
  }

  for (PROCESS_INFORMATION& pi : pings) stop(&pi);
  stop(&host);
  startFailures(o);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseOptions(argc, argv, &o)) {
    fprintf(stderr,
            "usage: Q4GUIDRIVER.EXE --server CMDLINE [--ping CMDLINE]... [--name NAME]\n"
            "       [--clients N] [--shots DIR] [--log FILE] [--hook DLL] [--exit-bound MS]\n");
    return 2;
  }
  if (!o.log.empty()) logFile = fopen(o.log.c_str(), "w");
  const int rc = run(o);
  say(rc == 0 ? "PASS" : "FAIL");
  if (logFile != nullptr) fclose(logFile);
  return rc;
}
