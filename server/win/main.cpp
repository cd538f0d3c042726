// Entry of the host program on Windows: --help, --version and unknown
// options are answered before anything starts.
#include <q4/stdhandles.h>

#include "../host.h"
#include "../options.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show) {
  q4::openStandardHandles();
  int answered = host4options(commandLine);
  if (answered >= 0) return answered;
  return host4main(instance, previous, commandLine, show);
}
