// The main window, its menu and the status dialog, driven on the test's
// own thread as the GUI thread.
#include <stdint.h>

#include <string>

#include "tests/server/host_fixture.h"
#include "common/log.h"
#include "server/resource.h"

namespace {

// The memory size each dialog is shown, in bytes as total then available: 4 MB free of 16 MB gives
// "Memory : 4096 KB" and 25%. It is shared by the tests of this process, so a test that changes it
// has to put these numbers back.
q4win32::PhysicalMemory memory{16ull << 20, 4ull << 20};

// Reads the variable at each call, so a test changes the figures by assigning to memory, without
// setting the source again.
bool fixedMemory(q4win32::PhysicalMemory* out) {
  *out = memory;
  return true;
}

// Returns at most 511 characters. The longest line expected here has 255, so a cut that a test
// sees was made by the host and not by this buffer.
std::string text(HWND dialog, int id) {
  char buffer[512];
  GetDlgItemText(dialog, id, buffer, sizeof buffer);
  return buffer;
}

// Gives each test a newly created main window and no server, so a test that needs the server lines
// filled calls startServer itself.
class WindowTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    q4win32::setMemorySource(fixedMemory);
    // The class has to be registered before a window of it can be created. A failed ASSERT in
    // SetUp keeps the test body from running.
    ASSERT_TRUE(host4registerClass(hostInstance()));
    ASSERT_EQ(host4createWindow(hostInstance(), SW_SHOWNORMAL), 1);
    menu = GetMenu(host4mainWindow);
    ASSERT_NE(menu, nullptr);
  }

  void TearDown() override {
    q4win32::setMemorySource(nullptr);
    HostTest::TearDown();
  }

  // A current server as the worker would publish it.
  void startServer() {
    EngineContext* c = engine4contextInit(nullptr, nullptr, ENGINE4VERSION);
    EngineServer* s = engine4serverAlloc();
    ASSERT_EQ(engine4serverInit(s, c, ""), 0);
    // The context is set before the server is stored, so that code which loads a server finds its
    // context already in place.
    host4context = c;
    host4server.store(s);
  }

  // SendMessage returns only after the window has handled the command, so host4aboutDialog is
  // settled by then: the new dialog, the one already open, or null when none could be created.
  // EXPECT is used because ASSERT cannot return from a function with a result.
  HWND openAbout() {
    EXPECT_EQ(SendMessage(host4mainWindow, WM_COMMAND, HOST4_IDM_ABOUT, 0), 0);
    return host4aboutDialog;
  }

  bool aboutGrayed() {
    return (GetMenuState(menu, HOST4_IDM_ABOUT, MF_BYCOMMAND) & MF_GRAYED) != 0;
  }

  // Belongs to the main window and goes with it, so it is of no use once that window is destroyed.
  HMENU menu = nullptr;
};

TEST_F(WindowTest, MainWindowAsCreated) {
  char title[64];
  GetWindowText(host4mainWindow, title, sizeof title);
  EXPECT_STREQ(title, "Ferrule 6.2 Database Server");
  EXPECT_TRUE(IsWindowVisible(host4mainWindow));
  // Offset 0 is the window's own extra storage, which starts as zero.
  EXPECT_EQ(GetWindowLongPtr(host4mainWindow, 0), 0);
  EXPECT_EQ(q4win32::mainWindow(), host4mainWindow);
  // Contents is grayed for good, About starts enabled.
  EXPECT_EQ(GetMenuState(menu, HOST4_IDM_CONTENTS, MF_BYCOMMAND) & MF_GRAYED, MF_GRAYED);
  EXPECT_FALSE(aboutGrayed());
  // The class is registered once only.
  EXPECT_EQ(host4registerClass(hostInstance()), 0);
  // The host refuses to let the session end.
  EXPECT_EQ(SendMessage(host4mainWindow, WM_QUERYENDSESSION, 0, 0), 0);
}

