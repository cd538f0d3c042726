// One fuzz input run through the data file library: the bytes become a
// data file, which is opened, walked record by record (bounded), read
// field by field with every reader, changed on its first record, and
// closed. Shared by the libFuzzer target and the regression replay test.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Runs one input; returns 0.
int q4dbfFuzzOne(const uint8_t* data, size_t size);
