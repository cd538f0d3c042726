// A program's resources as our POSIX window layer reads them.
//
// On Windows the resource compiler links menus, dialogs and icons into the
// image and the instance handle finds them. On POSIX a program describes the
// same resources in one Module table and passes its address as the instance
// handle (HINSTANCE); LoadIcon, the class menu and CreateDialogParam look
// names up there. Only the POSIX build reads these tables.
#pragma once

#include <stdint.h>

namespace q4win32 {

// Identifies a Module table behind an instance handle.
constexpr uint32_t kModuleMagic = 0x4d345751;  // "QW4M"

// Kinds of dialog controls.
enum class ControlKind {
  DefPushButton,  // default push button
  LeftText,       // left-aligned static text
  BlackFrame,     // static black frame
  Icon,           // static icon, its text names the icon resource
};

// One dialog control, in template order.
struct ControlTemplate {
  ControlKind kind;  // what the control is
  const char* text;  // initial text (for an icon, the icon's name)
  int id;            // control id, -1 for none
  int x, y, cx, cy;  // position and size in dialog units
};

// One dialog template.
struct DialogTemplate {
  const char* name;                 // resource name
  const char* caption;              // title
  const char* font;                 // face name
  int points;                       // font size
  uint32_t style;                   // window style
  int x, y, cx, cy;                 // position and size in dialog units
  const ControlTemplate* controls;  // the controls
  int controlCount;                 // number of controls
};

// Flags that shape a menu template, as in a Windows menu template: an entry
// with kMenuPopup opens a popup (its items follow), one with kMenuEnd closes
// it. Other entries are items with their initial MF_ flags.
constexpr unsigned kMenuPopup = 0x0010;
constexpr unsigned kMenuEnd = 0x0080;

// One menu template entry.
struct MenuItemTemplate {
  const char* text;  // item or popup text; null for kMenuEnd
  unsigned id;       // command id of an item
  unsigned flags;    // kMenuPopup, kMenuEnd, or the item's MF_ flags
};

// One menu bar.
struct MenuTemplate {
  const char* name;               // resource name
  const MenuItemTemplate* items;  // the entries in order
  int itemCount;                  // number of entries
};

// A program's resources; its address serves as the instance handle.
struct Module {
  uint32_t magic;                 // kModuleMagic
  const char* const* icons;       // icon resource names
  int iconCount;                  // number of icons
  const MenuTemplate* menus;      // menu resources
  int menuCount;                  // number of menus
  const DialogTemplate* dialogs;  // dialog resources
  int dialogCount;                // number of dialogs
};

}  // namespace q4win32
