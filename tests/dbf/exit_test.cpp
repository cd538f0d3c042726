// The process-ending operations, each run in a child process. Runs on both
// sides: the status keeps the low eight bits of the code on Windows too.
#include <gtest/gtest.h>

#include "dbf/context.h"
#include "dbf/fault.h"

namespace {

TEST(FaultExit, StatusIsTheLowEightBits) {
  Context4 ctx;
  context4init(&ctx);
  ctx.errorCode = -60;
  EXPECT_EXIT(fault4exit(&ctx), ::testing::ExitedWithCode(196), "");
  ctx.errorCode = -920;
  EXPECT_EXIT(fault4exit(&ctx), ::testing::ExitedWithCode(104), "");
  ctx.errorCode = 70;
  EXPECT_EXIT(fault4exit(&ctx), ::testing::ExitedWithCode(70), "");
  EXPECT_EXIT(fault4exit(nullptr), ::testing::ExitedWithCode(0), "");
}

TEST(FaultExit, IfErrorOnlyOnNegativeCodes) {
  Context4 ctx;
  context4init(&ctx);
  ctx.errorCode = 5;
  fault4exitIfError(&ctx);  // returns
  ctx.errorCode = 0;
  fault4exitIfError(&ctx);
  ctx.errorCode = -1070;  // 0xFBD2: low byte 0xD2
  EXPECT_EXIT(fault4exitIfError(&ctx), ::testing::ExitedWithCode(0xD2), "");
}

}  // namespace
