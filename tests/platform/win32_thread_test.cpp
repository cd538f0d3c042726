// Threads, cross-thread messages and signals of the POSIX Win32 layer.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <process.h>
#include <q4/fault.h>
#include <q4/posix_win32_hooks.h>
#include <windows.h>

namespace {

using namespace std::chrono_literals;

// Exercises thread handles, messages sent between threads, and signals that arrive as window
// messages. Worker threads poll one shared atomic flag, so a test decides when they end: the
// fixture zeroes it, and storing 1 lets them return. The fixture also resets the layer and
// registers a single window class before each test. Faults are armed just ahead of the call meant
// to fail, and the test then checks that the same call works afterwards.
std::atomic<int> gate{0};

// The argument comes back as the exit code, so a thread started with 7 must later report 7 through
// its handle.
unsigned __stdcall waitsForGate(void* arg) {
  while (gate.load() == 0) std::this_thread::sleep_for(1ms);
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
}

// Doubling the first parameter gives a reply that default processing would not produce, so the
// sender can tell that this procedure ran.
LRESULT CALLBACK answerProc(HWND h, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_USER) return static_cast<LRESULT>(w * 2);
  return DefWindowProc(h, message, w, l);
}

class Win32ThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    q4fault::disarm();
    q4win32::reset();
    gate.store(0);
    WNDCLASS wc{};
    wc.lpfnWndProc = answerProc;
    wc.lpszClassName = "Answer";
    ASSERT_NE(RegisterClass(&wc), 0);
  }
  void TearDown() override {
    q4fault::disarm();
    q4win32::reset();
  }
  HWND create() {
    return CreateWindow("Answer", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  }
};

TEST_F(Win32ThreadTest, ThreadLifeThroughItsHandle) {
  unsigned id = 0;
  uintptr_t t = _beginthreadex(nullptr, 0, waitsForGate, reinterpret_cast<void*>(7), 0, &id);
  ASSERT_NE(t, 0u);
  EXPECT_NE(id, 0u);
  HANDLE h = reinterpret_cast<HANDLE>(t);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(h, 10), WAIT_TIMEOUT);
  // Until this store the thread cannot end, which makes the STILL_ACTIVE and WAIT_TIMEOUT results
  // above certain rather than a matter of timing.
  gate.store(1);
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);  // again: still signalled
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(GetExitCodeThread(h, &code));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
}

TEST_F(Win32ThreadTest, HandleClosedWhileTheThreadRuns) {
  uintptr_t t = _beginthreadex(nullptr, 0, waitsForGate, nullptr, 0, nullptr);
  ASSERT_NE(t, 0u);
  EXPECT_TRUE(CloseHandle(reinterpret_cast<HANDLE>(t)));
  gate.store(1);  // the thread finishes on its own and its record goes
}

