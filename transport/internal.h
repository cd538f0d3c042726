// What the transport's source files share.
#pragma once

#include <stdint.h>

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

// Waits up to seconds for s to be readable (read), writable (write) or in
// error (except); the result of select.
int waitSocket(SOCKET s, bool read, bool write, bool except, long seconds, long micros = 0);

}  // namespace q4net
