// Heap blocks, growing buffers, shared and private pools.
#include "dbf/pool.h"

#include <gtest/gtest.h>
#include <q4/fault.h>
#include <string.h>

#include <set>
#include <vector>

#include "tests/dbf/capture.h"
#include "dbf/context.h"

namespace {

// Checks heap, pool and context allocation by the addresses, counts and error codes they leave
// behind. A pool hands out fixed-size units from heap blocks, while its header moves between the
// global lists pool4inUse and pool4spare. Those lists outlive a test, so the fixture releases them
// after each one; tests that count headers rely on starting from empty lists. Faults armed on
// "dos.alloc" stand in for a full heap, and an error left in a context blocks later pool calls
// until it is cleared.
bool allZero(const void* p, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

// TearDown disarms first, so that a fault that did not fire cannot reach the next test.
class PoolTest : public ::testing::Test {
 protected:
  Context4 ctx;
  void SetUp() override {
    context4init(&ctx);
    ctx.errDisplayOff = 1;
  }
  void TearDown() override {
    q4fault::disarm();
    pool4releaseAll();
  }
};

TEST_F(PoolTest, HeapLimitAndZeroFill) {
  // The limit is 65535 bytes: 65536 is the first size refused. The largest 32-bit size must be
  // refused as well, not wrapped round to a small one.
  EXPECT_EQ(heap4alloc(65536), nullptr);
  EXPECT_EQ(heap4alloc(0xFFFFFFFFu), nullptr);
  void* big = heap4alloc(65535);
  ASSERT_NE(big, nullptr);
  EXPECT_TRUE(allZero(big, 65535));
  heap4free(big);
  heap4free(nullptr);
  // A request for no bytes still yields a pointer, which the caller has to free like any other.
  void* none = heap4alloc(0);
  EXPECT_NE(none, nullptr);
  heap4free(none);
}

TEST_F(PoolTest, AllocReportRaisesOutOfMemory) {
  EXPECT_EQ(heap4allocReport(&ctx, 70000), nullptr);
  EXPECT_EQ(context4error(&ctx), -920);
  EXPECT_EQ(heap4allocReport(nullptr, 70000), nullptr);  // no context, nothing stored
  // With display on the report is shown.
  Context4 shown;
  context4init(&shown);
  // The new context has display on, and the report ends by waiting for a key, so the call runs
  // under capture.
  Captured c = capture([&] { EXPECT_EQ(heap4allocReport(&shown, 70000), nullptr); });
  EXPECT_EQ(c.out, "\r\n\r\nError Number  -920\r\nOut of Memory\r\nPress a key ...");
}

TEST_F(PoolTest, GrowKeepsBytesAndZeroFills) {
  char* buf = nullptr;
  uint16_t len = 0;
  // heap4grow updates the caller's pointer and length together; a null buffer with length 0 is a
  // valid start.
  EXPECT_EQ(heap4grow(&ctx, &buf, &len, 4), 0);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(len, 4);
  memcpy(buf, "abcd", 4);
  char* before = buf;
  EXPECT_EQ(heap4grow(&ctx, &buf, &len, 4), 0);  // not above: untouched
  EXPECT_EQ(heap4grow(&ctx, &buf, &len, 2), 0);
  EXPECT_EQ(buf, before);
  EXPECT_EQ(len, 4);
  // 65535 is the most the 16-bit length can say. The old 4 bytes are kept and the other 65531
  // arrive as zeros.
  EXPECT_EQ(heap4grow(&ctx, &buf, &len, 65535), 0);
  EXPECT_EQ(len, 65535);
  EXPECT_EQ(memcmp(buf, "abcd", 4), 0);
  EXPECT_TRUE(allZero(buf + 4, 65535 - 4));
  heap4free(buf);
}

TEST_F(PoolTest, GrowFailureKeepsTheOldBuffer) {
  char* buf = nullptr;
  uint16_t len = 0;
  ASSERT_EQ(heap4grow(&ctx, &buf, &len, 8), 0);
  char* old = buf;
  q4fault::arm("dos.alloc", 1, ENOMEM);
  EXPECT_EQ(heap4grow(&ctx, &buf, &len, 16), -920);
  EXPECT_EQ(context4error(&ctx), -920);
  EXPECT_EQ(buf, old);
  EXPECT_EQ(len, 8);
  // The earlier fault has been used up, so the call without a context needs one of its own. It
  // still returns -920, with nowhere to store it.
  q4fault::arm("dos.alloc", 1, ENOMEM);
  EXPECT_EQ(heap4grow(nullptr, &buf, &len, 16), -920);
  // After a failed growth the caller still owns the old block and frees it.
  heap4free(buf);
}

TEST_F(PoolTest, ContextAlloc) {
  // The argument chooses between a merely zeroed context and one that already has its defaults,
  // such as the date picture.
  Context4* raw = context4alloc(0);
  ASSERT_NE(raw, nullptr);
  EXPECT_TRUE(allZero(raw, sizeof *raw));
  heap4free(raw);
  Context4* started = context4alloc(1);
  ASSERT_NE(started, nullptr);
  EXPECT_STREQ(started->datePicture, "MM/DD/YY");
  EXPECT_EQ(started->errOpen, 1);
  heap4free(started);
  q4fault::arm("dos.alloc", 1, ENOMEM);
  EXPECT_EQ(context4alloc(1), nullptr);
}

TEST_F(PoolTest, SameUnitSizeIsShared) {
  // The numbers are the units in the first block, the unit size and the units in later blocks; the
  // last argument asks for a private pool.
  Pool4* a = pool4create(&ctx, 5, 40, 5, 0);
  Pool4* b = pool4create(&ctx, 3, 40, 9, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  // Users counts the creates that returned this pool, and it takes as many releases to let it go.
  EXPECT_EQ(a->users, 2);
  EXPECT_EQ(a->startCount, 5);  // raised, never lowered
  EXPECT_EQ(a->expandCount, 9);
  EXPECT_EQ(pool4create(&ctx, 8, 40, 1, 0)->startCount, 8);
  EXPECT_EQ(a->users, 3);
  EXPECT_NE(pool4create(&ctx, 5, 48, 5, 0), a);  // other size, other pool

  ASSERT_NE(pool4alloc(a, &ctx), nullptr);
  pool4release(a);
  pool4release(a);
  EXPECT_EQ(a->blocks.count, 1);  // one holder left
  EXPECT_EQ(chain4contains(&pool4inUse, a), 1);
  // The third release matches the third create. The header moves to the spare list and its memory
  // stays, so the pointer can still be looked up.
  pool4release(a);
  EXPECT_EQ(chain4contains(&pool4inUse, a), 0);
  EXPECT_EQ(chain4contains(&pool4spare, a), 1);
}

TEST_F(PoolTest, PrivatePoolIsNeverShared) {
  Pool4* shared = pool4create(&ctx, 2, 32, 2, 0);
  Pool4* mine = pool4create(&ctx, 2, 32, 2, 1);
  ASSERT_NE(mine, nullptr);
  EXPECT_NE(mine, shared);
  // A count of -1 marks a private pool. That keeps it out of the search by unit size, so the
  // shared request below finds the other pool of 32.
  EXPECT_EQ(mine->users, -1);
  EXPECT_EQ(pool4create(&ctx, 2, 32, 2, 0), shared);
  ASSERT_NE(pool4alloc(mine), nullptr);
  pool4release(mine);  // the first release frees it
  EXPECT_EQ(chain4contains(&pool4inUse, mine), 0);
  EXPECT_EQ(mine->blocks.count, 0);
}

TEST_F(PoolTest, UnitsLastInFirstOut) {
  Pool4* pool = pool4create(&ctx, 5, 24, 3, 0);
  ASSERT_NE(pool, nullptr);
  char* first = static_cast<char*>(pool4alloc(pool, &ctx));
  ASSERT_NE(first, nullptr);
  ChainLink4* block = static_cast<ChainLink4*>(chain4first(&pool->blocks));
  // A block starts with its own chain link and the units follow directly behind it.
  char* units = reinterpret_cast<char*>(block + 1);
  // Units join the free list in address order and the last one in is taken first, so the fifth, 96
  // bytes in, goes out before the others.
  EXPECT_EQ(first, units + 4 * 24);  // the fifth unit of the first block
  EXPECT_EQ(pool->freeUnits.count, 4);

  // Dirty the unit so that the zero check below proves a clearing at hand-out, not memory that was
  // still clean.
  memset(first, 0x77, 24);
  pool4free(pool, first);
  char* again = static_cast<char*>(pool4alloc(pool, &ctx));
  EXPECT_EQ(again, first);
  EXPECT_TRUE(allZero(again, 24));  // cleared when handed out

  std::set<void*> seen{again};
  for (int i = 0; i < 4; ++i) seen.insert(pool4alloc(pool, &ctx));
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(pool->blocks.count, 1);
  EXPECT_NE(pool4alloc(pool, &ctx), nullptr);  // a second block, of 3
  EXPECT_EQ(pool->blocks.count, 2);
  // The sixth unit in use needed the new block of 3, which leaves 2 free.
  EXPECT_EQ(pool->freeUnits.count, 2);
  // A null unit or a null pool is ignored, and the free count stays put.
  pool4free(pool, nullptr);
  pool4free(nullptr, first);
  EXPECT_EQ(pool->freeUnits.count, 2);
}

TEST_F(PoolTest, BlockLimitRefusesGrowth) {
  // 400 units of 200 bytes make 80000, too much for one heap block. The create still succeeds
  // because the block is requested at the first pool4alloc.
  Pool4* pool = pool4create(&ctx, 400, 200, 400, 0);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool4alloc(pool, &ctx), nullptr);
  EXPECT_EQ(context4error(&ctx), -920);
  // Just under the limit works: 65535 - link bytes in whole units.
  context4setError(&ctx, 0);
  uint16_t unit = 1000;
  // With 1000-byte units this gives 65: 65000 bytes and the link fit under 65535, while 66 units
  // would not.
  int16_t count = static_cast<int16_t>((65535 - sizeof(ChainLink4)) / unit);
  // Both pools are private; shared ones of the same unit size would be merged and their counts
  // raised.
  Pool4* fits = pool4create(&ctx, count, unit, count, 1);
  EXPECT_NE(pool4alloc(fits, &ctx), nullptr);
  Pool4* over = pool4create(&ctx, count + 1, unit, 1, 1);
  EXPECT_EQ(pool4alloc(over, &ctx), nullptr);
}

TEST_F(PoolTest, OutOfMemoryIsStoredWithoutDisplay) {
  Context4 shown;
  context4init(&shown);  // display on: still nothing may be shown
  Pool4* pool = pool4create(&shown, 2, 64, 2, 0);
  ASSERT_NE(pool, nullptr);
  q4fault::arm("dos.alloc", 1, ENOMEM);
  // Unlike heap4allocReport, pool4alloc stores -920 silently, even in a context that has display
  // on.
  Captured c = capture([&] { EXPECT_EQ(pool4alloc(pool, &shown), nullptr); });
  EXPECT_EQ(context4error(&shown), -920);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.keysRead, 0);

  // While the error is pending, create and alloc refuse.
  EXPECT_EQ(pool4create(&shown, 2, 64, 2, 0), nullptr);
  EXPECT_EQ(pool4alloc(pool, &shown), nullptr);
  context4setError(&shown, 0);
  // The armed fault hit one request, so clearing the stored error is enough for the pool to work
  // again.
  EXPECT_NE(pool4alloc(pool, &shown), nullptr);

  // No header block to be had.
  pool4releaseAll();
  q4fault::arm("dos.alloc", 1, ENOMEM);
  c = capture([&] { EXPECT_EQ(pool4create(&shown, 2, 64, 2, 0), nullptr); });
  EXPECT_EQ(context4error(&shown), -920);
  EXPECT_EQ(c.out, "");
  q4fault::arm("dos.alloc", 1, ENOMEM);
  EXPECT_EQ(pool4create(nullptr, 2, 64, 2, 0), nullptr);
}

TEST_F(PoolTest, ZeroOrNegativeCountsGiveNoBlock) {
  for (int16_t n : {0, -1, -32768}) {
    // Private, because a shared pool of this unit size would keep the larger counts of an earlier
    // round.
    Pool4* first = pool4create(&ctx, n, 32, 4, 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(pool4expand(first), nullptr);
    EXPECT_EQ(pool4alloc(first, &ctx), nullptr);
    EXPECT_EQ(first->blocks.count, 0);
    // A pending error would make the next create refuse.
    context4setError(&ctx, 0);

    // The first block holds one unit and the growth count is zero or negative, so the second
    // request finds no way to grow.
    Pool4* later = pool4create(&ctx, 1, 32, n, 1);
    ASSERT_NE(pool4alloc(later, &ctx), nullptr);
    EXPECT_EQ(pool4alloc(later, &ctx), nullptr);  // cannot grow past the first block
    EXPECT_EQ(later->blocks.count, 1);
    context4setError(&ctx, 0);
  }
}

TEST_F(PoolTest, SmallUnitsHoldTheirLink) {
  Pool4* pool = pool4create(&ctx, 3, 1, 3, 0);
  ASSERT_NE(pool, nullptr);
  // A free unit stores its list link in its own bytes, so a size of 1 is raised to the size of a
  // link.
  EXPECT_EQ(pool->unitSize, sizeof(ChainLink4));
  std::vector<char*> units;
  for (int i = 0; i < 3; ++i) units.push_back(static_cast<char*>(pool4alloc(pool, &ctx)));
  for (char* u : units) memset(u, 0x33, sizeof(ChainLink4));  // a holder uses its whole unit
  for (char* u : units) pool4free(pool, u);
  // The units went back in order, so the last one returned is the first out. Overwriting whole
  // units while they were held did not harm the list.
  EXPECT_EQ(pool4alloc(pool, &ctx), units.back());
}

TEST_F(PoolTest, HeadersComeTenToABlock) {
  std::vector<Pool4*> pools;
  for (int i = 0; i < 11; ++i) pools.push_back(pool4create(&ctx, 1, 32, 1, 1));
  // Eleven headers need two blocks of ten, which leaves 9 of the 20 spare.
  EXPECT_EQ(pool4headerBlocks.count, 2);
  EXPECT_EQ(pool4inUse.count, 11);
  EXPECT_EQ(pool4spare.count, 9);
  EXPECT_EQ(chain4first(&pool4inUse), pools[0]);  // in order of creation
  pool4release(pools[3]);
  EXPECT_EQ(pool4create(&ctx, 1, 32, 1, 1), pools[3]);  // the released header is reused
  EXPECT_EQ(pool4headerBlocks.count, 2);
}

TEST_F(PoolTest, AllocAutoCreatesOnce) {
  Pool4* ref = nullptr;
  // The first call finds a null reference, creates the pool and stores it there; the second takes
  // its unit from that same pool.
  void* u = pool4allocAuto(&ctx, &ref, 2, 56, 2, 1);
  ASSERT_NE(ref, nullptr);
  EXPECT_NE(u, nullptr);
  Pool4* same = ref;
  EXPECT_NE(pool4allocAuto(&ctx, &ref, 2, 56, 2, 1), nullptr);
  EXPECT_EQ(ref, same);
  Pool4* none = nullptr;
  // With an error pending no pool is created, and the caller's reference stays null.
  context4setError(&ctx, -70);
  EXPECT_EQ(pool4allocAuto(&ctx, &none, 2, 56, 2, 1), nullptr);
  EXPECT_EQ(none, nullptr);
}

TEST_F(PoolTest, ReleaseAllEmptiesEverything) {
  Pool4* a = pool4create(&ctx, 4, 32, 4, 0);
  Pool4* b = pool4create(&ctx, 4, 64, 4, 1);
  ASSERT_NE(pool4alloc(a), nullptr);
  ASSERT_NE(pool4alloc(b), nullptr);
  // The headers go as well, so a and b must not be used after this.
  pool4releaseAll();
  EXPECT_EQ(pool4inUse.count, 0);
  EXPECT_EQ(pool4spare.count, 0);
  EXPECT_EQ(pool4headerBlocks.count, 0);
  EXPECT_EQ(pool4inUse.lastLink, nullptr);
  pool4release(nullptr);
  // The lists start again from nothing (LeakSanitizer checks the blocks went).
  EXPECT_NE(pool4create(&ctx, 1, 32, 1, 0), nullptr);
}

// Every heap request of a mixed run fails in turn: each run ends with
// either everything handed out or -920 stored, never a unit handed out
// twice, and releases cleanly (LeakSanitizer checks the rest).
TEST_F(PoolTest, EachHeapFailureInTurn) {
  bool completed = false;
  for (int nth = 1; !completed && nth < 100; ++nth) {
    context4setError(&ctx, 0);
    q4fault::disarm();
    q4fault::arm("dos.alloc", nth, ENOMEM);
    std::set<void*> handed;
    Pool4* pools[3] = {};
    bool failed = false;
    for (int p = 0; p < 3 && !failed; ++p) {
      // Unit sizes are 32, 48 and 64, which keeps the pools apart; the third is private as well.
      pools[p] = pool4create(&ctx, 2, static_cast<uint16_t>(32 + 16 * p), 3, p == 2);
      failed = pools[p] == nullptr;
    }
    // Taken in rotation, the pools supply 7, 7 and 6 units. With blocks of 2, 3 and 3 units each
    // pool needs three blocks, so failures fall on first and later blocks alike.
    for (int i = 0; i < 20 && !failed; ++i) {
      void* u = pool4alloc(pools[i % 3], &ctx);
      failed = u == nullptr;
      if (u) {
        // No unit is given back during a run, so an address seen twice would mean two holders of
        // one unit.
        EXPECT_TRUE(handed.insert(u).second);
      }
    }
    char* buf = nullptr;
    uint16_t len = 0;
    if (!failed) failed = heap4grow(&ctx, &buf, &len, 100) != 0;
    if (failed) {
      EXPECT_EQ(context4error(&ctx), -920) << "run " << nth;
    } else {
      EXPECT_EQ(context4error(&ctx), 0);
    }
    // A fault that did not fire means the run made fewer than nth requests and went through whole,
    // so there is nothing further to fail.
    completed = !q4fault::fired();
    heap4free(buf);
    // After an early failure some entries are still null, which pool4release accepts.
    for (Pool4* p : pools) pool4release(p);
    pool4releaseAll();
  }
  EXPECT_TRUE(completed);
}

}  // namespace
