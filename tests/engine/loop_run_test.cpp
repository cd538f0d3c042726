// runServerLoop on its own, over the scripted engine: the result each way out
// gives its caller (q4echo's exit status and the echo tests' stop() count on
// it, the host on its three kinds), the stop flag, and the restart request
// cleared when honoured.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "tests/engine/scripted_engine.h"
#include "engine/loop.h"

namespace {

using scripted::Report;
using scripted::results;

// A context and an initialised server of the scripted engine.
class LoopRun : public ::testing::Test {
 protected:
  // A failed ASSERT here returns only from start(), not from the test that called it.
  void start(const scripted::Script& script) {
    scripted::reset(script);
    context_ = engine4contextInit(nullptr, nullptr, ENGINE4VERSION);
    server_ = engine4serverAlloc();
    ASSERT_NE(context_, nullptr);
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(engine4serverInit(server_, context_, "LOOP"), 0);
  }
  // The undo comes before the free because the scripted engine aborts when a server is freed while
  // initialised. The pointers are nulled so that TearDown may call this again after a test already
  // has.
  void release() {
    if (server_) {
      engine4serverInitUndo(server_);
      engine4serverFree(server_);
    }
    if (context_) engine4free(context_);
    server_ = nullptr;
    context_ = nullptr;
  }
  void TearDown() override { release(); }
  EngineContext* context_ = nullptr;
  EngineServer* server_ = nullptr;
};

TEST_F(LoopRun, EachWayOutGivesItsResult) {
  struct Case {
    const char* what;
    scripted::Script script;
    int32_t result;
    std::vector<Report> reports;
  };
  scripted::Script halted, restart, stepFails, stepPositive, messageFails, errorStop, nineThenStop;
  halted.halted = [](int n) { return n == 3 ? 1 : 0; };
  restart.restartWanted = true;
  stepFails.step = results({-1200, 0, -5}, 0);
  stepPositive.step = results({0, 7}, 0);
  messageFails.pendingMessages = 3;
  messageFails.process = results({0, -2}, 0);
  errorStop.step = [](int n, EngineServer* s) -> int32_t {
    if (n == 2) s->errorStop = 1;
    return 0;
  };
  nineThenStop.pendingMessages = 1;
  nineThenStop.process = [](int, EngineServer* s) -> int32_t {
    s->errorStop = 1;
    return 9;
  };
  const Case cases[] = {
      {"halted", halted, 0, {}},
      {"restart request", restart, 9, {}},
      {"step failure", stepFails, -5, {}},
      {"positive step result", stepPositive, 7, {}},
      {"message failure", messageFails, -2, {}},
      {"errorStop", errorStop, -2100, {{true, -2100, 70121}}},
      {"message result 9, then errorStop", nineThenStop, 9, {{true, -2100, 70121}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.script);
    EXPECT_EQ(runServerLoop(server_, context_, nullptr), c.result);
    EXPECT_EQ(scripted::reports(), c.reports);
    EXPECT_FALSE(scripted::script().restartWanted) << "a request left set";
    EXPECT_EQ(scripted::count("undo"), 0) << "the loop released the server";
    release();
  }
}

TEST_F(LoopRun, StopFlagIsReadBeforeEachPass) {
  std::atomic<int32_t> stop{0};
  scripted::Script s;
  s.step = [&stop](int n, EngineServer*) -> int32_t {
    if (n == 2) stop.store(1);
    return 0;
  };
  start(s);
  EXPECT_EQ(runServerLoop(server_, context_, &stop), 0);
  EXPECT_EQ(scripted::count("step"), 2);
  EXPECT_EQ(scripted::count("halted"), 3);
}

// The heartbeat comes once for each pass that runs, on the loop's thread,
// and not for the test that leaves.
int heartbeats = 0;
EngineServer* heartbeatOf = nullptr;
void heartbeat(EngineServer* server) {
  heartbeats++;
  heartbeatOf = server;
}

TEST_F(LoopRun, HeartbeatComesOncePerPass) {
  std::atomic<int32_t> stop{0};
  scripted::Script s;
  s.step = [&stop](int n, EngineServer*) -> int32_t {
    if (n == 3) stop.store(1);
    return 0;
  };
  start(s);
  heartbeats = 0;
  EXPECT_EQ(runServerLoop(server_, context_, &stop, heartbeat), 0);
  EXPECT_EQ(heartbeats, 3);
  EXPECT_EQ(heartbeatOf, server_);
}

}  // namespace
