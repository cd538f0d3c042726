// Windows, classes, queues, menus and dialogs of the POSIX Win32 layer, on
// the test's own thread.
#include <errno.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <q4/fault.h>
#include <q4/posix_win32_hooks.h>
#include <q4/win32res.h>
#include <windows.h>

namespace {

using q4win32::ControlKind;

// Each row ends in four numbers giving position and size, after the control's text and its id. The
// dialog test finds "Name :" through id 7, so that id and the length of that text matter to its
// expected counts.
const q4win32::ControlTemplate kControls[] = {
    {ControlKind::DefPushButton, "OK", 1, 10, 10, 40, 14},
    {ControlKind::LeftText, "Name :", 7, 10, 30, 90, 10},
    {ControlKind::BlackFrame, "", -1, 10, 45, 90, 2},
};
// The tree is written flat: a popup row opens a submenu, the rows after it are its items, and a
// kMenuEnd row closes it. At the top level, File is therefore position 0 and Help is position 1
// with two items.
const q4win32::MenuItemTemplate kMenu[] = {
    {"File", 0, q4win32::kMenuPopup}, {"Open", 11, MF_ENABLED}, {nullptr, 0, q4win32::kMenuEnd},
    {"Help", 0, q4win32::kMenuPopup}, {"Index", 21, MF_GRAYED}, {"About", 22, MF_ENABLED},
    {nullptr, 0, q4win32::kMenuEnd},
};
const char* const kIcons[] = {"ICON_TEST"};
const q4win32::MenuTemplate kMenus[] = {{"MENU_TEST", kMenu, 7}};
// The last number counts the rows of kControls, as the 7 in kMenus counts those of kMenu. These
// counts are written by hand and must change with the arrays.
const q4win32::DialogTemplate kDialogs[] = {{"DLGTEST", "Test", "MS Sans Serif", 8,
                                             WS_POPUP | WS_VISIBLE | WS_CAPTION, 0, 0, 100, 60,
                                             kControls, 3}};
const q4win32::Module kModule = {q4win32::kModuleMagic, kIcons, 1, kMenus, 1, kDialogs, 1};

// The layer's instance handle is the address of the module table itself. The cast drops const only
// because HINSTANCE has no const form.
HINSTANCE instance() {
  return reinterpret_cast<HINSTANCE>(const_cast<q4win32::Module*>(&kModule));
}

// What the procedures saw, in order.
std::vector<std::string> seen;

// Records the message before passing it on, so messages that default processing sends in turn
// appear after the one that caused them.
LRESULT CALLBACK recordingProc(HWND h, UINT message, WPARAM w, LPARAM l) {
  seen.push_back("window:" + std::to_string(message));
  return DefWindowProc(h, message, w, l);
}

// Keeps the creation parameter in the dialog's DWLP_USER slot, where a test can read it back.
// WM_CLOSE gets FALSE like other unhandled messages, which leaves it to the layer's own dialog
// processing.
INT_PTR CALLBACK dialogProc(HWND h, UINT message, WPARAM w, LPARAM l) {
  seen.push_back("dialog:" + std::to_string(message));
  if (message == WM_INITDIALOG) {
    SetWindowLongPtr(h, DWLP_USER, l);
    return TRUE;
  }
  if (message == WM_COMMAND && LOWORD(w) == IDCANCEL) {
    DestroyWindow(h);
    return TRUE;
  }
  return FALSE;
}

class Win32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    q4fault::disarm();
    // The layer's state is shared by the whole process. Without a reset, the class registered by
    // an earlier test would still exist and the RegisterClass below would fail as a duplicate.
    q4win32::reset();
    seen.clear();
    WNDCLASS wc{};
    wc.lpfnWndProc = recordingProc;
    // Room for two 4-byte values at offsets 0 and 4, or one 8-byte value at offset 0.
    wc.cbWndExtra = 8;
    wc.hInstance = instance();
    wc.lpszMenuName = "MENU_TEST";
    wc.lpszClassName = "Recording";
    ASSERT_NE(RegisterClass(&wc), 0);
  }
  void TearDown() override {
    q4fault::disarm();
    q4win32::reset();
  }
  // Makes a top-level window, having no parent, whose menu comes from the class's MENU_TEST.
  HWND create() {
    return CreateWindow("Recording", "T", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance(), nullptr);
  }
};

