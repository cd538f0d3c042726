// Resource names and ids of the host program, and the content of its menu
// and status dialog templates.
//
// One source for both builds: q4server.rc expands the lists below into its
// MENU and DIALOG statements (windres runs the C preprocessor), and the
// POSIX build expands the same lists into the table its window layer builds
// the menu and the dialog from (posix/resources.cpp).
#pragma once

// Resource names.
#define HOST4_ICON_NAME "ICON_SERVER"
#define HOST4_MENU_NAME "MENU_MAIN"
#define HOST4_DIALOG_NAME "DLGABOUT"

// Menu item ids.
#define HOST4_IDM_CONTENTS 101
#define HOST4_IDM_ABOUT 102

// Status dialog control ids (1 is the OK button).
#define HOST4_IDC_OK 1
#define HOST4_IDC_SERVERNAME 101
#define HOST4_IDC_CLIENTS 102
#define HOST4_IDC_PROTOCOL 103
#define HOST4_IDC_MEMORY 104
#define HOST4_IDC_RESOURCES 105
#define HOST4_IDC_NONE (-1)

// MENU_MAIN: one popup with its items, in order.
//   POPUP(text)  ITEM(text, id)  GRAYED_ITEM(text, id)  END_POPUP()
#define HOST4_MENU_MAIN(POPUP, ITEM, GRAYED_ITEM, END_POPUP) \
  POPUP("Help")                                              \
  GRAYED_ITEM("Contents", HOST4_IDM_CONTENTS)                \
  ITEM("About", HOST4_IDM_ABOUT)                             \
  END_POPUP()

// DLGABOUT, in dialog units.
#define HOST4_DIALOG_X 92
#define HOST4_DIALOG_Y 70
#define HOST4_DIALOG_CX 167
#define HOST4_DIALOG_CY 135
#define HOST4_DIALOG_CAPTION "About Tollgate"
#define HOST4_DIALOG_FONT "MS Sans Serif"
#define HOST4_DIALOG_POINTS 8
#define HOST4_DIALOG_STYLE (WS_POPUP | WS_VISIBLE | WS_CAPTION)

// DLGABOUT controls in template order, each (text, id, x, y, cx, cy):
//   DEFPUSH a default push button, LTEXT a left-aligned static text,
//   FRAME a static black frame (a rule), ICON an icon named by its text.
#define HOST4_DIALOG_CONTROLS(DEFPUSH, LTEXT, FRAME, ICON)           \
  DEFPUSH("OK", HOST4_IDC_OK, 108, 5, 50, 14)                        \
  LTEXT("Ferrule 6.2", HOST4_IDC_NONE, 33, 21, 60, 11)               \
  LTEXT("Server Name :", HOST4_IDC_SERVERNAME, 33, 55, 124, 10)      \
  LTEXT("Protocol :", HOST4_IDC_PROTOCOL, 33, 88, 123, 17)           \
  LTEXT("Memory :", HOST4_IDC_MEMORY, 33, 106, 124, 10)              \
  LTEXT("System Resources :", HOST4_IDC_RESOURCES, 33, 119, 124, 10) \
  FRAME("", HOST4_IDC_NONE, 32, 48, 125, 2)                          \
  FRAME("", HOST4_IDC_NONE, 32, 81, 125, 2)                          \
  LTEXT("Clients Connected :", HOST4_IDC_CLIENTS, 33, 68, 124, 10)   \
  ICON(HOST4_ICON_NAME, HOST4_IDC_NONE, 6, 22, 18, 20)