TEST_F(WindowTest, StatusLines) {
  const std::string longProtocol(200, 'p');
  struct Case {
    const char* what;
    const char* name;
    const char* protocol;
    int32_t clients;
    // Bytes, in the order PhysicalMemory takes them.
    uint64_t total, available;
    const char* nameLine;
    const char* clientsLine;
    std::string protocolLine;
    const char* memoryLine;
    const char* resourcesLine;
  };
  // KB and percent are both rounded down. 48 GB free of 64 GB is 50331648 KB and 75%; 1 byte free
  // of 100 is 0 KB yet 1%. A null name leaves the label without a trailing space, while a null
  // protocol reads "Unknown".
  const Case cases[] = {
      {"all given, 16 MB with 4 MB free", "ECHO1", "TCP/IP", 3, 16ull << 20, 4ull << 20,
       "Server Name : ECHO1", "Clients Connected : 3", "Protocol : TCP/IP", "Memory : 4096 KB",
       "System Resources : 25%"},
      {"no name, no protocol, 2048 MB with 1536 MB free", nullptr, nullptr, 0, 2048ull << 20,
       1536ull << 20, "Server Name :", "Clients Connected : 0", "Protocol : Unknown",
       "Memory : 1572864 KB", "System Resources : 75%"},
      {"more than 4 GB", "S", "TCP/IP", 64, 64ull << 30, 48ull << 30, "Server Name : S",
       "Clients Connected : 64", "Protocol : TCP/IP", "Memory : 50331648 KB",
       "System Resources : 75%"},
      {"near the top of 64 bits", "S", "TCP/IP", 1, UINT64_MAX, UINT64_MAX - 1, "Server Name : S",
       "Clients Connected : 1", "Protocol : TCP/IP", "Memory : 18014398509481983 KB",
       "System Resources : 99%"},
      {"protocol cut after 128", "S", longProtocol.c_str(), 1, 100, 1, "Server Name : S",
       "Clients Connected : 1", "Protocol : " + std::string(128, 'p'), "Memory : 0 KB",
       "System Resources : 1%"},
  };
  startServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scripted::script().name = c.name;
    scripted::script().protocol = c.protocol;
    scripted::script().clients = c.clients;
    // The values must be in place before the dialog opens, since it is opened anew to show them.
    memory = {c.total, c.available};
    HWND dialog = openAbout();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(text(dialog, HOST4_IDC_SERVERNAME), c.nameLine);
    EXPECT_EQ(text(dialog, HOST4_IDC_CLIENTS), c.clientsLine);
    EXPECT_EQ(text(dialog, HOST4_IDC_PROTOCOL), c.protocolLine);
    EXPECT_EQ(text(dialog, HOST4_IDC_MEMORY), c.memoryLine);
    EXPECT_EQ(text(dialog, HOST4_IDC_RESOURCES), c.resourcesLine);
    // Without this the next openAbout would return the same dialog, still showing the lines of
    // this case.
    SendMessage(dialog, WM_COMMAND, HOST4_IDC_OK, 0);
  }
  memory = {16ull << 20, 4ull << 20};
}

TEST_F(WindowTest, LongServerNameIsCutToTheLine) {
  const std::string name(400, 'n');
  startServer();
  scripted::script().name = name.c_str();
  HWND dialog = openAbout();
  const std::string line = text(dialog, HOST4_IDC_SERVERNAME);
  EXPECT_EQ(line.size(), 255u);
  // The label with its colon and spaces takes 14 characters, which leaves 241 of the 400 for the
  // name.
  EXPECT_EQ(line, "Server Name : " + std::string(255 - 14, 'n'));
}

TEST_F(WindowTest, WithoutServerTheServerLinesKeepTheirLabels) {
  HWND dialog = openAbout();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(text(dialog, HOST4_IDC_SERVERNAME), "Server Name :");
  EXPECT_EQ(text(dialog, HOST4_IDC_CLIENTS), "Clients Connected :");
  EXPECT_EQ(text(dialog, HOST4_IDC_PROTOCOL), "Protocol :");
  EXPECT_EQ(text(dialog, HOST4_IDC_MEMORY), "Memory : 4096 KB");
  EXPECT_EQ(text(dialog, HOST4_IDC_RESOURCES), "System Resources : 25%");
  // The engine was not asked for any dialog value, while the two memory lines are filled without
  // it.
  EXPECT_TRUE(scripted::dialogCalls().empty());
}

TEST_F(WindowTest, DialogFromTheTemplate) {
  HWND dialog = openAbout();
  ASSERT_NE(dialog, nullptr);
  char caption[64];
  GetWindowText(dialog, caption, sizeof caption);
  EXPECT_STREQ(caption, "About Tollgate");
  EXPECT_EQ(text(dialog, HOST4_IDC_OK), "OK");
  EXPECT_EQ(GetParent(dialog), host4mainWindow);
  EXPECT_TRUE(IsWindowVisible(dialog));
  EXPECT_EQ(reinterpret_cast<HMENU>(GetWindowLongPtr(dialog, DWLP_USER)), menu);
}

// Graying stops only a choice made in the menu. openAbout sends the command straight to the
// window, so the second call reaches the window's own check for an open dialog.
TEST_F(WindowTest, AboutIsGrayedWhileTheDialogIsOpen) {
  HWND dialog = openAbout();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(aboutGrayed());
  // A second About while one is open opens no other.
  EXPECT_EQ(openAbout(), dialog);
  SendMessage(dialog, WM_COMMAND, HOST4_IDC_OK, 0);
  EXPECT_FALSE(IsWindow(dialog));
  EXPECT_EQ(host4aboutDialog, nullptr);
  EXPECT_FALSE(aboutGrayed());
  // And it opens again.
  HWND again = openAbout();
  EXPECT_NE(again, nullptr);
  EXPECT_NE(again, dialog);
  EXPECT_TRUE(aboutGrayed());
}

