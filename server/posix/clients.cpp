// The POSIX side of the engine's optional operations: looked for among the
// symbols the program has loaded.
#include <dlfcn.h>

#include "server/clients.h"

uint32_t hostClientLines(EngineServer* server, char* out, uint32_t size, bool* known) {
  using Lines = uint32_t (*)(EngineServer*, char*, uint32_t);
  static Lines lines = reinterpret_cast<Lines>(dlsym(RTLD_DEFAULT, "echo4clientLines"));
  if (size > 0) out[0] = '\0';
  if (known) *known = lines != nullptr;
  return lines ? lines(server, out, size) : 0;
}

uint16_t hostPort(EngineServer* server) {
  using Port = uint16_t (*)(EngineServer*);
  static Port port = reinterpret_cast<Port>(dlsym(RTLD_DEFAULT, "echo4port"));
  return port ? port(server) : 0;
}
