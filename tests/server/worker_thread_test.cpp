// The worker thread's server cycles, run on the test's own thread: every
// report of the table, restarts, the step and message results, halted and
// stop, and what is released on each way out.
#include <vector>

#include "tests/server/host_fixture.h"

namespace {

using scripted::Report;
using scripted::results;

const char kCommandLine[] = "CONFIG.DBF -x";

// Differs from the report of a failed init only in its last number, 70001 against 70000, so
// comparing whole reports tells a loop that ended from one that never began.
const Report kLoopEnd{true, -2100, 70001};

class WorkerThread : public HostTest {
 protected:
  // Returns only when the loop ends, so every script must lead to an end or the test hangs. The
  // result is 0 after failures too, which leaves the reports and calls to show what went wrong.
  void run() { EXPECT_EQ(host4serverThread(const_cast<char*>(kCommandLine)), 0u); }

  // Everything the cycles created is released and nothing is left current.
  void expectAllReleased() {
    EXPECT_EQ(scripted::liveServers(), 0);
    EXPECT_EQ(scripted::liveContexts(), 0);
    EXPECT_EQ(host4server.load(), nullptr);
    EXPECT_EQ(host4context, nullptr);
  }
};

TEST_F(WorkerThread, CreationFailuresAreReportedAndReleaseWhatExists) {
  struct Case {
    const char* what;
    scripted::Script script;
    Report report;
    std::vector<std::string> calls;
  };
  scripted::Script noContext, noServer, initFails;
  noContext.failContext = true;
  noServer.failServer = true;
  initFails.initResult = -1;
  // Each case fails one stage later and expects only what exists by then to be released: nothing
  // after a failed context, "free" alone after a failed server, and the full undo, serverFree,
  // free once init was tried.
  const Case cases[] = {
      {"context", noContext, {true, -920, 70000}, {"context"}},
      {"server", noServer, {true, -920, 70000}, {"context", "alloc", "free"}},
      {"init",
       initFails,
       {true, -2100, 70000},
       {"context", "alloc", std::string("init:") + kCommandLine, "undo", "serverFree", "free"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scripted::reset(c.script);
    run();
    EXPECT_EQ(scripted::reports(), std::vector<Report>{c.report});
    EXPECT_EQ(scripted::calls(), c.calls);
    expectAllReleased();
  }
}

TEST_F(WorkerThread, StepResultsDecideTheLoop) {
  struct Case {
    const char* what;
    std::vector<int32_t> steps;
    int cycles;     // contexts created
    int stepCalls;  // engine4serverStep calls
    int cleared;    // engine4errorSet(context, 0) calls
  };
  // In the last case the 9s at steps 2 and 4 each end a cycle and -3 ends the third: 3 contexts, 5
  // steps. In the case before it, both -1200s stay in the one cycle and the 3 ends it.
  const Case cases[] = {
      {"other result ends", {0, 0, -5}, 1, 3, 0},
      {"positive other result ends", {0, 7}, 1, 2, 0},
      {"-1200 clears and goes on", {-1200, 0, -1200, 3}, 1, 4, 2},
      {"9 starts a new cycle", {0, 9, 0, 9, -3}, 3, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scripted::Script s;
    // Once the listed values are used up, -99 is returned. That ends a loop that ran too far, and
    // the step count then shows it.
    s.step = results(c.steps, -99);
    scripted::reset(s);
    run();
    EXPECT_EQ(scripted::count("context"), c.cycles);
    EXPECT_EQ(scripted::count(std::string("init:") + kCommandLine), c.cycles);
    EXPECT_EQ(scripted::count("step"), c.stepCalls);
    EXPECT_EQ(scripted::count("idle"), c.stepCalls);
    EXPECT_EQ(scripted::count("errorSet:0"), c.cleared);
    EXPECT_EQ(scripted::count("undo"), c.cycles);
    // One report even for three cycles: a restart through 9 undoes its server but reports nothing.
    EXPECT_EQ(scripted::reports(), std::vector<Report>{kLoopEnd});
    expectAllReleased();
  }
}

TEST_F(WorkerThread, MessagesAreProcessedBeforeSteps) {
  scripted::Script s;
  s.pendingMessages = 2;
  s.step = results({-4}, -4);
  scripted::reset(s);
  run();
  // A pass that finds a message goes straight back to "halted". Only the third pass, with no
  // message left, asks about a restart, idles and steps.
  const std::vector<std::string> expected = {
      "context",    "alloc", std::string("init:") + kCommandLine,
      "halted",     "next",  "process",
      "halted",     "next",  "process",
      "halted",     "next",  "restart?",
      "idle",       "step",  "undo",
      "serverFree", "free"};
  EXPECT_EQ(scripted::calls(), expected);
  EXPECT_EQ(scripted::reports(), std::vector<Report>{kLoopEnd});
  expectAllReleased();
}

TEST_F(WorkerThread, NegativeMessageResultEndsTheLoop) {
  scripted::Script s;
  s.pendingMessages = 5;
  // The second message gives -1, so the other three of the five are never processed and no step
  // runs.
  s.process = results({0, -1}, 0);
  scripted::reset(s);
  run();
  EXPECT_EQ(scripted::count("process"), 2);
  EXPECT_EQ(scripted::count("step"), 0);
  EXPECT_EQ(scripted::count("context"), 1);
  EXPECT_EQ(scripted::reports(), std::vector<Report>{kLoopEnd});
  expectAllReleased();
}

TEST_F(WorkerThread, MessageResultOfNineDoesNotLeaveTheLoop) {
  scripted::Script s;
  s.pendingMessages = 1;
  // From a step, 9 would start a new cycle. Here it must not, so there is one context, and the
  // step's -4 ends the loop.
  s.process = results({9}, 9);
  s.step = results({-4}, -4);
  scripted::reset(s);
  run();
  EXPECT_EQ(scripted::count("context"), 1);
  EXPECT_EQ(scripted::count("step"), 1);
  EXPECT_EQ(scripted::reports(), std::vector<Report>{kLoopEnd});
}

TEST_F(WorkerThread, RestartWaitsWhileRestartHoldIsSet) {
  scripted::Script s;
  // Calls are numbered from 1 across cycles: steps 1 to 3 belong to the first server, and step 4,
  // the default branch, ends the second. This gives 4 steps and 2 contexts.
  s.step = [](int n, EngineServer* server) -> int32_t {
    switch (n) {
      case 1:  // the engine asks for a restart but holds it off
        scripted::script().restartWanted = true;
        server->restartHold = 1;
        return 0;
      case 2:
        return 0;
      case 3:  // held no longer; a message is pending on the next pass
        server->restartHold = 0;
        scripted::script().pendingMessages = 1;
        return 0;
      default:
        return -1;
    }
  };
  scripted::reset(s);
  run();
  // Passes 2 and 3 ran while the restart was wanted; the pass with the
  // message did not restart; the next pass did.
  EXPECT_EQ(scripted::count("restart!"), 1);
  EXPECT_EQ(scripted::count("context"), 2);
  EXPECT_EQ(scripted::count("step"), 4);
  EXPECT_EQ(scripted::count("process"), 1);
  EXPECT_EQ(scripted::reports(), std::vector<Report>{kLoopEnd});
  expectAllReleased();
}

TEST_F(WorkerThread, ErrorStopEndsTheLoopWithItsOwnReport) {
  scripted::Script s;
  s.step = [](int n, EngineServer* server) -> int32_t {
    // The step still returns 0, so only the flag can end the loop, and it must do so before a
    // third step.
    if (n == 2) server->errorStop = 1;
    return 0;
  };
  scripted::reset(s);
  run();
  EXPECT_EQ(scripted::count("step"), 2);
  // The flag's own report comes first, then the usual one. The outer parentheses keep the macro
  // from splitting the braced list at its commas.
  EXPECT_EQ(scripted::reports(), (std::vector<Report>{{true, -2100, 70121}, kLoopEnd}));
  expectAllReleased();
}

TEST_F(WorkerThread, ErrorStopSetDuringInitIsCleared) {
  scripted::Script s;
  s.initSetsErrorStop = true;
  // Two zeros and then -1 make three steps. A flag left over from init would end the loop earlier
  // and add the 70121 report.
  s.step = results({0, 0}, -1);
  scripted::reset(s);
  run();
  EXPECT_EQ(scripted::count("step"), 3);
  EXPECT_EQ(scripted::reports(), std::vector<Report>{kLoopEnd});
}

TEST_F(WorkerThread, HaltedOrStopEndsTheThreadLeavingTheServer) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop flag" : "halted");
    scripted::Script s;
    // Halted on the third ask lets two passes step first, while the stop flag, set before the run,
    // allows none.
    s.halted = [](int n) { return n == 3 ? 1 : 0; };
    scripted::reset(s);
    host4stop.store(stop ? 1 : 0);
    run();
    EXPECT_EQ(scripted::count("step"), stop ? 0 : 2);
    EXPECT_TRUE(scripted::reports().empty());
    EXPECT_EQ(scripted::count("undo"), 0);
    EXPECT_NE(host4server.load(), nullptr);
    EXPECT_NE(host4context, nullptr);
    EXPECT_EQ(scripted::liveServers(), 1);
    // Called by hand so that the second round does not start with the first one's server. The
    // framework calls it again after the test, so it must stand being run twice.
    TearDown();
  }
}

TEST_F(WorkerThread, WindowValueHoldsTheCurrentContext) {
  ASSERT_TRUE(host4registerClass(hostInstance()));
  ASSERT_EQ(host4createWindow(hostInstance(), SW_SHOW), 1);
  EXPECT_EQ(GetWindowLongPtr(host4mainWindow, 0), 0);
  scripted::Script s;
  s.step = results({9}, -1);
  scripted::reset(s);
  run();
  EXPECT_EQ(scripted::count("context"), 2);
  // The loop has ended by now, so the pointer is only compared, not followed. It must be the
  // second cycle's context, not the first's.
  EXPECT_EQ(reinterpret_cast<EngineContext*>(GetWindowLongPtr(host4mainWindow, 0)),
            scripted::context(2));
}

}  // namespace
