// The fault points' names: arming a name that no layer's list holds stops
// the test that armed it, naming it and the lists on standard error, so a
// misspelt point cannot pass while testing nothing; every listed point, by
// the constant its layer passes, is accepted and armed.
#include <errno.h>
#include <gtest/gtest.h>
// Before the lists: io.h makes rename a macro, which must not change the
// name or the constant of "dos.rename".
#include <io.h>
#include <q4/fault_points.h>

#include <string>

namespace {

class FaultPoints : public ::testing::Test {
 protected:
  void TearDown() override { q4fault::disarm(); }
};

TEST_F(FaultPoints, ArmingAnUnlistedNameAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    bool isShort;
  } cases[] = {
      {"winsock.sockett", false},  // misspelt
      {"winsock.Socket", true},    // names are case-sensitive
      {"dos.write ", false},       // trailing space
      {"recv", true},              // without its layer
      {"win32.", false},           // a layer alone
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name quoted, then every list with its points.
    std::string expected = std::string("q4fault: no fault point named \"") + c.name +
                           "\".*dos: write getch.*winsock: WSAStartup.*win32: beginthreadex";
    if (c.isShort) {
      EXPECT_DEATH(q4fault::armShort(c.name, 1, 1), expected);
    } else {
      EXPECT_DEATH(q4fault::arm(c.name, 1, EIO), expected);
    }
  }
}

TEST_F(FaultPoints, EveryListedPointIsAccepted) {
#define POINT(layer, call) q4fault::layer##_##call,
#define LIST_POINTS(layer, LIST) LIST(POINT)
  const q4fault::Point points[] = {Q4FAULT_LISTS(LIST_POINTS)};
#undef LIST_POINTS
#undef POINT
  for (const q4fault::Point& p : points) {
    SCOPED_TRACE(p.name);
    q4fault::arm(p.name, 1, EIO);
    EXPECT_EQ(q4fault::hit(p), EIO);
    q4fault::armShort(p.name, 1, 3);
    EXPECT_EQ(q4fault::cap(p, 10), 3u);
    q4fault::disarm();
  }
  EXPECT_STREQ(q4fault::dos_rename.name, "dos.rename");
}

}  // namespace
