// Q4GUIHOOK.DLL: a message hook that the GUI driver installs on the host's
// GUI thread, so that questions about the host's menu are answered inside
// the host's own process (menu handles do not answer across processes).
//
// The driver posts the registered message "Q4GuiHookMenuState" to the host's
// main window with the menu item id as the first parameter and the driver's
// thread id as the second. When the host's loop takes that message from its
// queue, the hook reads the item's state from the window's menu with
// GetMenuState, posts "Q4GuiHookMenuAnswer" (state, item id) to the driver's
// thread, and turns the message into WM_NULL so that the host never sees it.
#include <windows.h>

#include <q4/export.h>

#include "tests/windows/gui_hook.h"

extern "C" Q4_EXPORT LRESULT CALLBACK q4guiGetMessageHook(int code, WPARAM removal,
                                                          LPARAM message) {
  static const UINT query = RegisterWindowMessageA(Q4GUI_MENU_QUERY);
  static const UINT answer = RegisterWindowMessageA(Q4GUI_MENU_ANSWER);
  MSG* m = reinterpret_cast<MSG*>(message);
  if (code == HC_ACTION && removal == PM_REMOVE && m != nullptr && query != 0 &&
      m->message == query) {
    const UINT item = static_cast<UINT>(m->wParam);
    const DWORD driver = static_cast<DWORD>(m->lParam);
    HMENU menu = GetMenu(m->hwnd);
    const UINT state = menu != nullptr ? GetMenuState(menu, item, MF_BYCOMMAND) : 0xFFFFFFFFu;
    PostThreadMessageA(driver, answer, state, item);
    m->message = WM_NULL;
  }
  return CallNextHookEx(nullptr, code, removal, message);
}
