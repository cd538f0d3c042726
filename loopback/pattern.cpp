// The bytes that the loopback clients send and expect back.
#include "loopback/loopback.h"

namespace loopback {

void fillPattern(char* bytes, size_t count, uint32_t state) {
  for (size_t i = 0; i < count; i++) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    bytes[i] = static_cast<char>(state);
  }
}

}  // namespace loopback
