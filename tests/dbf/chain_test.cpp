// Circular lists with embedded links.
#include "dbf/chain.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The link comes first, so a link and its Item share one address; the walks rely on this when they
// cast the returned void pointer straight to Item.
struct Item {
  ChainLink4 link;
  int id;
};

// Each test starts with a zeroed list, which is the empty state, and six unlinked items whose id
// equals their index, so expected orders read as indexes.
class ChainTest : public ::testing::Test {
 protected:
  Chain4 list{};
  Item items[6];
  void SetUp() override {
    for (int i = 0; i < 6; ++i) items[i] = Item{{nullptr, nullptr}, i};
  }
  std::vector<int> forward() const {
    std::vector<int> ids;
    // A null position asks for the first item, and null comes back after the last one although the
    // links form a circle.
    for (void* p = chain4next(&list, nullptr); p; p = chain4next(&list, p))
      ids.push_back(static_cast<Item*>(p)->id);
    return ids;
  }
  std::vector<int> backward() const {
    std::vector<int> ids;
    for (void* p = chain4prev(&list, nullptr); p; p = chain4prev(&list, p))
      ids.push_back(static_cast<Item*>(p)->id);
    return ids;
  }
  // Walks agree both ways and with the count.
  void expectOrder(std::vector<int> ids) {
    // Checking both directions catches an insertion or removal that mended only next or only prev.
    EXPECT_EQ(forward(), ids);
    std::vector<int> rev(ids.rbegin(), ids.rend());
    EXPECT_EQ(backward(), rev);
    EXPECT_EQ(list.count, static_cast<int16_t>(ids.size()));
  }
};

TEST_F(ChainTest, EmptyList) {
  EXPECT_EQ(chain4first(&list), nullptr);
  EXPECT_EQ(chain4last(&list), nullptr);
  EXPECT_EQ(chain4next(&list, nullptr), nullptr);
  EXPECT_EQ(chain4prev(&list, nullptr), nullptr);
  EXPECT_EQ(chain4pop(&list), nullptr);
  EXPECT_EQ(list.count, 0);
  // Removing null from an empty list must not take the count below zero.
  chain4remove(&list, nullptr);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(chain4contains(&list, &items[0]), 0);
}

TEST_F(ChainTest, OneLinkPointsToItself) {
  chain4add(&list, &items[0]);
  EXPECT_EQ(items[0].link.next, &items[0].link);
  EXPECT_EQ(items[0].link.prev, &items[0].link);
  EXPECT_EQ(chain4first(&list), &items[0]);
  EXPECT_EQ(chain4last(&list), &items[0]);
  EXPECT_EQ(chain4next(&list, &items[0]), nullptr);
  EXPECT_EQ(chain4prev(&list, &items[0]), nullptr);
  // Taking out the only link, which points to itself, has to bring back the empty state with a
  // null lastLink.
  chain4remove(&list, &items[0]);
  EXPECT_EQ(list.lastLink, nullptr);
  EXPECT_EQ(list.count, 0);
}

TEST_F(ChainTest, AddAfterAndBefore) {
  chain4add(&list, &items[1]);
  chain4add(&list, &items[2]);
  chain4addBefore(&list, chain4first(&list), &items[0]);  // becomes first
  expectOrder({0, 1, 2});
  chain4addAfter(&list, list.lastLink, &items[3]);  // becomes last
  EXPECT_EQ(chain4last(&list), &items[3]);
  // From 0 1 2 3, putting 4 after 1 gives 0 1 4 2 3, and 5 before 3 then gives 0 1 4 2 5 3, with 3
  // still last.
  chain4addAfter(&list, &items[1], &items[4]);
  chain4addBefore(&list, &items[3], &items[5]);
  expectOrder({0, 1, 4, 2, 5, 3});
  EXPECT_EQ(chain4next(&list, &items[3]), nullptr);
  EXPECT_EQ(chain4prev(&list, &items[0]), nullptr);
}

TEST_F(ChainTest, AddToEmptyIgnoresAnchor) {
  // The anchor, item 5, is not in the list; with nothing to insert next to, the new item simply
  // becomes the only one.
  chain4addAfter(&list, &items[5], &items[0]);
  expectOrder({0});
  Chain4 other{};
  chain4addBefore(&other, nullptr, &items[1]);
  EXPECT_EQ(chain4first(&other), &items[1]);
  EXPECT_EQ(other.count, 1);
}

TEST_F(ChainTest, RemoveAndPop) {
  for (Item& it : items) chain4add(&list, &it);
  chain4remove(&list, &items[0]);  // first
  chain4remove(&list, &items[3]);  // middle
  // Item 5 is the last link, so its removal must move the end back to 4, which the pop below then
  // returns.
  chain4remove(&list, &items[5]);  // last
  expectOrder({1, 2, 4});
  EXPECT_EQ(chain4pop(&list), &items[4]);
  expectOrder({1, 2});
  EXPECT_EQ(chain4contains(&list, &items[2]), 1);
  EXPECT_EQ(chain4contains(&list, &items[4]), 0);
  EXPECT_EQ(chain4pop(&list), &items[2]);
  EXPECT_EQ(chain4pop(&list), &items[1]);
  EXPECT_EQ(chain4pop(&list), nullptr);
  EXPECT_EQ(list.count, 0);
}

TEST_F(ChainTest, RemoveDuringWalk) {
  for (Item& it : items) chain4add(&list, &it);
  std::vector<int> seen;
  void* next = nullptr;
  for (void* p = chain4next(&list, nullptr); p; p = next) {
    // Once p is removed it is no longer a place in the list to step from.
    next = chain4next(&list, p);  // fetched before the removal
    int id = static_cast<Item*>(p)->id;
    seen.push_back(id);
    // Removes 0, 2, 4 and 5, so the walk loses its first item, inner ones and its last, leaving 1
    // and 3.
    if (id % 2 == 0 || id == 5) chain4remove(&list, p);
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  expectOrder({1, 3});
  // Emptying the whole list in one walk.
  for (void* p = chain4next(&list, nullptr); p; p = next) {
    // With 1 and 3 left, 3 is fetched before 1 goes; then 3 is alone, so next is null and the loop
    // ends after removing it.
    next = chain4next(&list, p);
    chain4remove(&list, p);
  }
  expectOrder({});
  EXPECT_EQ(list.lastLink, nullptr);
}

}  // namespace
