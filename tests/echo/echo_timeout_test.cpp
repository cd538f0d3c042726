// The configuration file's TIMEOUT: the echo engine drops a client that has
// sent nothing for longer than that many seconds (with the disconnect
// notice), so that silent connections cannot hold every slot; clients that
// talk stay, and without the field (or with 0) nobody is dropped for
// silence. Real engine and transport libraries, real sockets.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/dbf/fixture.h"
#include "tests/echo/harness.h"
#include "transport/wire.h"

namespace {

using echotest::connectTo;
using echotest::echoes;
using echotest::EchoRun;
using echotest::nativeMessage;
using echotest::recvAll;
using echotest::sendAll;
using Clock = std::chrono::steady_clock;

// What a client does while the server's time-out runs.
enum class Kind {
  silentNative,  // one message, then nothing
  talkingJava,   // a Java client that sends a few bytes every 300 ms
};

struct Case {
  const char* name;
  const char* timeout;  // TIMEOUT's text; null: the file has no such field
  Kind kind;
  bool neighbour;  // another client keeps the server busy meanwhile
  bool dropped;    // the client is to be dropped
  int withinMs;    // ... within this long of its last message
};

class EchoTimeout : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { start(GetParam().timeout); }
  void start(const char* timeout) {
    live0_ = echo4liveBlocks();
    fixture::Dbf dbf;
    dbf.fields = {{"SERVERID", 'C', 20}, {"PORT", 'N', 5}};
    std::vector<std::string> values = {"TIMEOUTS", "    0"};
    if (timeout) {
      dbf.fields.push_back({"TIMEOUT", 'N', 5});
      values.push_back(timeout);
    }
    dbf.add(values);
    fixture::writeFile(dir_.file("idle.dbf"), dbf.bytes());
    run_ = std::make_unique<EchoRun>(dir_.file("idle.dbf"));
    ASSERT_NE(run_->port(), 0) << "the server did not start";
  }
  void TearDown() override {
    run_->stop();
    EXPECT_EQ(echo4liveBlocks(), live0_) << "engine blocks leaked";
  }

  fixture::TempDir dir_;
  int32_t live0_ = 0;
  std::unique_ptr<EchoRun> run_;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// True when the next bytes on s are a native disconnect notice and nothing
// after it.
::testing::AssertionResult noticeThenEnd(SOCKET s, int seconds) {
  char notice[NET4HEADER_LEN];
  int rc = recvAll(s, notice, sizeof notice, seconds);
  if (rc != 1) return ::testing::AssertionFailure() << "no disconnect notice (" << rc << ")";
  uint16_t code = q4net::readNotice(notice).code;
  if (code != 1800) return ::testing::AssertionFailure() << "notice code " << code;
  // The transport closes with a reset, which reads as a failure here.
  char more;
  if (recvAll(s, &more, 1, 5) > 0) return ::testing::AssertionFailure() << "more after the notice";
  return ::testing::AssertionSuccess();
}

TEST_P(EchoTimeout, IdleClientsGoAndTalkingClientsStay) {
  const Case& c = GetParam();
  std::atomic<bool> busy{c.neighbour};
  std::atomic<int> neighbourFailures{0};
  std::thread neighbour;
  if (c.neighbour) {
    neighbour = std::thread([&] {
      SOCKET n = connectTo(run_->port());
      if (n == INVALID_SOCKET) {
        neighbourFailures.fetch_add(1);
        return;
      }
      for (uint32_t i = 0; busy.load(); ++i) {
        if (!echoes(n, nativeMessage(i % 100, i))) neighbourFailures.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      closesocket(n);
    });
  }

  SOCKET s = connectTo(run_->port());
  ASSERT_NE(s, INVALID_SOCKET);
  const std::vector<char> marker = {'\x54', '\xC4'};
  if (c.kind == Kind::silentNative) {
    ASSERT_TRUE(echoes(s, nativeMessage(10, 1)));
  } else {
    ASSERT_TRUE(sendAll(s, marker.data(), marker.size()));
    ASSERT_TRUE(echoes(s, {'h', 'i'}));
  }
  Clock::time_point last = Clock::now();

  if (c.dropped) {
    EXPECT_TRUE(noticeThenEnd(s, c.withinMs / 1000 + 1));
    auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last);
    EXPECT_GE(after.count(), 950) << "dropped before its time-out";
    EXPECT_LE(after.count(), c.withinMs);
  } else {
    // Well past the time-out the client is still served.
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (c.kind == Kind::talkingJava) {
        ASSERT_TRUE(echoes(s, {'x', static_cast<char>('0' + i)})) << i;
      }
    }
    if (c.kind == Kind::silentNative) {
      EXPECT_TRUE(echoes(s, nativeMessage(20, 2)));
    }
  }
  closesocket(s);
  busy.store(false);
  if (neighbour.joinable()) neighbour.join();
  EXPECT_EQ(neighbourFailures.load(), 0) << "the talking neighbour was not served throughout";
  EXPECT_TRUE(echotest::waitLiveBlocks(live0_ + echotest::kIdleServerBlocks));
}

// Fault: with nobody else talking, the server noticed the silence only when
// its receive gave up waiting, up to 10 s late. Now the receive waits no
// longer than until the first client is due: the drop comes within half a
// second of the time-out, busy or not.
INSTANTIATE_TEST_SUITE_P(
    Cases, EchoTimeout,
    ::testing::Values(Case{"SilentClientIsDropped", "    1", Kind::silentNative, true, true, 1500},
                      Case{"SilentClientIsDroppedWithNobodyElseTalking", "    1",
                           Kind::silentNative, false, true, 1500},
                      Case{"TalkingJavaClientStays", "    1", Kind::talkingJava, true, false, 0},
                      Case{"WithoutTheFieldNobodyIsDropped", nullptr, Kind::silentNative, true,
                           false, 0},
                      Case{"ZeroMeansNever", "    0", Kind::silentNative, true, false, 0},
                      Case{"BlankMeansNever", "     ", Kind::silentNative, true, false, 0}),
    [](const ::testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

// Each silent client goes TIMEOUT after its own last message, not when the
// first one is due, nor later: two clients 0.5 s apart with TIMEOUT 1 each
// get their notice 1.0 s after their last echo.
class EchoTimeoutOne : public EchoTimeout {
 protected:
  void SetUp() override { start("    1"); }
};

TEST_F(EchoTimeoutOne, TwoSilentClientsEachGoTheirOwnTimeAfterTheirLastMessage) {
  SOCKET a = connectTo(run_->port());
  SOCKET b = connectTo(run_->port());
  ASSERT_NE(a, INVALID_SOCKET);
  ASSERT_NE(b, INVALID_SOCKET);
  ASSERT_TRUE(echoes(a, nativeMessage(10, 1)));
  Clock::time_point lastA = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(echoes(b, nativeMessage(10, 2)));
  Clock::time_point lastB = Clock::now();
  Clock::time_point goneA, goneB;
  std::thread waitA([&] {
    EXPECT_TRUE(noticeThenEnd(a, 3));
    goneA = Clock::now();
  });
  EXPECT_TRUE(noticeThenEnd(b, 3));
  goneB = Clock::now();
  waitA.join();
  auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  EXPECT_GE(ms(goneA - lastA), 950);
  EXPECT_LE(ms(goneA - lastA), 1400);
  EXPECT_GE(ms(goneB - lastB), 950);
  EXPECT_LE(ms(goneB - lastB), 1400);
  closesocket(a);
  closesocket(b);
}

}  // namespace
