// The POSIX side of host4clientLines: the engine's operation among the
// symbols the program has loaded.
#include <dlfcn.h>

#include "server/clients.h"

uint32_t host4clientLines(EngineServer* server, char* out, uint32_t size, bool* known) {
  using Lines = uint32_t (*)(EngineServer*, char*, uint32_t);
  static Lines lines = reinterpret_cast<Lines>(dlsym(RTLD_DEFAULT, "echo4clientLines"));
  if (size > 0) out[0] = '\0';
  if (known) *known = lines != nullptr;
  return lines ? lines(server, out, size) : 0;
}
