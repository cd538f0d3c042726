// The Windows side of the engine's optional operations: looked for by name
// in Q4DLL.DLL, which the program has loaded.
#include <windows.h>

#include "server/clients.h"

namespace {

// The engine's operation called name, or null.
void* engineOperation(const char* name) {
  HMODULE engine = GetModuleHandleA("Q4DLL.DLL");
  return engine ? reinterpret_cast<void*>(GetProcAddress(engine, name)) : nullptr;
}

}  // namespace

uint32_t hostClientLines(EngineServer* server, char* out, uint32_t size, bool* known) {
  using Lines = uint32_t (*)(EngineServer*, char*, uint32_t);
  static Lines lines = reinterpret_cast<Lines>(engineOperation("echo4clientLines"));
  if (size > 0) out[0] = '\0';
  if (known) *known = lines != nullptr;
  return lines ? lines(server, out, size) : 0;
}

uint16_t hostPort(EngineServer* server) {
  using Port = uint16_t (*)(EngineServer*);
  static Port port = reinterpret_cast<Port>(engineOperation("echo4port"));
  return port ? port(server) : 0;
}
