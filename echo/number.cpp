// The engine's number text is the data file library's: this file sees only
// the library's declaration, since the engine's exported c4ltoa45 has the
// same name with C linkage.
#include "dbf/convert.h"
#include "echo/number.h"

void echoNumberText(int32_t value, char* buffer, int16_t width) {
  c4ltoa45(value, buffer, width);
}
