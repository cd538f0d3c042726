// The watchdog pings come from the server loop itself: while the worker
// hangs inside one engine step, the GUI thread and every other thread alive,
// no WATCHDOG=1 is sent; once the step returns they come again. A binary of
// its own, since the notification socket is read from the environment once
// per process.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tests/server/host_fixture.h"
#include "tests/server/notify_receiver.h"

namespace {

using namespace std::chrono_literals;

int pings(const std::vector<std::string>& datagrams) {
  int n = 0;
  for (const std::string& d : datagrams) n += d.find("WATCHDOG=1") != std::string::npos;
  return n;
}

bool holds(const std::vector<std::string>& datagrams, const std::string& text) {
  return std::ranges::any_of(
      datagrams, [&](const std::string& d) { return d.find(text) != std::string::npos; });
}

class HostNotifyTest : public HostTest {};

TEST_F(HostNotifyTest, AWorkerHungInAStepSendsNoWatchdogPings) {
  NotifyReceiver manager;
  ASSERT_TRUE(manager.bound());
  setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
  setenv("WATCHDOG_USEC", "200000", 1);  // a ping every 100 ms

  std::mutex m;
  std::condition_variable cv;
  bool hang = false, hanging = false;
  scripted::Script s;
  s.step = [&](int, EngineServer*) -> int32_t {
    std::unique_lock<std::mutex> g(m);
    if (hang) {
      hanging = true;
      cv.notify_all();
      cv.wait_for(g, 20s, [&] { return !hang; });
      hanging = false;
    }
    g.unlock();
    std::this_thread::sleep_for(1ms);
    return 0;
  };
  scripted::script() = s;
  int result = -1;
  std::thread gui([&] { result = host4main(hostInstance(), nullptr, const_cast<char*>("X"), 0); });

  std::vector<std::string> serving = manager.during(1000ms);
  EXPECT_TRUE(holds(serving, "READY=1")) << serving.size();
  EXPECT_GE(pings(serving), 5) << "a ping is due every 100 ms";

  {
    std::unique_lock<std::mutex> g(m);
    hang = true;
    ASSERT_TRUE(cv.wait_for(g, 5s, [&] { return hanging; }));
  }
  manager.during(150ms);  // a ping already on its way
  std::vector<std::string> hung = manager.during(1000ms);
  EXPECT_EQ(pings(hung), 0) << "pings while the worker hangs in a step";
  {
    std::lock_guard<std::mutex> g(m);
    hang = false;
    cv.notify_all();
  }
  EXPECT_GE(pings(manager.during(1000ms)), 3) << "no pings once the step returned";

  PostMessage(static_cast<HWND>(q4win32::mainWindow()), WM_CLOSE, 0, 0);
  EXPECT_TRUE(holds(manager.during(1000ms), "STOPPING=1"));
  gui.join();
  EXPECT_EQ(result, 0);
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
}

}  // namespace
