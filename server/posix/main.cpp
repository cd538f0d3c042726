// Entry of the host program in the POSIX build: the command-line text is
// the arguments joined by blanks, and the instance handle names the
// program's resource table. SIGINT, SIGTERM and SIGHUP close the main
// window; SIGUSR1 writes the status dialog's lines to standard error.
#include <q4/stdhandles.h>

#include <string>

#include "../host.h"
#include "resources.h"
#include "status_signal.h"

int main(int argc, char** argv) {
  q4::openStandardHandles();
  host4statusOnSignal();
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += argv[i];
  }
  HINSTANCE instance = reinterpret_cast<HINSTANCE>(const_cast<q4win32::Module*>(&host4resources));
  return host4main(instance, nullptr, commandLine.data(), SW_SHOWDEFAULT);
}
