// Whole-file reads and writes that the editor's tests compare bytes with.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace editor_test {

// The file's bytes; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Replaces the file's contents with bytes.
inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

}  // namespace editor_test
