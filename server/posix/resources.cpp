// The host program's resources for the POSIX build, expanded from the same
// lists as q4server.rc.
#include "server/posix/resources.h"

#include <windows.h>

#include "server/resource.h"

namespace {

using q4win32::ControlKind;

// Each list in resource.h takes row macros as its arguments and expands to one braced initializer
// per entry, which fills the control and menu arrays. The menu and dialog templates point to these
// arrays with their lengths, and host4resources gathers the templates under the one address that
// main passes as the instance handle.
#define TABLE_DEFPUSH(text, id, x, y, cx, cy) {ControlKind::DefPushButton, text, id, x, y, cx, cy},
#define TABLE_LTEXT(text, id, x, y, cx, cy) {ControlKind::LeftText, text, id, x, y, cx, cy},
#define TABLE_FRAME(text, id, x, y, cx, cy) {ControlKind::BlackFrame, text, id, x, y, cx, cy},
#define TABLE_ICON(text, id, x, y, cx, cy) {ControlKind::Icon, text, id, x, y, cx, cy},

const q4win32::ControlTemplate aboutControls[] = {
    HOST4_DIALOG_CONTROLS(TABLE_DEFPUSH, TABLE_LTEXT, TABLE_FRAME, TABLE_ICON)};

// Each row brings its own comma, since the list puts none between entries. Help gives four rows:
// popup, Contents, About, end.
#define TABLE_POPUP(text) {text, 0, q4win32::kMenuPopup},
#define TABLE_ITEM(text, id) {text, id, MF_ENABLED},
#define TABLE_GRAYED_ITEM(text, id) {text, id, MF_GRAYED},
#define TABLE_END_POPUP() {nullptr, 0, q4win32::kMenuEnd},

const q4win32::MenuItemTemplate mainMenu[] = {
    HOST4_MENU_MAIN(TABLE_POPUP, TABLE_ITEM, TABLE_GRAYED_ITEM, TABLE_END_POPUP)};

const char* const icons[] = {HOST4_ICON_NAME};

const q4win32::MenuTemplate menus[] = {
    {HOST4_MENU_NAME, mainMenu, static_cast<int>(sizeof mainMenu / sizeof mainMenu[0])}};

const q4win32::DialogTemplate dialogs[] = {
    {HOST4_DIALOG_NAME, HOST4_DIALOG_CAPTION, HOST4_DIALOG_FONT, HOST4_DIALOG_POINTS,
     HOST4_DIALOG_STYLE, HOST4_DIALOG_X, HOST4_DIALOG_Y, HOST4_DIALOG_CX, HOST4_DIALOG_CY,
     aboutControls, static_cast<int>(sizeof aboutControls / sizeof aboutControls[0])}};

}  // namespace

const q4win32::Module hostResources = {q4win32::kModuleMagic, icons, 1, menus, 1, dialogs, 1};
