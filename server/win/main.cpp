// Entry of the host program on Windows.
#include "../host.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show) {
  return host4main(instance, previous, commandLine, show);
}