TEST_F(WindowTest, DialogClosedOtherwiseGivesAboutBack) {
  // WM_CLOSE ignores the IDCANCEL passed along; with WM_COMMAND it is the command that Esc sends.
  // The casts give both list elements one type.
  for (UINT message : {static_cast<UINT>(WM_CLOSE), static_cast<UINT>(WM_COMMAND)}) {
    SCOPED_TRACE(message);
    HWND dialog = openAbout();
    ASSERT_NE(dialog, nullptr);
    SendMessage(dialog, message, IDCANCEL, 0);
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_EQ(host4aboutDialog, nullptr);
    EXPECT_FALSE(aboutGrayed());
  }
}

// About starts enabled, so this shows that the failed creation does not undo the graying.
TEST_F(WindowTest, DialogThatCannotBeCreatedLeavesAboutGrayed) {
  q4fault::arm("win32.CreateDialogParam", 1, ENOMEM);
  EXPECT_EQ(openAbout(), nullptr);
  EXPECT_TRUE(aboutGrayed());
}

TEST_F(WindowTest, ClosingTheMainWindowClosesTheDialogFirst) {
  HWND dialog = openAbout();
  ASSERT_NE(dialog, nullptr);
  // Kept in a local because the handle is still needed for IsWindow after the window is gone.
  HWND main = host4mainWindow;
  EXPECT_EQ(SendMessage(main, WM_CLOSE, 0, 0), 0);
  EXPECT_EQ(host4stop.load(), 1);
  EXPECT_FALSE(IsWindow(dialog));
  EXPECT_EQ(host4aboutDialog, nullptr);
  EXPECT_FALSE(IsWindow(main));
  EXPECT_EQ(q4win32::mainWindow(), nullptr);
  MSG msg;
  EXPECT_EQ(GetMessage(&msg, nullptr, 0, 0), FALSE);  // the quit message
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(msg.wParam, 0u);
}

// The status report (SIGUSR1 on POSIX) goes the menu's way: the dialog is
// opened, its five lines go to standard error in one piece, and it is closed
// as OK closes it, so that About is enabled again. A dialog left open is
// replaced by a fresh one, and without a server the labels stand alone.
TEST_F(WindowTest, StatusReportWritesTheFiveLinesAndClosesTheDialog) {
  struct Case {
    const char* what;
    bool server;
    bool dialogOpen;  // a dialog is open already
    const char* lines;
  };
  // In this order: the first case runs before a server is started.
  const Case cases[] = {
      {"without a server", false, false,
       "Server Name :\nClients Connected :\nProtocol :\nMemory : 4096 KB\n"
       "System Resources : 25%\n"},
      {"with a server", true, false,
       "Server Name : ECHO\nClients Connected : 2\nProtocol : TCP/IP\nMemory : 4096 KB\n"
       "System Resources : 25%\n"},
      {"over an open dialog", true, true,
       "Server Name : ECHO\nClients Connected : 2\nProtocol : TCP/IP\nMemory : 4096 KB\n"
       "System Resources : 25%\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Started once, in the second case, and kept for the third. A case without a server cannot
    // follow one that has it.
    if (c.server && !host4server.load()) startServer();
    scripted::script().name = "ECHO";
    scripted::script().protocol = "TCP/IP";
    scripted::script().clients = 2;
    HWND old = c.dialogOpen ? openAbout() : nullptr;
    ASSERT_EQ(old != nullptr, c.dialogOpen);
    // The call list grows over the cases, so only the difference counts. Taken after openAbout, it
    // leaves out the old dialog's calls: three more in the last case prove that the report read
    // the values afresh.
    size_t reads = scripted::dialogCalls().size();
    // The capture redirects the descriptor itself, so it also catches what another thread writes.
    testing::internal::CaptureStderr();
    EXPECT_EQ(SendMessage(host4mainWindow, HOST4_WM_STATUS_REPORT, 0, 0), 0);
    // The log writer's thread writes them.
    EXPECT_TRUE(q4log::flush(5000));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.lines);
    EXPECT_EQ(scripted::dialogCalls().size(), reads + (c.server ? 3 : 0));
    EXPECT_EQ(host4aboutDialog, nullptr);
    EXPECT_TRUE(old == nullptr || !IsWindow(old));
    EXPECT_FALSE(aboutGrayed());
  }
}

TEST(HostPercent, ExactAndWithoutOverflow) {
  struct Case {
    uint64_t available, total;
    int percent;
  };
  // A total of 0 gives 0 instead of a division by zero, and 2 of 3 gives 66, rounded down. In the
  // rows near UINT64_MAX, available * 100 would wrap in 64 bits; one byte short of the full total
  // must still be 99, not 100.
  const Case cases[] = {
      {0, 0, 0},
      {0, 100, 0},
      {4ull << 20, 16ull << 20, 25},
      {1536ull << 20, 2048ull << 20, 75},
      {2, 3, 66},
      {UINT64_MAX, UINT64_MAX, 100},
      {UINT64_MAX / 4 * 3, UINT64_MAX / 4 * 4, 75},
      {UINT64_MAX - 1, UINT64_MAX, 99},
      {1, UINT64_MAX, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hostPercent(c.available, c.total), c.percent) << c.available << " of " << c.total;
  }
}

}  // namespace
