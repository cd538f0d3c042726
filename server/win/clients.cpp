// The Windows side of host4clientLines: the engine's operation by name in
// Q4DLL.DLL, which the program has loaded.
#include <windows.h>

#include "server/clients.h"

uint32_t host4clientLines(EngineServer* server, char* out, uint32_t size, bool* known) {
  using Lines = uint32_t (*)(EngineServer*, char*, uint32_t);
  HMODULE engine = GetModuleHandleA("Q4DLL.DLL");
  static Lines lines = engine ? reinterpret_cast<Lines>(reinterpret_cast<void*>(
                                    GetProcAddress(engine, "echo4clientLines")))
                              : nullptr;
  if (size > 0) out[0] = '\0';
  if (known) *known = lines != nullptr;
  return lines ? lines(server, out, size) : 0;
}