TEST_F(Win32ThreadTest, StartAndHandleFaults) {
  q4fault::arm("win32.beginthreadex", 1, EAGAIN);
  errno = 0;
  EXPECT_EQ(_beginthreadex(nullptr, 0, waitsForGate, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(errno, EAGAIN);
  // This fault lies beneath the first one, in creating the thread itself; the caller must see the
  // same zero result and errno.
  q4fault::arm("win32.pthread_create", 1, EAGAIN);
  EXPECT_EQ(_beginthreadex(nullptr, 0, waitsForGate, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(errno, EAGAIN);
  gate.store(1);
  uintptr_t t = _beginthreadex(nullptr, 0, waitsForGate, nullptr, 0, nullptr);
  ASSERT_NE(t, 0u);
  HANDLE h = reinterpret_cast<HANDLE>(t);
  DWORD code;
  q4fault::arm("win32.GetExitCodeThread", 1, EINVAL);
  EXPECT_FALSE(GetExitCodeThread(h, &code));
  q4fault::arm("win32.WaitForSingleObject", 1, EINVAL);
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_FAILED);
  // The failed wait used up its fault and left the handle intact, so repeating it succeeds; the
  // failed close below behaves likewise.
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  q4fault::arm("win32.CloseHandle", 1, EBADF);
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(Win32ThreadTest, OtherThreadsPostAndSendToAWindow) {
  HWND w = create();
  ASSERT_NE(w, nullptr);
  LRESULT answer = 0;
  std::thread other([&] {
    ASSERT_TRUE(PostMessage(w, WM_USER + 5, 1, 2));
    // Answered by the window's thread inside its GetMessage.
    answer = SendMessage(w, WM_USER, 21, 0);
    ASSERT_TRUE(PostMessage(w, WM_USER + 6, 0, 0));
  });
  // The first call returns the posted WM_USER + 5. The second runs answerProc for the sent message
  // without returning it, then returns WM_USER + 6, which is posted only once the send has its
  // answer of 21 * 2 = 42.
  MSG m;
  ASSERT_EQ(GetMessage(&m, nullptr, 0, 0), TRUE);
  EXPECT_EQ(m.message, static_cast<UINT>(WM_USER + 5));
  ASSERT_EQ(GetMessage(&m, nullptr, 0, 0), TRUE);
  EXPECT_EQ(m.message, static_cast<UINT>(WM_USER + 6));
  // Joining first makes the other thread's write to the answer visible here.
  other.join();
  EXPECT_EQ(answer, 42);
}

// Each stop signal closes the main window; the first one is remembered, and
// once the window has gone a second one does nothing (the program is still
// stopping). The layer's reset gives the signals back.
TEST_F(Win32ThreadTest, SignalsCloseTheMainWindow) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    struct sigaction before;
    sigaction(sig, nullptr, &before);
    HWND w = create();
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(raise(sig), 0);
    MSG m;
    ASSERT_EQ(GetMessage(&m, nullptr, 0, 0), TRUE);
    EXPECT_EQ(m.hwnd, w);
    EXPECT_EQ(m.message, static_cast<UINT>(WM_CLOSE));
    DispatchMessage(&m);  // default processing destroys it
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(q4win32::stopSignal(), sig);
    ASSERT_EQ(raise(sig == SIGINT ? SIGTERM : SIGINT), 0);  // survived, and changes nothing
    EXPECT_EQ(q4win32::stopSignal(), sig);
    TearDown();
    EXPECT_EQ(q4win32::stopSignal(), 0);
    struct sigaction after;
    sigaction(sig, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    SetUp();
  }
}

// Routing that cannot be set up (no pipe for the watcher, a disposition the
// system refuses) leaves both signals the process's own: the main window
// still comes, nothing is left half routed or open, and the signal ends the
// process as it would without a window. Each case runs in a process of its
// own, where the watcher has not been started yet.
TEST_F(Win32ThreadTest, SignalsThatCannotBeRoutedStayTheProcesss) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* point;
    int nth;  // the failing call: the pipe, the SIGINT or the SIGTERM disposition
    int sig;
  } cases[] = {
      {"win32.pipe", 1, SIGINT},
      {"win32.sigaction", 1, SIGINT},
      {"win32.sigaction", 2, SIGTERM},
  };
  auto descriptors = [] {
    int n = 0;
    for (int fd = 0; fd < 1024; fd++) n += fcntl(fd, F_GETFD) != -1;
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.point << " " << c.nth);
    EXPECT_EXIT(
        {
          signal(SIGINT, SIG_DFL);  // whatever the test's parent left them as
          signal(SIGTERM, SIG_DFL);
          int before = descriptors();
          q4fault::arm(c.point, c.nth, EMFILE);
          HWND w = create();
          if (!w || !q4fault::fired()) _exit(3);
          for (int sig : {SIGINT, SIGTERM}) {
            struct sigaction now;
            sigaction(sig, nullptr, &now);
            if (now.sa_handler != SIG_DFL) _exit(4);
          }
          if (c.nth == 1 && strcmp(c.point, "win32.pipe") == 0 && descriptors() != before) {
            _exit(5);
          }
          raise(c.sig);
          _exit(0);
        },
        ::testing::KilledBySignal(c.sig), "");
  }
}

}  // namespace
