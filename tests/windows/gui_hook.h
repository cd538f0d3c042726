// What the GUI driver and its hook library (gui_hook.cpp) agree on.
#pragma once

// Registered message posted to the host's main window: first parameter the
// menu item id, second the asking thread's id.
#define Q4GUI_MENU_QUERY "Q4GuiHookMenuState"
// Registered message posted back to the asking thread: first parameter the
// GetMenuState result (0xFFFFFFFF when the window has no menu), second the
// item id.
#define Q4GUI_MENU_ANSWER "Q4GuiHookMenuAnswer"
// The hook procedure exported by Q4GUIHOOK.DLL (a WH_GETMESSAGE hook).
#define Q4GUI_HOOK_PROC "q4guiGetMessageHook"
