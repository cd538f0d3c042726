// What the transport's source files share.
#pragma once

#include <stdint.h>

#include <chrono>

#include "transport.h"

namespace q4net {

// The detail number for a Windows Sockets error: the codes of Windows Sockets
// 1.1, in ascending order, become 80273 to 80322. Other numbers go through
// the same arithmetic and are then not unique.
int32_t foldError(int error);

// foldError of the last failed Windows Sockets call.
int32_t net4errorNumber();

// Reports the last Windows Sockets failure on context; returns the status.
int32_t reportSocket(EngineContext* context);

// Reports a failed message buffer or connection allocation.
int32_t reportMemory(EngineContext* context);

// Little-endian fields of a native header.
inline uint16_t get16(const char* p) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline void put16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v & 0xff);
  p[1] = static_cast<char>(v >> 8);
}
inline void put32(char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Limits of the per-connection state machine.
enum : uint32_t {
  // Connections served at once: with the listening socket they fill one
  // socket set of 64.
  NET4CONNECTIONS_MAX = FD_SETSIZE - 1,
  // Queued output of one connection; more than the largest message that the
  // two 16-bit lengths can describe, so that one reply always fits.
  NET4OUTPUT_MAX = 256 * 1024,
};
// A connection that makes no progress for this long in the middle of a
// message, or whose queued output makes none, is dropped.
constexpr int64_t kStallMs = 5000;
// Reports of refused clients and of descriptor exhaustion: at most one in
// this time.
constexpr int64_t kReportGapMs = 1000;

// Milliseconds of a monotonic clock.
inline int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Sends what connection c has queued, without waiting. Returns false when
// the socket failed; the connection is then dropped (no report).
bool flushOutput(Connection4net* c, int64_t now);

// Drops connection c for good after its output failed or stalled: the queue
// is released and nothing more is sent to it.
void breakOutput(Connection4net* c);

// True when c is a member of its owner's list.
bool listed(Connection4net* c);

// Releases c's queue, if any.
void releaseOutput(Connection4net* c);

// Linger on with time 0, so that closing s resets the connection at once and
// drops unsent data: no time-wait state is left behind. The result of
// setsockopt (SOCKET_ERROR on failure, nothing reported).
int setResetOnClose(SOCKET s);

// Takes a spare descriptor into net->spare when it has none; no report.
void holdSpare(Socket4net* net);

// Waits up to seconds for s to be readable (read), writable (write) or in
// error (except); the result of select.
int waitSocket(SOCKET s, bool read, bool write, bool except, long seconds, long micros = 0);

}  // namespace q4net
