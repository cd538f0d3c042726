// Little-endian numbers in byte buffers, whatever the host's own order: the
// one coding of the data file's header numbers, the editor's journal and
// the native wire header's fields. Bytes are read as unsigned, from
// `unsigned char`, `uint8_t` or `char` buffers alike.
#pragma once

#include <stdint.h>

namespace q4le {

template <typename Byte>
inline uint16_t get16(const Byte* p) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

template <typename Byte>
inline uint32_t get32(const Byte* p) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

template <typename Byte>
inline void put16(Byte* p, uint16_t v) {
  p[0] = static_cast<Byte>(v & 0xff);
  p[1] = static_cast<Byte>(v >> 8);
}

template <typename Byte>
inline void put32(Byte* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<Byte>((v >> (8 * i)) & 0xff);
}

}  // namespace q4le
