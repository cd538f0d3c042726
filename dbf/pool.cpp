// Zero-filled heap blocks and pools of fixed-size units.
#include "dbf/pool.h"

#include <q4/dosrt.h>
#include <string.h>

#include "dbf/context.h"
#include "dbf/fault.h"

// Hands out fixed-size units carved from larger heap blocks, with the lists threaded through the
// memory they track. pool4create finds or sets up a header, pool4alloc gets a unit through
// pool4take, and pool4expand supplies a block when no unit is free. A released header moves from
// pool4inUse to pool4spare for reuse; header memory itself is freed only by pool4releaseAll.
Chain4 pool4inUse;
Chain4 pool4spare;
Chain4 pool4headerBlocks;

// A header block: its link in pool4headerBlocks, then the headers.
struct PoolHeaderBlock4 {
  // Stays the first member: the chain calls take and return the block's own address, which is also
  // what heap4free gets.
  ChainLink4 link;
  Pool4 headers[pool4headersPerBlock];
};

void* heap4alloc(uint32_t size) {
  if (size > heap4blockMax) return nullptr;
  return q4dos::heapAlloc(size);  // zero-filled
}

void* heap4allocFor(Context4*, uint32_t size) {
  return heap4alloc(size);
}

void* heap4allocReport(Context4* ctx, uint32_t size) {
  void* block = heap4allocFor(ctx, size);
  if (block == nullptr && ctx != nullptr) fault4raise(ctx, fault4outOfMemory, nullptr);
  return block;
}

void heap4free(void* block) {
  q4dos::heapFree(block);
}

// The new buffer is obtained before the old one is freed, so failure loses nothing; after growth,
// pointers into the old buffer are stale.
int16_t heap4grow(Context4* ctx, char** buf, uint16_t* len, uint16_t newLen) {
  if (newLen <= *len) return 0;
  char* grown = static_cast<char*>(heap4allocFor(ctx, newLen));
  if (grown == nullptr) {
    if (ctx != nullptr) fault4raise(ctx, fault4outOfMemory, nullptr);
    return fault4outOfMemory;
  }
  if (*buf != nullptr) {
    memcpy(grown, *buf, *len);
    heap4free(*buf);
  }
  *buf = grown;
  *len = newLen;
  return 0;
}

Context4* context4alloc(int16_t init) {
  Context4* ctx = static_cast<Context4*>(heap4alloc(sizeof(Context4)));
  if (ctx != nullptr && init == 1) context4init(ctx);
  return ctx;
}

Pool4* pool4create(Context4* ctx, int16_t startCount, uint16_t unitSize, int16_t expandCount,
                   int16_t priv) {
  if (errorPending(ctx)) return nullptr;
  // A free unit carries its link, so no unit is smaller than one.
  if (unitSize < sizeof(ChainLink4)) unitSize = sizeof(ChainLink4);

  if (!priv) {
    for (void* p = chain4next(&pool4inUse, nullptr); p; p = chain4next(&pool4inUse, p)) {
      Pool4* pool = static_cast<Pool4*>(p);
      if (pool->unitSize != unitSize || pool->users <= 0) continue;
      if (startCount > pool->startCount) pool->startCount = startCount;
      if (expandCount > pool->expandCount) pool->expandCount = expandCount;
      pool->users++;
      return pool;
    }
  }

  Pool4* pool = static_cast<Pool4*>(chain4last(&pool4spare));
  if (pool == nullptr) {
    auto* block = static_cast<PoolHeaderBlock4*>(heap4allocFor(ctx, sizeof(PoolHeaderBlock4)));
    if (block == nullptr) {
      if (ctx != nullptr) context4setError(ctx, fault4outOfMemory);
      return nullptr;
    }
    for (Pool4& header : block->headers) chain4add(&pool4spare, &header);
    chain4add(&pool4headerBlocks, block);
    pool = static_cast<Pool4*>(chain4last(&pool4spare));
  }
  chain4remove(&pool4spare, pool);
  memset(pool, 0, sizeof *pool);
  chain4add(&pool4inUse, pool);

  pool->startCount = startCount;
  pool->unitSize = unitSize;
  pool->expandCount = expandCount;
  pool->users = priv ? -1 : 1;
  pool->context = ctx;
  return pool;
}

ChainLink4* pool4expand(Pool4* pool) {
  int16_t units = pool->blocks.count == 0 ? pool->startCount : pool->expandCount;
  if (units <= 0) return nullptr;  // a block without units feeds nothing
  uint32_t size = static_cast<uint32_t>(units) * pool->unitSize + uint32_t{sizeof(ChainLink4)};
  auto* block = static_cast<ChainLink4*>(heap4allocFor(pool->context, size));
  if (block == nullptr) return nullptr;
  char* unit = reinterpret_cast<char*>(block + 1);
  for (int16_t i = 0; i < units; ++i, unit += pool->unitSize) chain4add(&pool->freeUnits, unit);
  return block;
}

void* pool4take(Pool4* pool) {
  if (pool == nullptr) return nullptr;
  if (void* unit = chain4pop(&pool->freeUnits)) return unit;
  ChainLink4* block = pool4expand(pool);
  if (block == nullptr) return nullptr;
  // Added only now because pool4expand recognises the first block by blocks.count being 0.
  chain4add(&pool->blocks, block);
  return chain4pop(&pool->freeUnits);
}

void* pool4alloc(Pool4* pool, Context4* ctx) {
  if (errorPending(ctx)) return nullptr;
  void* unit = pool4take(pool);
  if (unit == nullptr) {
    if (ctx != nullptr) context4setError(ctx, fault4outOfMemory);
    return nullptr;
  }
  memset(unit, 0, pool->unitSize);
  return unit;
}

void* pool4alloc(Pool4* pool) {
  return pool4alloc(pool, nullptr);
}

void* pool4allocAuto(Context4* ctx, Pool4** poolRef, int16_t startCount, uint16_t unitSize,
                     int16_t expandCount, int16_t priv) {
  if (*poolRef == nullptr) {
    *poolRef = pool4create(ctx, startCount, unitSize, expandCount, priv);
    if (*poolRef == nullptr) return nullptr;
  }
  return pool4alloc(*poolRef, ctx);
}

void pool4free(Pool4* pool, void* unit) {
  if (pool != nullptr && unit != nullptr) chain4add(&pool->freeUnits, unit);
}

// Frees every block of `pool`.
static void freeBlocks(Pool4* pool) {
  while (void* block = chain4pop(&pool->blocks)) heap4free(block);
  // The free units lay inside the blocks just freed, so the list is emptied without following its
  // links.
  pool->freeUnits = Chain4{};
}

void pool4release(Pool4* pool) {
  if (pool == nullptr) return;
  // A shared pool with two users drops to 1 and stays; a private one goes from -1 to -2 and is
  // freed at once.
  if (--pool->users > 0) return;
  freeBlocks(pool);
  chain4remove(&pool4inUse, pool);
  chain4add(&pool4spare, pool);
}

void pool4releaseAll() {
  // This walk precedes freeing the header blocks, because each pool's link and block list are
  // stored in them.
  for (void* p = chain4next(&pool4inUse, nullptr); p; p = chain4next(&pool4inUse, p))
    freeBlocks(static_cast<Pool4*>(p));
  while (void* block = chain4pop(&pool4headerBlocks)) heap4free(block);
  pool4inUse = Chain4{};
  pool4spare = Chain4{};
  pool4headerBlocks = Chain4{};
}
