// The whole host: host4main on a GUI thread of its own, the worker beside
// it, the test posting to the main window or raising signals as a user or a
// terminal would. Every wait is bounded.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/server/host_fixture.h"
#include "server/resource.h"

namespace {

using scripted::Report;
using namespace std::chrono_literals;

const char kCommandLine[] = "CONFIG.DBF";

// Polls until pred holds; false after about five seconds.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// A script whose server keeps serving, a step a millisecond, until stopped.
scripted::Script serving() {
  scripted::Script s;
  s.step = [](int, EngineServer*) -> int32_t {
    std::this_thread::sleep_for(1ms);
    return 0;
  };
  return s;
}

// A gate a scripted engine call waits at until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool reached = false;
  bool open = false;
  void pass() {
    std::unique_lock<std::mutex> g(m);
    reached = true;
    cv.notify_all();
    cv.wait_for(g, 10s, [&] { return open; });
  }
  bool waitReached() {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, 5s, [&] { return reached; });
  }
  void release() {
    std::lock_guard<std::mutex> g(m);
    open = true;
    cv.notify_all();
  }
};

class HostMainTest : public HostTest {
 protected:
  // Runs host4main on a thread of its own, as the GUI thread.
  void start() {
    gui = std::thread([this] {
      result = host4main(hostInstance(), nullptr, const_cast<char*>(kCommandLine), SW_SHOW);
      std::lock_guard<std::mutex> g(m);
      returned = true;
      cv.notify_all();
    });
    ASSERT_TRUE(eventually([] { return q4win32::mainWindow() != nullptr; }));
    main = static_cast<HWND>(q4win32::mainWindow());
  }

  bool hasReturned() {
    std::lock_guard<std::mutex> g(m);
    return returned;
  }

  // Waits for host4main to return; false if it has not within 10 s.
  bool finish() {
    std::unique_lock<std::mutex> g(m);
    bool ok = cv.wait_for(g, 10s, [&] { return returned; });
    g.unlock();
    if (ok) gui.join();
    return ok;
  }

  void TearDown() override {
    if (gui.joinable()) {
      if (!finish()) gui.detach();  // a stuck host: the test has failed already
    }
    HostTest::TearDown();
  }

  std::thread gui;
  HWND main = nullptr;
  std::mutex m;
  std::condition_variable cv;
  bool returned = false;
  int result = -1;
};

