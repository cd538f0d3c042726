// Entry of the host program on Windows.
#include <q4/stdhandles.h>

#include "../host.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show) {
  q4::openStandardHandles();
  return host4main(instance, previous, commandLine, show);
}
