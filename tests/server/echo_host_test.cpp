// The host with the real echo engine (which loads the real transport): the
// status dialog opened again and again while the worker starts the server,
// restarts it and serves clients. Run under ThreadSanitizer, this shows any
// read of the dialog that is not ordered after the engine's writes (the
// server's name written by engine4serverInit, the client count written by
// each accept and release).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include <q4/posix_win32_hooks.h>

#include "tests/dbf/fixture.h"
#include "tests/server/host_state.h"
#include "tests/echo/harness.h"
#include "echo/echo.h"
#include "server/host.h"
#include "server/posix/resources.h"
#include "server/resource.h"

namespace {

using namespace std::chrono_literals;

HINSTANCE hostInstance() {
  return reinterpret_cast<HINSTANCE>(const_cast<q4win32::Module*>(&hostResources));
}

std::string text(HWND dialog, int id) {
  char buffer[512];
  GetDlgItemText(dialog, id, buffer, sizeof buffer);
  return buffer;
}

// The port of the current server, 0 when there is none.
uint16_t currentPort() {
  std::lock_guard<std::mutex> g(hostServerLock);
  EngineServer* s = host4server.load();
  return s ? echo4port(s) : 0;
}

class EchoHost : public ::testing::Test {
 protected:
  void SetUp() override {
    resetHostState();
    live0_ = echo4liveBlocks();
    fixture::Dbf dbf;
    dbf.fields = {{"SERVERID", 'C', 20}, {"PORT", 'N', 5}};
    dbf.add({"STARTUP", "    0"});
    fixture::writeFile(dir_.file("host.dbf"), dbf.bytes());
    commandLine_ = dir_.file("host.dbf");
  }

  void TearDown() override {
    if (gui_.joinable()) {
      if (!finish()) gui_.detach();  // a stuck host: the test has failed already
    }
    q4win32::reset();
  }

  void start() {
    gui_ = std::thread([this] {
      int r = host4main(hostInstance(), nullptr, commandLine_.data(), SW_SHOW);
      std::lock_guard<std::mutex> g(m_);
      result_ = r;
      returned_ = true;
      cv_.notify_all();
    });
  }

  bool finish() {
    std::unique_lock<std::mutex> g(m_);
    bool ok = cv_.wait_for(g, 20s, [&] { return returned_; });
    g.unlock();
    if (ok) gui_.join();
    return ok;
  }

  fixture::TempDir dir_;
  std::string commandLine_;
  int32_t live0_ = 0;
  std::thread gui_;
  std::mutex m_;
  std::condition_variable cv_;
  bool returned_ = false;
  int result_ = -1;
};

TEST_F(EchoHost, StatusDialogDuringStartUpRestartsAndTraffic) {
  std::atomic<bool> clientsGo{true};
  std::atomic<int> echoed{0};
  start();
  HWND main = nullptr;
  for (int i = 0; i < 5000 && !main; ++i) {
    main = static_cast<HWND>(q4win32::mainWindow());
    if (!main) std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(main, nullptr);

  // Clients that come and go, so that the client count keeps changing.
  std::thread clients([&] {
    while (clientsGo.load()) {
      uint16_t port = currentPort();
      SOCKET s = port ? echotest::connectTo(port) : INVALID_SOCKET;
      if (s == INVALID_SOCKET) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      // A restart may drop the client at any moment: an echo is not owed.
      if (echotest::echoes(s, echotest::nativeMessage(16, 1))) echoed.fetch_add(1);
      closesocket(s);
    }
  });

  const std::regex clientsLine("Clients Connected : [0-9]+");
  int named = 0;
  for (int i = 0; i < 400; ++i) {
    // Every so often the engine asks for a restart: the worker then starts
    // the server afresh while the dialog keeps opening.
    if (i % 20 == 0) engine4restartRequest(1);
    // Sent, so it has been handled on the GUI thread when SendMessage returns.
    SendMessage(main, WM_COMMAND, HOST4_IDM_ABOUT, 0);
    HWND dialog = host4aboutDialog;
    ASSERT_NE(dialog, nullptr) << i;
    const std::string name = text(dialog, HOST4_IDC_SERVERNAME);
    EXPECT_TRUE(name == "Server Name : STARTUP" || name == "Server Name :") << name;
    if (name != "Server Name :") {
      ++named;
      EXPECT_TRUE(std::regex_match(text(dialog, HOST4_IDC_CLIENTS), clientsLine))
          << text(dialog, HOST4_IDC_CLIENTS);
      EXPECT_EQ(text(dialog, HOST4_IDC_PROTOCOL), "Protocol : TCP/IP");
    }
    SendMessage(dialog, WM_COMMAND, HOST4_IDC_OK, 0);
  }
  engine4restartRequest(0);
  clientsGo.store(false);
  clients.join();
  EXPECT_GT(named, 0) << "the dialog never found a server";
  EXPECT_GT(echoed.load(), 0) << "no client was ever served";

  // Close the window, and wake a worker that waits for traffic.
  uint16_t port = currentPort();
  ASSERT_TRUE(PostMessage(main, WM_CLOSE, 0, 0));
  if (port) {
    SOCKET s = echotest::connectTo(port);
    if (s != INVALID_SOCKET) closesocket(s);
  }
  ASSERT_TRUE(finish());
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(host4server.load(), nullptr);
  EXPECT_EQ(echo4liveBlocks(), live0_) << "engine blocks leaked";
}

}  // namespace