TEST_F(Win32Test, PostedMessagesComeInOrderThenQuit) {
  HWND w = create();
  ASSERT_NE(w, nullptr);
  // Asked for before either message is posted, yet expected last: the quit must not overtake
  // waiting messages.
  PostQuitMessage(3);
  ASSERT_TRUE(PostMessage(w, WM_USER + 1, 10, 20));
  ASSERT_TRUE(PostMessage(nullptr, WM_USER + 2, 0, 0));
  MSG m;
  ASSERT_EQ(GetMessage(&m, nullptr, 0, 0), TRUE);
  EXPECT_EQ(m.message, static_cast<UINT>(WM_USER + 1));
  EXPECT_EQ(m.hwnd, w);
  EXPECT_EQ(m.wParam, 10u);
  EXPECT_EQ(m.lParam, 20);
  ASSERT_EQ(GetMessage(&m, nullptr, 0, 0), TRUE);
  EXPECT_EQ(m.message, static_cast<UINT>(WM_USER + 2));
  EXPECT_EQ(m.hwnd, nullptr);
  // The quit request comes when nothing else is waiting.
  EXPECT_EQ(GetMessage(&m, nullptr, 0, 0), FALSE);
  EXPECT_EQ(m.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(m.wParam, 3u);
}

TEST_F(Win32Test, CloseDestroysAndDestroyFollows) {
  HWND w = create();
  ASSERT_NE(w, nullptr);
  // Drops whatever creation recorded, so the list holds only what the close causes.
  seen.clear();
  ASSERT_TRUE(PostMessage(w, WM_CLOSE, 0, 0));
  MSG m;
  ASSERT_EQ(GetMessage(&m, nullptr, 0, 0), TRUE);
  DispatchMessage(&m);
  // 16 is WM_CLOSE and 2 is WM_DESTROY. Default processing answers the close by destroying the
  // window, which calls the same procedure again before DispatchMessage returns.
  EXPECT_EQ(seen, (std::vector<std::string>{"window:16", "window:2"}));
  EXPECT_FALSE(IsWindow(w));
  // A stale handle stays invalid; nothing reaches its procedure.
  EXPECT_FALSE(PostMessage(w, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_EQ(SendMessage(w, WM_USER, 0, 0), 0);
  EXPECT_FALSE(DestroyWindow(w));
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(Win32Test, WindowValuesWithinTheirBytes) {
  HWND w = create();
  EXPECT_EQ(SetWindowLong(w, 0, 0x11223344), 0);
  EXPECT_EQ(GetWindowLong(w, 0), 0x11223344);
  EXPECT_EQ(SetWindowLong(w, 4, -2), 0);
  EXPECT_EQ(GetWindowLong(w, 4), -2);
  // The old 8-byte value is the two earlier ones side by side, low half first: 0x11223344 from
  // offset 0, and 0xFFFFFFFE, which is -2, from offset 4.
  EXPECT_EQ(SetWindowLongPtr(w, 0, 42), static_cast<LONG_PTR>(0xFFFFFFFE11223344ull));
  EXPECT_EQ(GetWindowLongPtr(w, 0), 42);
  // A 4-byte value at 5 would end at 9, past the 8 bytes; 8 and 100 start outside them, and -3
  // lies before them. The error is cleared each time so that an earlier round's cannot satisfy the
  // check.
  for (int bad : {5, 8, 100, -3}) {
    SetLastError(0);
    EXPECT_EQ(GetWindowLong(w, bad), 0) << bad;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX)) << bad;
  }
  // Offset 4 is good for a 4-byte value but not for an 8-byte one, which would end at 12.
  EXPECT_EQ(GetWindowLongPtr(w, 4), 0);
  EXPECT_EQ(GetWindowLongPtr(nullptr, 0), 0);
}

TEST_F(Win32Test, MenusFromTheModule) {
  HWND w = create();
  HMENU menu = GetMenu(w);
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(GetMenuState(menu, 21, MF_BYCOMMAND), static_cast<UINT>(MF_GRAYED));
  EXPECT_EQ(GetMenuState(menu, 22, MF_BYCOMMAND), static_cast<UINT>(MF_ENABLED));
  EXPECT_EQ(GetMenuState(menu, 99, MF_BYCOMMAND), static_cast<UINT>(-1));
  // For a popup the low byte holds the flags, here MF_POPUP, and the next byte the number of
  // items: 2 for Index and About, 0x210 in all.
  EXPECT_EQ(GetMenuState(menu, 1, MF_BYPOSITION), 0x10u | (2u << 8));  // the Help popup
  // The answer is the state before the call, so this one reports enabled and the call that undoes
  // it reports grayed.
  EXPECT_EQ(EnableMenuItem(menu, 22, MF_BYCOMMAND | MF_GRAYED), MF_ENABLED);
  EXPECT_EQ(GetMenuState(menu, 22, MF_BYCOMMAND), static_cast<UINT>(MF_GRAYED));
  EXPECT_EQ(EnableMenuItem(menu, 22, MF_BYCOMMAND | MF_ENABLED), MF_GRAYED);
  EXPECT_EQ(EnableMenuItem(menu, 99, MF_BYCOMMAND | MF_ENABLED), -1);
  EXPECT_NE(LoadIcon(instance(), "icon_test"), nullptr);
  EXPECT_EQ(LoadIcon(instance(), "ICON_NONE"), nullptr);
  DestroyWindow(w);
  // The window's menu goes with it, so even an id that was found before now gives -1.
  EXPECT_EQ(GetMenuState(menu, 22, MF_BYCOMMAND), static_cast<UINT>(-1));
}

TEST_F(Win32Test, ClassesAndWindowsThatCannotBeMade) {
  WNDCLASS wc{};
  wc.lpfnWndProc = recordingProc;
  wc.lpszClassName = "recording";  // names are case-blind
  EXPECT_EQ(RegisterClass(&wc), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
  wc.lpszClassName = "NoMenu";
  wc.lpszMenuName = "MENU_MISSING";
  // A missing menu does not stop the class from being registered; it shows only when a window is
  // created.
  ASSERT_NE(RegisterClass(&wc), 0);
  EXPECT_EQ(CreateWindow("NoMenu", "", 0, 0, 0, 0, 0, nullptr, nullptr, instance(), nullptr),
            nullptr);
  EXPECT_EQ(CreateWindow("Unknown", "", 0, 0, 0, 0, 0, nullptr, nullptr, instance(), nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
  q4fault::arm("win32.RegisterClass", 1, ENOMEM);
  wc.lpszClassName = "Other";
  EXPECT_EQ(RegisterClass(&wc), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  q4fault::arm("win32.CreateWindowEx", 1, ENOMEM);
  EXPECT_EQ(create(), nullptr);
  // The failed creation must not leave a main window behind. The fault covers one call, so the
  // next creation succeeds.
  EXPECT_EQ(q4win32::mainWindow(), nullptr);
  EXPECT_NE(create(), nullptr);
}

TEST_F(Win32Test, MainWindowIsTheFirstTopLevelWindow) {
  HWND first = create();
  HWND second = create();
  EXPECT_EQ(q4win32::mainWindow(), first);
  DestroyWindow(first);
  // The second window is still open but is not promoted. The place stays empty until another
  // top-level window is created.
  EXPECT_EQ(q4win32::mainWindow(), nullptr);
  HWND third = create();
  EXPECT_EQ(q4win32::mainWindow(), third);
  (void)second;
}

TEST_F(Win32Test, DialogFromItsTemplate) {
  HWND owner = create();
  HWND d = CreateDialogParam(instance(), "DLGTEST", owner, dialogProc, 1234);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(seen.back(), "dialog:272");  // WM_INITDIALOG
  EXPECT_EQ(GetWindowLongPtr(d, DWLP_USER), 1234);
  char buffer[8];
  // Six characters and the terminator take 7 of the 8 bytes. With a size of 4, three characters
  // fit beside the terminator.
  EXPECT_EQ(GetDlgItemText(d, 7, buffer, sizeof buffer), 6u);
  EXPECT_STREQ(buffer, "Name :");
  EXPECT_EQ(GetDlgItemText(d, 7, buffer, 4), 3u);  // cut to the buffer
  EXPECT_STREQ(buffer, "Nam");
  EXPECT_TRUE(SetDlgItemText(d, 7, "Name : X"));
  char longer[32];
  GetDlgItemText(d, 7, longer, sizeof longer);
  EXPECT_STREQ(longer, "Name : X");
  EXPECT_EQ(GetDlgItemText(d, 99, buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(CreateDialogParam(instance(), "DLGNONE", owner, dialogProc, 0), nullptr);
  // Closing a dialog whose procedure does not handle WM_CLOSE means Cancel.
  SendMessage(d, WM_CLOSE, 0, 0);
  // The close only posts a WM_COMMAND with IDCANCEL; the dialog lives until that message is
  // dispatched and dialogProc destroys it.
  EXPECT_TRUE(IsWindow(d));
  MSG m;
  ASSERT_EQ(GetMessage(&m, nullptr, 0, 0), TRUE);
  EXPECT_EQ(m.message, static_cast<UINT>(WM_COMMAND));
  DispatchMessage(&m);
  EXPECT_FALSE(IsWindow(d));
}

TEST_F(Win32Test, OwnedDialogGoesBeforeItsOwner) {
  HWND owner = create();
  HWND d = CreateDialogParam(instance(), "DLGTEST", owner, dialogProc, 0);
  seen.clear();
  DestroyWindow(owner);
  EXPECT_EQ(seen, (std::vector<std::string>{"dialog:2", "window:2"}));
  EXPECT_FALSE(IsWindow(d));
}

TEST(Meminfo, Parse) {
  q4win32::PhysicalMemory m{};
  EXPECT_TRUE(q4win32::parseMeminfo(
      "MemTotal:       16384 kB\nMemFree:  100 kB\nMemAvailable:    4096 kB\n", &m));
  EXPECT_EQ(m.total, 16384ull * 1024);
  EXPECT_EQ(m.available, 4096ull * 1024);
  // MemFree stands in only when MemAvailable is absent: 2 kB gives 2048 bytes, whereas the 100 kB
  // above was passed over. Without MemTotal the parse fails.
  EXPECT_TRUE(q4win32::parseMeminfo("MemTotal: 8 kB\nMemFree: 2 kB\n", &m));
  EXPECT_EQ(m.available, 2048u);
  EXPECT_FALSE(q4win32::parseMeminfo("MemFree: 2 kB\n", &m));
  EXPECT_FALSE(q4win32::parseMeminfo("", &m));
}

TEST(MemoryStatus, FromTheSystemAndFromATest) {
  MEMORYSTATUS s{};
  GlobalMemoryStatus(&s);
  EXPECT_GT(s.dwTotalPhys, 0u);
  EXPECT_LE(s.dwAvailPhys, s.dwTotalPhys);
  q4win32::setMemorySource([](q4win32::PhysicalMemory* out) {
    *out = {5ull << 32, 1ull << 32};
    return true;
  });
  GlobalMemoryStatus(&s);
  EXPECT_EQ(s.dwTotalPhys, 5ull << 32);
  EXPECT_EQ(s.dwAvailPhys, 1ull << 32);
  // The load is the percentage in use: (5 - 1) / 5 is 80.
  EXPECT_EQ(s.dwMemoryLoad, 80u);
  q4win32::setMemorySource([](q4win32::PhysicalMemory*) { return false; });
  GlobalMemoryStatus(&s);
  EXPECT_EQ(s.dwTotalPhys, 0u);
  // Null brings back the system's own figures, which the open and read faults below need in order
  // to be reached.
  q4win32::setMemorySource(nullptr);
  q4fault::arm("win32.open", 1, EACCES);
  GlobalMemoryStatus(&s);
  EXPECT_EQ(s.dwTotalPhys, 0u);
  // A failed read of the figures gives zeros too; reads that each take a
  // few bytes give the whole figures.
  q4fault::arm("win32.read", 1, EIO);
  GlobalMemoryStatus(&s);
  EXPECT_EQ(s.dwTotalPhys, 0u);
  EXPECT_TRUE(q4fault::fired());
  q4fault::disarm();
  GlobalMemoryStatus(&s);
  SIZE_T total = s.dwTotalPhys;
  for (int i = 0; i < 4; i++) q4fault::armShort("win32.read", 1, 7);
  GlobalMemoryStatus(&s);
  EXPECT_TRUE(q4fault::fired());
  // Only the total is compared, since available memory can change between two calls.
  EXPECT_EQ(s.dwTotalPhys, total);
  q4fault::disarm();
}

TEST(Wsprintf, StopsAt1024Bytes) {
  std::vector<char> out(2048, 'z');
  const std::string big(1500, 'a');
  // The full text would be 1502 characters; the limit of 1024 bytes includes the terminator,
  // leaving 1023. The larger buffer filled with 'z' shows that nothing is written beyond the
  // limit.
  EXPECT_EQ(wsprintf(out.data(), "%s %d", big.c_str(), 5), 1023);
  EXPECT_EQ(strlen(out.data()), 1023u);
  EXPECT_EQ(out[1024], 'z');
  char small[32];
  EXPECT_EQ(wsprintf(small, "%s %ld KB", "Memory :", 4096L), 16);
  EXPECT_STREQ(small, "Memory : 4096 KB");
}

// The line goes out whole however few bytes each write takes; a standard
// error that takes nothing costs the line, not the answer.
TEST(MessageBox, GoesToStandardError) {
  const struct {
    int shortTo;  // each write takes at most this many bytes; 0: no limit
    int error;    // every write fails with it; 0: none
    const char* line;
  } cases[] = {
      {0, 0, "caption: text\n"},
      {5, 0, "caption: text\n"},
      {1, 0, "caption: text\n"},
      {0, EPIPE, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.shortTo << " " << c.error);
    q4fault::disarm();
    if (c.shortTo) {
      // The line is 14 bytes, so one byte at a time needs 14 writes; 20 limits cover them all.
      for (int i = 0; i < 20; i++) q4fault::armShort("win32.write", 1, c.shortTo);
    }
    if (c.error) q4fault::arm("win32.write", 1, c.error, true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBox(nullptr, "text", "caption", MB_OK | MB_ICONERROR), IDOK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    // Shows that the armed limit or error was really met, and that the plain case ran without one.
    EXPECT_EQ(q4fault::fired(), c.shortTo != 0 || c.error != 0);
  }
  q4fault::disarm();
}

}  // namespace
