// The engine's number text, kept apart from engine.h: the data file
// library's c4ltoa45 and the engine's exported one share a name.
#pragma once

#include <stdint.h>

// The data file library's c4ltoa45: value right-aligned in width (1 or
// more) characters, blank-padded, '-' before the first digit, asterisks
// when it does not fit; no terminator.
void echoNumberText(int32_t value, char* buffer, int16_t width);
