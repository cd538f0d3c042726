// The library's memory: zero-filled heap blocks of at most 65,535 bytes,
// and pools of fixed-size zero-filled units that grow by whole blocks and
// hand given-back units out again, last in first out.
//
// Pools of one unit size are shared unless a private pool is asked for.
// Pool headers are kept ten to a header block in three lists shared by
// every context of the program (pool4inUse, pool4spare, pool4headerBlocks);
// a pool's blocks and free units are lists of its own. Memory is cleared
// when handed out, never when given back. Single-threaded, no locks.
#pragma once

#include <stdint.h>

#include "dbf/chain.h"

struct Context4;

// Largest block the heap hands out.
inline constexpr uint32_t heap4blockMax = 65535;
// Pool headers per header block.
inline constexpr int pool4headersPerBlock = 10;

// One pool. A block is one heap allocation: a ChainLink4 followed by its
// units, unitSize bytes each, back to back. A free unit holds its link in
// its first bytes, so unitSize is at least sizeof(ChainLink4).
struct Pool4 {
  ChainLink4 link;      // place in pool4inUse or pool4spare
  Chain4 blocks;        // the blocks allocated for this pool
  Chain4 freeUnits;     // units not handed out
  Context4* context;    // context that created the pool, or null
  int16_t startCount;   // units in the first block
  uint16_t unitSize;    // bytes in one unit
  int16_t expandCount;  // units in each further block
  int16_t users;        // holders of a shared pool; -1 for a private pool
};

// Every pool that exists, in order of creation.
extern Chain4 pool4inUse;
// Headers not in use, ready for the next pool.
extern Chain4 pool4spare;
// The header blocks.
extern Chain4 pool4headerBlocks;

// A zero-filled block of `size` bytes, or null when the size is above
// 65,535 or the heap has none.
void* heap4alloc(uint32_t size);

// As heap4alloc; the context is not consulted.
void* heap4allocFor(Context4* ctx, uint32_t size);

// As heap4alloc; on failure, with a context, raises -920 (shown unless the
// display is off) with no detail line.
void* heap4allocReport(Context4* ctx, uint32_t size);

// Frees a block from the heap; null is ignored.
void heap4free(void* block);

// Grows the buffer *buf of *len bytes to `newLen` bytes, keeping its bytes
// and zero-filling the rest. A new length not above *len changes nothing.
// Returns 0, or -920 when the larger buffer cannot be had (raised with a
// context); the old buffer and length then stay.
int16_t heap4grow(Context4* ctx, char** buf, uint16_t* len, uint16_t newLen);

// A new zero-filled Context4, started with context4init when `init` is 1;
// null when memory runs out. The owner frees it with heap4free after the
// library shutdown.
Context4* context4alloc(int16_t init);

// A pool of `unitSize`-byte units: an existing shared pool of that unit
// size (its counts raised to the given ones, users + 1) unless `priv` is
// set, else a new one. Null while the context's error is pending, and null
// with -920 stored silently in the context when no header can be had.
// A unit size below sizeof(ChainLink4) is raised to it.
Pool4* pool4create(Context4* ctx, int16_t startCount, uint16_t unitSize, int16_t expandCount,
                   int16_t priv);

// A zero-filled unit, or null: while the context's error is pending, or
// when the pool cannot grow (then -920 is stored silently in the context).
void* pool4alloc(Pool4* pool, Context4* ctx);
void* pool4alloc(Pool4* pool);

// pool4alloc on *poolRef, creating the pool first when *poolRef is null.
void* pool4allocAuto(Context4* ctx, Pool4** poolRef, int16_t startCount, uint16_t unitSize,
                     int16_t expandCount, int16_t priv);

// Gives `unit` back to `pool`; it is the next unit handed out. Null for
// either does nothing.
void pool4free(Pool4* pool, void* unit);

// Drops one holder of `pool`; the last holder (the first, for a private
// pool) frees its blocks and returns its header to pool4spare. Null does
// nothing.
void pool4release(Pool4* pool);

// Frees every pool's blocks and every header block and empties the three
// lists. Every pool pointer still held is invalid afterwards.
void pool4releaseAll();

// Internal steps of allocation, visible for the tests.
// A unit from the free list, expanding the pool when it is empty; null on
// failure or for a null pool. Not cleared.
void* pool4take(Pool4* pool);
// A new block of expandCount units (startCount for the first), its units
// appended to freeUnits; null when the count is 0 or less or the block
// would exceed 65,535 bytes or the heap has none. The caller appends the
// block to `blocks`.
ChainLink4* pool4expand(Pool4* pool);
