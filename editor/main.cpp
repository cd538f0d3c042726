// Q4EDIT's entry point: the exit status is what editorMain returns. The
// standard handles are made sure of first, so that the data file never
// receives one of their numbers, and output that cannot be written (a
// closed pipe, the file size limit) fails instead of ending the program.
#include <q4/dosrt.h>
#include <q4/stdhandles.h>

#include "editor/editor.h"

int main(int argc, char** argv) {
  q4::openStandardHandles();
  q4dos::keepRunningOnFailedWrites();
  return editorMain(argc, argv);
}
