// The walk of an engine list (engine/list.h) over the in-process engine's
// own list operations: order and positions, stopping, and members taken out
// of the list while the walk is on them.
#include "engine/list.h"

#include <vector>

#include "tests/engine/fake_engine.h"
#include <gtest/gtest.h>

namespace {

struct Member {
  EngineLink link;
  int id;
};

class EngineListWalk : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }

  // Makes the list hold members[0..n) with ids 1 to n, added in that order.
  void fill(int n) {
    list.last = nullptr;
    for (int i = 0; i < n; i++) {
      members[i].id = i + 1;
      engine4listAddAfter(&list, list.last, &members[i]);
    }
  }
  // The ids and positions a walk visits, until stopAt (0: the whole list).
  std::vector<std::pair<int, int32_t>> visits(int stopAt, Member** stopped) {
    std::vector<std::pair<int, int32_t>> seen;
    *stopped = q4::walkList<Member>(list, [&](Member* m, int32_t position) {
      seen.push_back({m->id, position});
      return m->id == stopAt;
    });
    return seen;
  }
  EngineList list{nullptr};
  Member members[4]{};
};

TEST_F(EngineListWalk, VisitsInListOrderWithPositionsAndStopsWhenAsked) {
  Member* stopped = &members[0];
  EXPECT_TRUE(visits(0, &stopped).empty()) << "an empty list has nothing to visit";
  EXPECT_EQ(stopped, nullptr);
  EXPECT_EQ(q4::listLength(list), 0);
  EXPECT_EQ(q4::listMemberAt<Member>(list, 1), nullptr);

  fill(4);
  using Seen = std::vector<std::pair<int, int32_t>>;
  EXPECT_EQ(visits(0, &stopped), (Seen{{1, 1}, {2, 2}, {3, 3}, {4, 4}}));
  EXPECT_EQ(stopped, nullptr);
  EXPECT_EQ(visits(3, &stopped), (Seen{{1, 1}, {2, 2}, {3, 3}}));
  EXPECT_EQ(stopped, &members[2]);
  EXPECT_EQ(q4::listLength(list), 4);

  struct Case {
    int32_t position;
    Member* member;
  } cases[] = {{0, nullptr}, {1, &members[0]}, {4, &members[3]}, {5, nullptr}, {-1, nullptr}};
  for (const Case& k : cases) {
    EXPECT_EQ(q4::listMemberAt<Member>(list, k.position), k.member) << "position " << k.position;
  }
  Member stranger{};
  EXPECT_TRUE(q4::listHolds(list, &members[1]));
  EXPECT_FALSE(q4::listHolds(list, &stranger));
}

// The engine clears a removed member's link: a walk that read the next
// member only after the visit would stop or fail there.
TEST_F(EngineListWalk, AVisitMayTakeItsMemberOutOfTheList) {
  for (int removed : {1, 2, 4}) {
    SCOPED_TRACE(removed);
    fill(4);
    std::vector<int> seen;
    q4::walkList<Member>(list, [&](Member* m, int32_t) {
      seen.push_back(m->id);
      if (m->id == removed) engine4listRemove(&list, m);
    });
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(q4::listLength(list), 3);
    EXPECT_FALSE(q4::listHolds(list, &members[removed - 1]));
  }

  // Every member taken out as it is visited, as a server's teardown does.
  fill(3);
  std::vector<int> seen;
  q4::walkList<Member>(list, [&](Member* m, int32_t) {
    seen.push_back(m->id);
    engine4listRemove(&list, m);
  });
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(list.last, nullptr);
  EXPECT_TRUE(fake::misuse().empty());
}

}  // namespace
