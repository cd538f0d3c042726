// Runs code with handle 1 going to a temporary file and handle 0 reading
// given bytes from another, so whole reports can be compared and key reads
// counted. POSIX only.
#pragma once

#include <functional>
#include <string>

struct Captured {
  std::string out;  // every byte written to handle 1
  long keysRead;    // bytes taken from handle 0
};

// Runs `body` with handle 1 captured and handle 0 holding `input`.
Captured capture(const std::function<void()>& body, const std::string& input = "k");
