// The Windows side of hostCloseCause: only the user closes the window.
#include "server/stopcause.h"

const char* hostCloseCause() {
  return "the main window was closed";
}
