// The Windows side of host4closeCause: only the user closes the window.
#include "server/stopcause.h"

const char* host4closeCause() {
  return "the main window was closed";
}
