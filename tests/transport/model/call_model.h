// A model test of the orders in which an engine calls the transport.
//
// One input is decoded into a sequence of steps: the engine's calls
// (receive, the echo of a message it received, disconnect, free, a message
// buffer its allocator refuses, a slow step of its own) and client actions
// on real sockets on 127.0.0.1 (connect as a native or a Java client; whole
// and partial messages; read fast, slowly or never; half-close, reset,
// close). A small model follows what each side did and checks, after every
// transport call and at the end:
//   - every whole message a client sent reaches the engine once, in order,
//     credited (lastServed) to the connection of the client that sent it;
//     a Java client's bytes reach the engine's handler once, in order, with
//     its own socket and id;
//   - what a client receives is byte for byte what the engine sent it, in
//     order, then at most a disconnect notice as the wire format says it
//     (code, id, flags, length; the Java notice's two bytes), and nothing
//     after it; a client that reads and has all its replies gets it;
//   - the transport's list holds the connections accepted and not yet
//     disconnected or freed, in order of acceptance; the transport drops a
//     connection only when its client ended its stream; nothing is
//     reported but a refused buffer and a send to a client that has gone;
//   - at the end no engine memory or message buffer is left, and the engine
//     saw no misuse.
// The same code serves the libFuzzer target (model_fuzz.cpp) and the
// fixed-seed run of the suite (model_test.cpp), which expands seeds into
// inputs with inputOf.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace q4model {

// What one run found.
struct Outcome {
  std::vector<std::string> findings;  // broken rules, in the order found; empty when all held
  std::string trace;                  // the steps decoded and what came of them, one a line
};

// Runs the steps decoded from the input. Each run has a transport, clients
// and an engine of its own (the in-process fake), all released at its end.
// Bounded: at most a few hundred steps, slow steps of tens of milliseconds
// (a quarter of a second in all), and an end of a few seconds at most.
Outcome runOne(const uint8_t* data, size_t size);

// The input that seed expands into: size bytes of a seeded generator.
std::vector<uint8_t> inputOf(uint32_t seed, size_t size);

}  // namespace q4model
