// Windows, classes, message queues, menus and dialogs of our headless POSIX
// Win32 layer.
//
// Every window lives in one table under one lock; a handle is a number that
// is never reused, so a stale handle is recognised as invalid. A window
// belongs to the thread that created it; each such thread has a queue of
// posted messages, of messages sent to it by other threads, and a quit
// request. Window and dialog procedures are always called without the lock.
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <q4/posix_win32_hooks.h>
#include <q4/win32res.h>

#include "platform/posix/win32/calls.h"

namespace q4win32 {
namespace {

struct Item {
  std::string text;  // item text
  UINT id;           // command id
  UINT flags;        // MF_GRAYED, MF_DISABLED
};

struct Popup {
  std::string text;         // text on the menu bar
  std::vector<Item> items;  // items in order
};

struct Menu {
  std::vector<Popup> popups;  // popups on the bar in order
};

struct Class {
  WNDCLASSA wc;          // as registered, strings pointing to the copies below
  std::string name;      // class name
  std::string menuName;  // menu resource name, empty for none
  bool hasMenuName;      // the class names a menu
};

// A cross-thread SendMessage waiting for its answer.
struct SendWait {
  std::condition_variable done;  // signalled when answered
  bool answered = false;         // the target thread has called the procedure
  LRESULT result = 0;            // the procedure's result
};

struct Entry {
  MSG msg;         // the message
  SendWait* wait;  // non-null for a message sent from another thread
};

struct Queue {
  std::condition_variable ready;  // signalled when an entry or quit arrives
  std::deque<Entry> entries;      // posted and sent messages in arrival order
  bool quit = false;              // PostQuitMessage was called
  int quitCode = 0;               // its exit code
};

struct Window {
  HWND handle;
  std::thread::id thread;                    // owning thread
  WNDPROC proc = nullptr;                    // window procedure (windows)
  DLGPROC dlgProc = nullptr;                 // dialog procedure (dialogs)
  bool dialog = false;                       // created by CreateDialogParam
  HWND parent = nullptr;                     // parent, for controls
  HWND owner = nullptr;                      // owner, for top-level windows
  int id = 0;                                // control id
  ControlKind kind = ControlKind::LeftText;  // kind, for controls
  std::string text;                          // title or control text
  std::vector<unsigned char> extra;          // window value bytes
  LONG_PTR userData = 0;                     // GWLP_USERDATA
  DWORD style = 0;                           // window style
  std::unique_ptr<Menu> menu;                // the window's menu
  bool visible = false;                      // shown
  bool destroying = false;                   // DestroyWindow has begun
  std::vector<HWND> children;                // controls in creation order
};

std::mutex lock;
std::map<std::string, Class> classes;
std::map<uintptr_t, std::shared_ptr<Window>> windows;
std::map<std::thread::id, std::shared_ptr<Queue>> queues;
uintptr_t nextHandle = 0x10000;
HWND mainHandle = nullptr;

std::string lower(const char* s) {
  std::string r(s ? s : "");
  for (char& c : r) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return r;
}

// Requires the lock.
std::shared_ptr<Window> find(HWND h) {
  auto it = windows.find(reinterpret_cast<uintptr_t>(h));
  if (it == windows.end() || it->second->destroying) return nullptr;
  return it->second;
}

// find for the calls that fail on a stale handle: null, with the last error
// ERROR_INVALID_WINDOW_HANDLE, when there is no such window. Requires the
// lock.
std::shared_ptr<Window> findOrFail(HWND h) {
  std::shared_ptr<Window> w = find(h);
  if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return w;
}

// Requires the lock.
std::shared_ptr<Queue> queueOf(std::thread::id t) {
  std::shared_ptr<Queue>& q = queues[t];
  if (!q) q = std::make_shared<Queue>();
  return q;
}

// Requires the lock.
Window* menuOwner(HMENU menu) {
  for (auto& [h, w] : windows) {
    if (w->menu && reinterpret_cast<HMENU>(w->menu.get()) == menu) return w.get();
  }
  return nullptr;
}

const Module* moduleOf(HINSTANCE instance) {
  const Module* m = reinterpret_cast<const Module*>(instance);
  return (m && m->magic == kModuleMagic) ? m : nullptr;
}

bool sameName(const char* a, const char* b) {
  if (IS_INTRESOURCE(a) || IS_INTRESOURCE(b)) return a == b;
  return strcasecmp(a, b) == 0;
}

std::unique_ptr<Menu> loadMenu(const Module* m, const char* name) {
  if (!m) return nullptr;
  for (int i = 0; i < m->menuCount; ++i) {
    const MenuTemplate& t = m->menus[i];
    if (!sameName(t.name, name)) continue;
    auto menu = std::make_unique<Menu>();
    bool inPopup = false;
    for (int k = 0; k < t.itemCount; ++k) {
      const MenuItemTemplate& it = t.items[k];
      if (it.flags & kMenuPopup) {
        menu->popups.push_back(Popup{it.text ? it.text : "", {}});
        inPopup = true;
      } else if (it.flags & kMenuEnd) {
        inPopup = false;
      } else if (inPopup) {
        menu->popups.back().items.push_back(Item{it.text ? it.text : "", it.id, it.flags});
      }
    }
    return menu;
  }
  return nullptr;
}

HWND newHandle() {
  nextHandle += 2;
  return reinterpret_cast<HWND>(nextHandle);
}

// Calls the window's procedure, or for a dialog its dialog procedure and
// the dialog manager's default processing. Without the lock.
LRESULT callProc(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
  WNDPROC proc;
  DLGPROC dlgProc;
  bool dialog;
  {
    std::lock_guard<std::mutex> g(lock);
    std::shared_ptr<Window> w = find(h);
    if (!w) {
      // WM_DESTROY goes to a window that is being destroyed.
      auto it = windows.find(reinterpret_cast<uintptr_t>(h));
      if (it == windows.end() || message != WM_DESTROY) return 0;
      w = it->second;
    }
    proc = w->proc;
    dlgProc = w->dlgProc;
    dialog = w->dialog;
  }
  if (!dialog) return proc ? proc(h, message, wParam, lParam) : 0;
  INT_PTR handled = dlgProc ? dlgProc(h, message, wParam, lParam) : FALSE;
  if (message == WM_INITDIALOG) return handled;
  if (handled) return handled;
  // Default dialog processing: closing a dialog means Cancel.
  if (message == WM_CLOSE && IsWindow(h)) PostMessage(h, WM_COMMAND, IDCANCEL, 0);
  return 0;
}

// Adds a window to the table; requires the lock.
std::shared_ptr<Window> addWindow() {
  auto w = std::make_shared<Window>();
  w->handle = newHandle();
  w->thread = std::this_thread::get_id();
  windows[reinterpret_cast<uintptr_t>(w->handle)] = w;
  return w;
}

// Whether a value of `width` bytes (a LONG or a LONG_PTR) at `index` lies
// inside the window's extra bytes.
bool extraFits(const Window& w, int index, size_t width) {
  return index >= 0 && static_cast<size_t>(index) + width <= w.extra.size();
}

// The LONG or LONG_PTR, by `width`, at `index` of the extra bytes; requires
// extraFits.
LONG_PTR readExtra(const Window& w, int index, size_t width) {
  if (width == sizeof(LONG)) {
    LONG v;
    memcpy(&v, w.extra.data() + index, sizeof v);
    return v;
  }
  LONG_PTR v;
  memcpy(&v, w.extra.data() + index, sizeof v);
  return v;
}

// Stores `value` as a LONG or a LONG_PTR, by `width`, at `index` of the
// extra bytes; requires extraFits.
void writeExtra(Window& w, int index, size_t width, LONG_PTR value) {
  if (width == sizeof(LONG)) {
    LONG v = static_cast<LONG>(value);
    memcpy(w.extra.data() + index, &v, sizeof v);
  } else {
    memcpy(w.extra.data() + index, &value, sizeof value);
  }
}

bool readValue(HWND h, int index, size_t width, LONG_PTR* out) {
  std::lock_guard<std::mutex> g(lock);
  std::shared_ptr<Window> w = findOrFail(h);
  if (!w) return false;
  if (index == GWLP_USERDATA) {
    *out = w->userData;
  } else if (index == GWL_ID) {
    *out = w->id;
  } else if (index == GWL_STYLE) {
    *out = static_cast<LONG>(w->style);
  } else if (extraFits(*w, index, width)) {
    *out = readExtra(*w, index, width);
  } else {
    SetLastError(ERROR_INVALID_INDEX);
    return false;
  }
  return true;
}

bool writeValue(HWND h, int index, size_t width, LONG_PTR value, LONG_PTR* previous) {
  std::lock_guard<std::mutex> g(lock);
  std::shared_ptr<Window> w = findOrFail(h);
  if (!w) return false;
  if (index == GWLP_USERDATA) {
    *previous = w->userData;
    w->userData = value;
  } else if (extraFits(*w, index, width)) {
    *previous = readExtra(*w, index, width);
    writeExtra(*w, index, width, value);
  } else {
    SetLastError(ERROR_INVALID_INDEX);
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

// The item or popup a menu call addresses; requires the lock.
UINT* menuFlags(HMENU menu, UINT item, UINT how, UINT* popupFlags) {
  Window* w = menuOwner(menu);
  if (!w) return nullptr;
  Menu& m = *w->menu;
  if (how & MF_BYPOSITION) {
    if (item >= m.popups.size()) return nullptr;
    *popupFlags = 0x10 /* MF_POPUP */ | static_cast<UINT>(m.popups[item].items.size() << 8);
    return popupFlags;
  }
  for (Popup& p : m.popups) {
    for (Item& it : p.items) {
      if (it.id == item) return &it.flags;
    }
  }
  return nullptr;
}

}  // namespace

void* mainWindow() {
  std::lock_guard<std::mutex> g(lock);
  return mainHandle;
}

void reset() {
  {
    std::lock_guard<std::mutex> g(lock);
    windows.clear();
    classes.clear();
    queues.clear();
    mainHandle = nullptr;
  }
  signalsRestore();
}

}  // namespace q4win32

using namespace q4win32;

extern "C" {

ATOM WINAPI RegisterClass(const WNDCLASSA* wc) {
  if (injected(q4fault::win32_RegisterClass)) return 0;
  if (!wc || !wc->lpszClassName || !wc->lpfnWndProc || wc->cbWndExtra < 0 || wc->cbClsExtra < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> g(lock);
  std::string key = lower(wc->lpszClassName);
  if (classes.contains(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  Class& c = classes[key];
  c.wc = *wc;
  c.name = wc->lpszClassName;
  c.hasMenuName = wc->lpszMenuName != nullptr;
  if (c.hasMenuName && !IS_INTRESOURCE(wc->lpszMenuName)) c.menuName = wc->lpszMenuName;
  c.wc.lpszClassName = c.name.c_str();
  if (c.hasMenuName && !IS_INTRESOURCE(wc->lpszMenuName)) c.wc.lpszMenuName = c.menuName.c_str();
  return static_cast<ATOM>(0xC000 + classes.size());
}

BOOL WINAPI UnregisterClass(LPCSTR className, HINSTANCE) {
  std::lock_guard<std::mutex> g(lock);
  return classes.erase(lower(className)) ? TRUE : FALSE;
}

HWND WINAPI CreateWindowEx(DWORD, LPCSTR className, LPCSTR title, DWORD style, int, int, int, int,
                           HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  if (injected(q4fault::win32_CreateWindowEx)) return nullptr;
  HWND h;
  bool isMain = false;
  {
    std::lock_guard<std::mutex> g(lock);
    auto c = classes.find(lower(className));
    if (c == classes.end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    if (parent && !findOrFail(parent)) return nullptr;
    std::unique_ptr<Menu> m;
    if (menu) {
      // A menu handle of another window cannot be shared in this layer.
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    if (c->second.hasMenuName) {
      const HINSTANCE from = c->second.wc.hInstance ? c->second.wc.hInstance : instance;
      m = loadMenu(moduleOf(from), c->second.wc.lpszMenuName);
      if (!m) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
      }
    }
    std::shared_ptr<Window> w = addWindow();
    w->proc = c->second.wc.lpfnWndProc;
    w->text = title ? title : "";
    w->style = style;
    w->extra.assign(static_cast<size_t>(c->second.wc.cbWndExtra), 0);
    w->menu = std::move(m);
    w->visible = (style & WS_VISIBLE) != 0;
    if (style & WS_CHILD) {
      w->parent = parent;
      find(parent)->children.push_back(w->handle);
    } else {
      w->owner = parent;
      if (!mainHandle) mainHandle = w->handle, isMain = true;
    }
    h = w->handle;
  }
  if (isMain) signalsToMainWindow();
  if (callProc(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(param)) == -1) {
    DestroyWindow(h);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return h;
}

BOOL WINAPI DestroyWindow(HWND h) {
  std::vector<HWND> owned;
  {
    std::lock_guard<std::mutex> g(lock);
    std::shared_ptr<Window> w = findOrFail(h);
    if (!w) return FALSE;
    w->destroying = true;
    for (auto& [k, o] : windows) {
      if (o->owner == h && !o->destroying) owned.push_back(o->handle);
    }
  }
  // Owned windows go before their owner, as under Windows.
  for (HWND o : owned) DestroyWindow(o);
  callProc(h, WM_DESTROY, 0, 0);
  {
    std::lock_guard<std::mutex> g(lock);
    auto it = windows.find(reinterpret_cast<uintptr_t>(h));
    if (it != windows.end()) {
      for (HWND child : it->second->children) windows.erase(reinterpret_cast<uintptr_t>(child));
      windows.erase(it);
    }
    // The stop signals stay routed: the program is still stopping (its
    // worker ends, its clients get their notices), and a second Ctrl-C
    // meanwhile would otherwise kill it. They now find no window to close.
    if (mainHandle == h) mainHandle = nullptr;
  }
  return TRUE;
}

BOOL WINAPI IsWindow(HWND h) {
  std::lock_guard<std::mutex> g(lock);
  return find(h) ? TRUE : FALSE;
}

BOOL WINAPI ShowWindow(HWND h, int show) {
  std::lock_guard<std::mutex> g(lock);
  std::shared_ptr<Window> w = find(h);
  if (!w) return FALSE;
  BOOL was = w->visible ? TRUE : FALSE;
  w->visible = show != SW_HIDE;
  return was;
}

BOOL WINAPI UpdateWindow(HWND h) {
  return IsWindow(h);
}

BOOL WINAPI IsWindowVisible(HWND h) {
  std::lock_guard<std::mutex> g(lock);
  std::shared_ptr<Window> w = find(h);
  return (w && w->visible) ? TRUE : FALSE;
}

LRESULT WINAPI DefWindowProc(HWND h, UINT message, WPARAM, LPARAM) {
  switch (message) {
    case WM_CLOSE:
      DestroyWindow(h);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    default:
      return 0;
  }
}

LONG WINAPI GetWindowLong(HWND h, int index) {
  LONG_PTR v = 0;
  return readValue(h, index, sizeof(LONG), &v) ? static_cast<LONG>(v) : 0;
}

LONG WINAPI SetWindowLong(HWND h, int index, LONG value) {
  LONG_PTR previous = 0;
  return writeValue(h, index, sizeof(LONG), value, &previous) ? static_cast<LONG>(previous) : 0;
}

LONG_PTR WINAPI GetWindowLongPtr(HWND h, int index) {
  LONG_PTR v = 0;
  return readValue(h, index, sizeof(LONG_PTR), &v) ? v : 0;
}

LONG_PTR WINAPI SetWindowLongPtr(HWND h, int index, LONG_PTR value) {
  LONG_PTR previous = 0;
  return writeValue(h, index, sizeof(LONG_PTR), value, &previous) ? previous : 0;
}

int WINAPI GetWindowText(HWND h, LPSTR text, int max) {
  if (!text || max <= 0) return 0;
  std::lock_guard<std::mutex> g(lock);
  std::shared_ptr<Window> w = findOrFail(h);
  text[0] = '\0';
  if (!w) return 0;
  size_t n =
      w->text.size() < static_cast<size_t>(max - 1) ? w->text.size() : static_cast<size_t>(max - 1);
  memcpy(text, w->text.data(), n);
  text[n] = '\0';
  return static_cast<int>(n);
}

BOOL WINAPI SetWindowText(HWND h, LPCSTR text) {
  std::lock_guard<std::mutex> g(lock);
  std::shared_ptr<Window> w = findOrFail(h);
  if (!w) return FALSE;
  w->text = text ? text : "";
  return TRUE;
}

HWND WINAPI GetParent(HWND h) {
  std::lock_guard<std::mutex> g(lock);
  std::shared_ptr<Window> w = find(h);
  if (!w) return nullptr;
  return w->parent ? w->parent : w->owner;
}

BOOL WINAPI GetMessage(LPMSG msg, HWND filter, UINT, UINT) {
  if (!msg) return -1;
  std::unique_lock<std::mutex> g(lock);
  std::shared_ptr<Queue> q = queueOf(std::this_thread::get_id());
  for (;;) {
    // Messages sent from other threads are answered first.
    auto sent = std::find_if(q->entries.begin(), q->entries.end(),
                             [](const Entry& e) { return e.wait != nullptr; });
    if (sent != q->entries.end()) {
      Entry e = *sent;
      q->entries.erase(sent);
      g.unlock();
      LRESULT r = callProc(e.msg.hwnd, e.msg.message, e.msg.wParam, e.msg.lParam);
      g.lock();
      e.wait->result = r;
      e.wait->answered = true;
      e.wait->done.notify_all();
      continue;
    }
    auto it = std::find_if(q->entries.begin(), q->entries.end(),
                           [&](const Entry& e) { return !filter || e.msg.hwnd == filter; });
    if (it != q->entries.end()) {
      *msg = it->msg;
      q->entries.erase(it);
      return msg->message == WM_QUIT ? FALSE : TRUE;
    }
    if (q->quit) {
      q->quit = false;
      memset(msg, 0, sizeof *msg);
      msg->message = WM_QUIT;
      msg->wParam = static_cast<WPARAM>(q->quitCode);
      return FALSE;
    }
    q->ready.wait(g);
  }
}

BOOL WINAPI PostMessage(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
  std::lock_guard<std::mutex> g(lock);
  std::thread::id target = std::this_thread::get_id();
  if (h) {
    std::shared_ptr<Window> w = findOrFail(h);
    if (!w) return FALSE;
    target = w->thread;
  }
  std::shared_ptr<Queue> q = queueOf(target);
  MSG m{};
  m.hwnd = h;
  m.message = message;
  m.wParam = wParam;
  m.lParam = lParam;
  m.time = GetTickCount();
  q->entries.push_back(Entry{m, nullptr});
  q->ready.notify_all();
  return TRUE;
}

LRESULT WINAPI SendMessage(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
  std::unique_lock<std::mutex> g(lock);
  std::shared_ptr<Window> w = findOrFail(h);
  if (!w) return 0;
  if (w->thread == std::this_thread::get_id()) {
    g.unlock();
    return callProc(h, message, wParam, lParam);
  }
  // Another thread's window: its thread answers inside its GetMessage.
  SendWait wait;
  MSG m{};
  m.hwnd = h;
  m.message = message;
  m.wParam = wParam;
  m.lParam = lParam;
  std::shared_ptr<Queue> q = queueOf(w->thread);
  q->entries.push_back(Entry{m, &wait});
  q->ready.notify_all();
  wait.done.wait(g, [&] { return wait.answered; });
  return wait.result;
}

BOOL WINAPI TranslateMessage(const MSG* msg) {
  (void)msg;  // no keyboard here: nothing to translate
  return FALSE;
}

LRESULT WINAPI DispatchMessage(const MSG* msg) {
  if (!msg || !msg->hwnd) return 0;
  if (!IsWindow(msg->hwnd)) return 0;
  return callProc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

void WINAPI PostQuitMessage(int exitCode) {
  std::lock_guard<std::mutex> g(lock);
  std::shared_ptr<Queue> q = queueOf(std::this_thread::get_id());
  q->quit = true;
  q->quitCode = exitCode;
  q->ready.notify_all();
}

HMENU WINAPI GetMenu(HWND h) {
  std::lock_guard<std::mutex> g(lock);
  std::shared_ptr<Window> w = find(h);
  return (w && w->menu) ? reinterpret_cast<HMENU>(w->menu.get()) : nullptr;
}

BOOL WINAPI EnableMenuItem(HMENU menu, UINT item, UINT enable) {
  std::lock_guard<std::mutex> g(lock);
  UINT popup = 0;
  UINT* flags = menuFlags(menu, item, enable, &popup);
  if (!flags) return -1;
  UINT previous = *flags & (MF_GRAYED | MF_DISABLED);
  if (flags != &popup)
    *flags = (*flags & ~static_cast<UINT>(MF_GRAYED | MF_DISABLED)) |
             (enable & (MF_GRAYED | MF_DISABLED));
  return static_cast<BOOL>(previous);
}

UINT WINAPI GetMenuState(HMENU menu, UINT item, UINT how) {
  std::lock_guard<std::mutex> g(lock);
  UINT popup = 0;
  UINT* flags = menuFlags(menu, item, how, &popup);
  return flags ? *flags : static_cast<UINT>(-1);
}

HICON WINAPI LoadIcon(HINSTANCE instance, LPCSTR name) {
  if (!instance) {
    // The system's icons.
    return IS_INTRESOURCE(name) ? reinterpret_cast<HICON>(const_cast<char*>(name)) : nullptr;
  }
  const Module* m = moduleOf(instance);
  for (int i = 0; m && i < m->iconCount; ++i) {
    if (sameName(m->icons[i], name)) return reinterpret_cast<HICON>(const_cast<char*>(m->icons[i]));
  }
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return nullptr;
}

HCURSOR WINAPI LoadCursor(HINSTANCE instance, LPCSTR name) {
  if (!instance && IS_INTRESOURCE(name)) {
    return reinterpret_cast<HCURSOR>(const_cast<char*>(name));
  }
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return nullptr;
}

HGDIOBJ WINAPI GetStockObject(int object) {
  static char stock[8];
  if (object < 0 || object >= 8) return nullptr;
  return reinterpret_cast<HGDIOBJ>(&stock[object]);
}

HMODULE WINAPI GetModuleHandle(LPCSTR) {
  return nullptr;
}

HWND WINAPI CreateDialogParam(HINSTANCE instance, LPCSTR name, HWND owner, DLGPROC proc,
                              LPARAM param) {
  if (injected(q4fault::win32_CreateDialogParam)) return nullptr;
  const Module* m = moduleOf(instance);
  const DialogTemplate* t = nullptr;
  for (int i = 0; m && i < m->dialogCount; ++i) {
    if (sameName(m->dialogs[i].name, name)) t = &m->dialogs[i];
  }
  if (!t) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  HWND h;
  HWND first = nullptr;
  {
    std::lock_guard<std::mutex> g(lock);
    if (owner && !findOrFail(owner)) return nullptr;
    std::shared_ptr<Window> w = addWindow();
    w->dialog = true;
    w->dlgProc = proc;
    w->owner = owner;
    w->text = t->caption ? t->caption : "";
    w->style = t->style;
    w->visible = (t->style & WS_VISIBLE) != 0;
    // The dialog manager's own values, DWLP_MSGRESULT to DWLP_USER.
    w->extra.assign(DWLP_USER + sizeof(LONG_PTR), 0);
    for (int i = 0; i < t->controlCount; ++i) {
      const ControlTemplate& ct = t->controls[i];
      std::shared_ptr<Window> c = addWindow();
      c->parent = w->handle;
      c->id = ct.id;
      c->kind = ct.kind;
      c->text = ct.text ? ct.text : "";
      c->style = WS_CHILD | WS_VISIBLE;
      c->visible = true;
      w->children.push_back(c->handle);
      if (!first) first = c->handle;
    }
    h = w->handle;
  }
  callProc(h, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param);
  return IsWindow(h) ? h : nullptr;
}

HWND WINAPI GetDlgItem(HWND dialog, int id) {
  std::lock_guard<std::mutex> g(lock);
  std::shared_ptr<Window> w = findOrFail(dialog);
  if (!w) return nullptr;
  for (HWND c : w->children) {
    std::shared_ptr<Window> cw = find(c);
    if (cw && cw->id == id) return c;
  }
  SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
  return nullptr;
}

UINT WINAPI GetDlgItemText(HWND dialog, int id, LPSTR text, int max) {
  HWND c = GetDlgItem(dialog, id);
  if (!c) {
    if (text && max > 0) text[0] = '\0';
    return 0;
  }
  return static_cast<UINT>(GetWindowText(c, text, max));
}

BOOL WINAPI SetDlgItemText(HWND dialog, int id, LPCSTR text) {
  HWND c = GetDlgItem(dialog, id);
  return c ? SetWindowText(c, text) : FALSE;
}

}  // extern "C"
