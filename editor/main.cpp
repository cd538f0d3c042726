// Q4EDIT's entry point: the exit status is what editorMain returns.
#include "editor/editor.h"

int main(int argc, char** argv) {
  return editorMain(argc, argv);
}
