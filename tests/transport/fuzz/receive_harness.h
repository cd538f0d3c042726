// The transport's receive path under arbitrary byte streams: one input is a
// script of up to four clients on real loopback sockets writing pieces of
// bytes, closing or resetting, while the transport (with the in-process
// engine) serves them.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Runs one input. Returns 0; a broken rule (a leak, a message that does not
// fit, a client never dropped, a report) aborts, so that the fuzzer keeps
// the input.
//
// Input: byte 0 gives the number of clients (1 + b % 4). Then operations,
// each a byte h (client h % clients, operation h >> 6) and its operands:
//   0, 1  send: a 16-bit little-endian length (cut to what is left and to
//         16 KiB), then that many bytes;
//   2     serve: receive calls until nothing is ready;
//   3     end: the client closes (h & 4: resets instead).
// At the end every client closes and all must be dropped.
int q4receiveFuzzOne(const uint8_t* data, size_t size);
