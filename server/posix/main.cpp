// Entry of the host program in the POSIX build: the command-line text is
// the arguments joined as a Windows command line (quoted where they hold
// blanks or quotes), so that the engine splits it back into the same words,
// and the instance handle names the program's resource table. SIGINT,
// SIGTERM and SIGHUP close the main window; SIGUSR1 writes the status
// dialog's lines to standard error.
#include <q4/stdhandles.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "server/host.h"
#include "server/options.h"
#include "common/cmdline.h"
#include "server/posix/resources.h"
#include "server/posix/status_signal.h"

int main(int argc, char** argv) {
  q4::openStandardHandles();
  std::string commandLine = joinCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  int answered = hostOptions(commandLine.c_str());
  if (answered >= 0) return answered;
  hostStatusOnSignal();
  HINSTANCE instance = reinterpret_cast<HINSTANCE>(const_cast<q4win32::Module*>(&hostResources));
  int status = host4main(instance, nullptr, commandLine.data(), SW_SHOWDEFAULT);
  // A start left behind still holds the locks a normal exit's clean-up takes.
  if (hostStartLeftBehind.load()) _exit(status);
  return status;
}
