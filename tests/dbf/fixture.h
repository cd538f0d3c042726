// Test data files: DBF bytes built from a field list and records, so that
// each test states the file it needs in a few lines; and a private folder
// that cleans up after itself. The library never creates a data file; only
// the tests do, through this writer.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace fixture {

// One field descriptor. For the types C and any letter other than N, F, L,
// D, M, G and B, a width above 255 goes into bytes 16 and 17; for those
// letters byte 17 holds `decimals`.
struct Field {
  std::string name;  // up to 11 bytes are stored, zero-padded
  char type;         // type letter as stored
  uint16_t width;
  uint8_t decimals = 0;
};

struct Dbf {
  uint8_t version = 0x03;
  uint8_t date[3] = {96, 10, 24};
  uint8_t flags = 0;
  std::vector<Field> fields;
  std::vector<std::string> records;  // whole records, deletion mark included
  int32_t recordCount = -1;          // header bytes 4-7; -1: the number of records
  int32_t headerLen = -1;            // -1: 32 + 32 per field + 1 for the terminator
  int32_t recordWidth = -1;          // header bytes 10-11; -1: 1 + the sum of widths
  bool terminator = true;            // the byte 13 after the descriptors
  std::string tail = "\x1a";         // bytes after the last record
  int32_t fileSize = -1;             // -1: whole; else the file is cut to this size

  // Adds a record of the given field values, each cut or blank-padded to
  // its field's width, after the deletion mark `mark`.
  Dbf& add(const std::vector<std::string>& values, char mark = ' ');

  // 1 + the sum of the field widths.
  int32_t width() const;

  // The file's bytes.
  std::string bytes() const;
};

// A fresh folder in the temporary folder whose own name has no dot and no
// upper-case letter, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// `s` with the ASCII letters a-z upper-cased, as the library completes names.
std::string upper(std::string s);

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

}  // namespace fixture
