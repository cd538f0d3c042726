// The Win32 user-interface and system services the host program uses, with
// their Windows names and types, for the POSIX build.
//
// Headless: windows, menus and dialogs are objects inside this layer, each
// thread that creates a window or posts to one has a message queue, and a
// message box is written to standard error. The main window (the first
// top-level window created while none exists) receives WM_CLOSE on SIGINT
// and SIGTERM, so stopping the process from a terminal closes it the way a
// user closes the window.
//
// An instance handle (HINSTANCE) names a module's resources: on POSIX it
// points to the module's q4win32::Module table (q4/win32res.h), which the
// program hands to its entry point the way Windows hands over the image.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <windef.h>

extern "C" {

// Opaque handles, distinct types as under STRICT.
struct HWND__;
struct HMENU__;
struct HINSTANCE__;
struct HICON__;
struct HCURSOR__;
struct HBRUSH__;
struct HGDIOBJ__;
typedef HWND__* HWND;
typedef HMENU__* HMENU;
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef HICON__* HICON;
typedef HCURSOR__* HCURSOR;
typedef HBRUSH__* HBRUSH;
typedef HGDIOBJ__* HGDIOBJ;

typedef WORD ATOM;
typedef size_t SIZE_T;
typedef int INT;

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef INT_PTR(CALLBACK* DLGPROC)(HWND, UINT, WPARAM, LPARAM);

#define MAKEINTRESOURCE(i) ((LPSTR)(ULONG_PTR)(WORD)(i))
#define IS_INTRESOURCE(p) (((ULONG_PTR)(p) >> 16) == 0)
typedef uintptr_t DWORD_PTR;
#define LOWORD(l) ((WORD)((DWORD_PTR)(l)&0xffff))
#define HIWORD(l) ((WORD)(((DWORD_PTR)(l) >> 16) & 0xffff))

// Window messages.
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_CLOSE 0x0010
#define WM_QUERYENDSESSION 0x0011
#define WM_QUIT 0x0012
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_USER 0x0400
#define WM_APP 0x8000

// Window styles.
#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_VISIBLE 0x10000000L
#define WS_CAPTION 0x00C00000L
#define WS_SYSMENU 0x00080000L
#define WS_THICKFRAME 0x00040000L
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L
#define WS_OVERLAPPEDWINDOW \
  (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define DS_SETFONT 0x40L
#define CW_USEDEFAULT ((int)0x80000000)

// Show states.
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5
#define SW_SHOWDEFAULT 10

// Window value indexes (negative) and the dialog's user value.
#define GWL_STYLE (-16)
#define GWL_ID (-12)
#define GWLP_USERDATA (-21)
#define DWLP_MSGRESULT 0
#define DWLP_DLGPROC (DWLP_MSGRESULT + (int)sizeof(LRESULT))
#define DWLP_USER (DWLP_DLGPROC + (int)sizeof(DLGPROC))

// Menu item flags.
#define MF_BYCOMMAND 0x0000
#define MF_BYPOSITION 0x0400
#define MF_ENABLED 0x0000
#define MF_GRAYED 0x0001
#define MF_DISABLED 0x0002

// Message box styles and results.
#define MB_OK 0x0000
#define MB_ICONERROR 0x0010
#define MB_ICONHAND MB_ICONERROR
#define IDOK 1
#define IDCANCEL 2

// Stock objects and standard resources.
#define WHITE_BRUSH 0
#define IDC_ARROW MAKEINTRESOURCE(32512)
#define IDI_APPLICATION MAKEINTRESOURCE(32512)

// Waits and thread states.
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define STILL_ACTIVE 259u

// Error codes returned by GetLastError.
#define ERROR_SUCCESS 0
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_INVALID_PARAMETER 87
#define ERROR_INVALID_INDEX 1413
#define ERROR_CLASS_ALREADY_EXISTS 1410
#define ERROR_CANNOT_FIND_WND_CLASS 1407
#define ERROR_INVALID_WINDOW_HANDLE 1400
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814
#define ERROR_CONTROL_ID_NOT_FOUND 1421

typedef struct tagPOINT {
  LONG x;
  LONG y;
} POINT;

typedef struct tagMSG {
  HWND hwnd;      // window the message is for; null for a thread message
  UINT message;   // message number
  WPARAM wParam;  // first parameter
  LPARAM lParam;  // second parameter
  DWORD time;     // milliseconds since the system started, when posted
  POINT pt;       // cursor position when posted (always 0,0 here)
} MSG, *LPMSG;

typedef struct tagWNDCLASSA {
  UINT style;            // class style
  WNDPROC lpfnWndProc;   // window procedure
  int cbClsExtra;        // bytes of class data
  int cbWndExtra;        // bytes of window data (GetWindowLong index 0 ...)
  HINSTANCE hInstance;   // module that owns the class
  HICON hIcon;           // class icon
  HCURSOR hCursor;       // class cursor
  HBRUSH hbrBackground;  // background brush
  LPCSTR lpszMenuName;   // menu resource name, or null
  LPCSTR lpszClassName;  // class name
} WNDCLASSA, WNDCLASS;

typedef struct _MEMORYSTATUS {
  DWORD dwLength;          // sizeof(MEMORYSTATUS)
  DWORD dwMemoryLoad;      // percent of memory in use
  SIZE_T dwTotalPhys;      // physical memory, bytes
  SIZE_T dwAvailPhys;      // available physical memory, bytes
  SIZE_T dwTotalPageFile;  // commit limit, bytes
  SIZE_T dwAvailPageFile;  // commit still available, bytes
  SIZE_T dwTotalVirtual;   // user address space, bytes
  SIZE_T dwAvailVirtual;   // user address space still free, bytes
} MEMORYSTATUS, *LPMEMORYSTATUS;

typedef struct _SECURITY_ATTRIBUTES SECURITY_ATTRIBUTES;

// Errors.
DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD error);

// Window classes and windows.
ATOM WINAPI RegisterClass(const WNDCLASSA* wc);
BOOL WINAPI UnregisterClass(LPCSTR className, HINSTANCE instance);
HWND WINAPI CreateWindowEx(DWORD exStyle, LPCSTR className, LPCSTR title, DWORD style, int x, int y,
                           int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                           LPVOID param);
#define CreateWindow(c, t, s, x, y, w, h, p, m, i, a) \
  CreateWindowEx(0, c, t, s, x, y, w, h, p, m, i, a)
BOOL WINAPI DestroyWindow(HWND window);
BOOL WINAPI IsWindow(HWND window);
BOOL WINAPI ShowWindow(HWND window, int show);
BOOL WINAPI UpdateWindow(HWND window);
BOOL WINAPI IsWindowVisible(HWND window);
LRESULT WINAPI DefWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LONG WINAPI GetWindowLong(HWND window, int index);
LONG WINAPI SetWindowLong(HWND window, int index, LONG value);
LONG_PTR WINAPI GetWindowLongPtr(HWND window, int index);
LONG_PTR WINAPI SetWindowLongPtr(HWND window, int index, LONG_PTR value);
int WINAPI GetWindowText(HWND window, LPSTR text, int max);
BOOL WINAPI SetWindowText(HWND window, LPCSTR text);
HWND WINAPI GetParent(HWND window);

// Message queue.
BOOL WINAPI GetMessage(LPMSG msg, HWND window, UINT first, UINT last);
BOOL WINAPI PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT WINAPI SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL WINAPI TranslateMessage(const MSG* msg);
LRESULT WINAPI DispatchMessage(const MSG* msg);
void WINAPI PostQuitMessage(int exitCode);

// Menus.
HMENU WINAPI GetMenu(HWND window);
BOOL WINAPI EnableMenuItem(HMENU menu, UINT item, UINT enable);
UINT WINAPI GetMenuState(HMENU menu, UINT item, UINT flags);

// Resources and stock objects.
HICON WINAPI LoadIcon(HINSTANCE instance, LPCSTR name);
HCURSOR WINAPI LoadCursor(HINSTANCE instance, LPCSTR name);
HGDIOBJ WINAPI GetStockObject(int object);
HMODULE WINAPI GetModuleHandle(LPCSTR name);

// Dialogs.
HWND WINAPI CreateDialogParam(HINSTANCE instance, LPCSTR templateName, HWND owner, DLGPROC proc,
                              LPARAM param);
HWND WINAPI GetDlgItem(HWND dialog, int id);
UINT WINAPI GetDlgItemText(HWND dialog, int id, LPSTR text, int max);
BOOL WINAPI SetDlgItemText(HWND dialog, int id, LPCSTR text);
int WINAPI MessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

// Formatted text: at most 1024 bytes with the terminator, as under Windows.
int wsprintf(LPSTR out, LPCSTR format, ...);

// System.
void WINAPI GlobalMemoryStatus(LPMEMORYSTATUS status);
DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL WINAPI GetExitCodeThread(HANDLE thread, DWORD* exitCode);
BOOL WINAPI CloseHandle(HANDLE handle);
void WINAPI Sleep(DWORD milliseconds);
DWORD WINAPI GetTickCount(void);

}  // extern "C"