// The worker ending by itself ends the program at once: nobody sends a
// headless server a message that would let the loop notice. A failure
// shows in the exit status; a halt asked for by the engine does not.
TEST_F(HostMainTest, WorkerEndingByItselfEndsTheProgramAtOnce) {
  struct Case {
    const char* what;
    scripted::Script script;
    std::vector<Report> reports;
    int result;
  };
  scripted::Script initFails, halted, noContext, stepFails;
  initFails.initResult = -7;
  halted.halted = [](int n) { return n >= 2 ? 1 : 0; };
  noContext.failContext = true;
  stepFails.step = [](int, EngineServer*) -> int32_t { return -5; };
  const Case cases[] = {
      {"init fails", initFails, {{true, -2100, 70000}}, 1},
      {"server halted", halted, {}, 0},
      {"no context", noContext, {{true, -920, 70000}}, 1},
      {"step fails", stepFails, {{true, -2100, 70001}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    scripted::reset(c.script);
    returned = false;
    start();
    // No message is sent to the program: it ends by itself.
    ASSERT_TRUE(finish());
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(scripted::reports(), c.reports);
    EXPECT_EQ(scripted::liveServers(), 0);
    EXPECT_EQ(scripted::liveContexts(), 0);
    EXPECT_EQ(host4server.load(), nullptr);
    TearDown();
  }
}

// Closing the window by message or by signal while the worker waits inside
// the engine (as in a receive): the window goes at once, the program ends
// when that pass returns.
class CloseTest : public HostMainTest, public ::testing::WithParamInterface<int> {};

TEST_P(CloseTest, WhileTheWorkerWaitsInsideAPass) {
  Gate gate;
  scripted::Script s;
  s.step = [&gate](int n, EngineServer*) -> int32_t {
    if (n == 2) gate.pass();
    return 0;
  };
  scripted::reset(s);
  start();
  ASSERT_TRUE(gate.waitReached());
  if (GetParam() == 0) {
    ASSERT_TRUE(PostMessage(main, WM_CLOSE, 0, 0));
  } else {
    ASSERT_EQ(raise(GetParam()), 0);
  }
  EXPECT_TRUE(eventually([&] { return !IsWindow(main); }));
  EXPECT_FALSE(hasReturned());
  gate.release();
  ASSERT_TRUE(finish());
  EXPECT_EQ(result, 0);
  EXPECT_EQ(host4stop.load(), 1);
  EXPECT_EQ(scripted::count("step"), 2);  // the worker stopped at the next pass
  EXPECT_TRUE(scripted::reports().empty());
  // The GUI thread released what the worker left.
  EXPECT_EQ(scripted::liveServers(), 0);
  EXPECT_EQ(scripted::liveContexts(), 0);
}

INSTANTIATE_TEST_SUITE_P(ByMessageOrSignal, CloseTest, ::testing::Values(0, SIGINT, SIGTERM));

TEST_F(HostMainTest, StartFailuresEndTheProgramAtOnce) {
  // Each ends with a non-zero status: nothing was served.
  struct Case {
    const char* call;
    std::vector<Report> reports;
  };
  const Case cases[] = {
      {"win32.RegisterClass", {}},
      {"win32.CreateWindowEx", {}},
      {"win32.beginthreadex", {{true, -910, 70123}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    SetUp();
    q4fault::arm(c.call, 1, EAGAIN);
    EXPECT_EQ(host4main(hostInstance(), nullptr, const_cast<char*>(kCommandLine), SW_SHOW), 1);
    EXPECT_EQ(scripted::reports(), c.reports);
    EXPECT_EQ(scripted::count("context"), 0);
    TearDown();
  }
}

TEST_F(HostMainTest, PreviousInstanceShowsTheBoxAndEnds) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(host4main(hostInstance(), hostInstance(), const_cast<char*>(kCommandLine), SW_SHOW), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Tollgate Status"), std::string::npos);
  EXPECT_NE(err.find("An instance of Tollgate already exists.\n Press OK to terminate this "
                     "session."),
            std::string::npos);
  EXPECT_EQ(q4win32::mainWindow(), nullptr);
  EXPECT_EQ(scripted::count("context"), 0);
}

TEST_F(HostMainTest, FailingThreadTestIsReportedAndTheServerReleasedAfterTheWorker) {
  scripted::reset(serving());
  q4fault::arm("win32.GetExitCodeThread", 1, EINVAL);
  start();
  ASSERT_TRUE(eventually([] { return scripted::count("step") > 0; }));
  ASSERT_TRUE(PostMessage(main, WM_NULL, 0, 0));
  ASSERT_TRUE(finish());
  EXPECT_EQ(result, 1);
  EXPECT_EQ(scripted::reports(), (std::vector<Report>{{true, -910, 70124}}));
  EXPECT_EQ(scripted::liveServers(), 0);
  EXPECT_EQ(scripted::liveContexts(), 0);
  // The worker had stopped before the server went.
  const std::vector<std::string> c = scripted::calls();
  ASSERT_GE(c.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(c.end() - 3, c.end()),
            (std::vector<std::string>{"undo", "serverFree", "free"}));
}

TEST_F(HostMainTest, HandleThatCannotBeClosedIsReported) {
  scripted::Script s;
  s.initResult = -1;
  scripted::reset(s);
  q4fault::arm("win32.CloseHandle", 1, EBADF);
  start();
  ASSERT_TRUE(eventually([] { return !scripted::reports().empty(); }));
  ASSERT_TRUE(finish());
  EXPECT_EQ(result, 1);
  EXPECT_EQ(scripted::reports(), (std::vector<Report>{{true, -2100, 70000}, {true, -910, 70125}}));
}

// The close failure by itself, the worker having served and stopped as it
// should: its report alone, and the failure status.
TEST_F(HostMainTest, HandleCloseFailureAloneGivesItsReportAndFailureStatus) {
  scripted::reset(serving());
  q4fault::arm("win32.CloseHandle", 1, EBADF);
  start();
  ASSERT_TRUE(eventually([] { return scripted::count("step") > 0; }));
  ASSERT_TRUE(PostMessage(main, WM_CLOSE, 0, 0));
  ASSERT_TRUE(finish());
  EXPECT_EQ(result, 1);
  EXPECT_EQ(scripted::reports(), (std::vector<Report>{{true, -910, 70125}}));
  EXPECT_EQ(scripted::liveServers(), 0);
  EXPECT_EQ(scripted::liveContexts(), 0);
}

// The status dialog opened again and again while the worker restarts the
// server on every step: the dialog never reads a released server (the
// sanitizers watch), and it shows either the server or the bare labels.
TEST_F(HostMainTest, StatusDialogWhileTheWorkerReplacesTheServer) {
  scripted::Script s;
  s.name = "ECHO";
  s.protocol = "TCP/IP";
  s.step = [](int, EngineServer*) -> int32_t {
    std::this_thread::sleep_for(20us);
    return 9;  // restart
  };
  scripted::reset(s);
  start();
  ASSERT_TRUE(eventually([] { return scripted::count("context") > 3; }));
  for (int i = 0; i < 200; ++i) {
    // Sent, so it has been handled on the GUI thread when SendMessage returns.
    SendMessage(main, WM_COMMAND, HOST4_IDM_ABOUT, 0);
    HWND dialog = host4aboutDialog;
    ASSERT_NE(dialog, nullptr);
    char line[256];
    GetDlgItemText(dialog, HOST4_IDC_SERVERNAME, line, sizeof line);
    const std::string name = line;
    EXPECT_TRUE(name == "Server Name : ECHO" || name == "Server Name :") << name;
    SendMessage(dialog, WM_COMMAND, HOST4_IDC_OK, 0);
  }
  EXPECT_FALSE(scripted::dialogCalls().empty());
  ASSERT_TRUE(PostMessage(main, WM_CLOSE, 0, 0));
  ASSERT_TRUE(finish());
  EXPECT_EQ(scripted::liveServers(), 0);
  EXPECT_EQ(scripted::liveContexts(), 0);
}

}  // namespace
