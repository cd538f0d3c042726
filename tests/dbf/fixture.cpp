// The test data file writer and the private test folder.
#include "tests/dbf/fixture.h"

#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fixture {

namespace {

// Tells which types keep decimals in descriptor byte 17; for the others that byte is the high half
// of the width. Clearing bit 0x20 folds case: 'n' (0x6E) becomes 'N' (0x4E).
bool byteWidth(char type) {
  switch (type & ~0x20) {  // either case
    case 'N':
    case 'F':
    case 'L':
    case 'D':
    case 'M':
    case 'G':
    case 'B':
      return true;
    default:
      return false;
  }
}

// Stores the low 16 bits of `v`, low byte first; higher bits are dropped. `s` must already reach
// past `at + 1`, since nothing here grows it.
void put16(std::string& s, size_t at, uint32_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

}  // namespace

// Widths come from `fields` at the time of the call, so the fields must be set first. Missing
// values become blanks, surplus ones are ignored, and the returned reference allows chained calls.
Dbf& Dbf::add(const std::vector<std::string>& values, char mark) {
  std::string rec(1, mark);
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string v = i < values.size() ? values[i] : std::string();
    v.resize(fields[i].width, ' ');
    rec += v;
  }
  records.push_back(rec);
  return *this;
}

int32_t Dbf::width() const {
  int32_t w = 1;
  for (const Field& f : fields) w += f.width;
  return w;
}

// Header numbers follow the real contents unless overridden, so a test can make a header that
// disagrees with its records. With two fields the default header length is 32 + 64 + 1 = 97.
std::string Dbf::bytes() const {
  uint32_t hlen = headerLen >= 0 ? static_cast<uint32_t>(headerLen)
                                 : static_cast<uint32_t>(32 + 32 * fields.size() + 1);
  std::string h(32, '\0');
  h[0] = static_cast<char>(version);
  h[1] = static_cast<char>(date[0]);
  h[2] = static_cast<char>(date[1]);
  h[3] = static_cast<char>(date[2]);
  uint32_t count =
      recordCount >= 0 ? static_cast<uint32_t>(recordCount) : static_cast<uint32_t>(records.size());
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>((count >> (8 * i)) & 0xFF);
  put16(h, 8, hlen);
  put16(h, 10, static_cast<uint32_t>(recordWidth >= 0 ? recordWidth : width()));
  h[28] = static_cast<char>(flags);

  for (const Field& f : fields) {
    std::string d(32, '\0');
    // A name of 11 bytes fills its slot with no terminator; longer ones are cut.
    memcpy(d.data(), f.name.data(), f.name.size() < 11 ? f.name.size() : 11);
    d[11] = f.type;
    d[16] = static_cast<char>(f.width & 0xFF);
    // A type C field 300 wide (0x12C) stores 0x2C in byte 16 and 1 here.
    d[17] = static_cast<char>(byteWidth(f.type) ? f.decimals : (f.width >> 8));
    h += d;
  }
  if (terminator) h += '\r';
  // The header is cut or zero-padded to the stated header length.
  h.resize(hlen, '\0');

  std::string out = h;
  for (const std::string& r : records) out += r;
  out += tail;
  // Can only shorten: a `fileSize` beyond the built bytes has no effect.
  if (fileSize >= 0 && static_cast<size_t>(fileSize) < out.size()) out.resize(fileSize);
  return out;
}

TempDir::TempDir() {
  // Lower-case letters and digits only, so that case-blind resolution has
  // something to do; create_directory reports a name that is taken.
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::filesystem::path base = std::filesystem::temp_directory_path();
  // A name already taken makes create_directory return false, and the next pass draws another. Any
  // other failure is retried as well, until the hundred attempts run out and the constructor
  // throws.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "q4dbf_";
    for (int i = 0; i < 10; ++i) name += letters[rd() % 36];
    std::error_code ec;
    if (std::filesystem::create_directory(base / name, ec) && !ec) {
      path_ = (base / name).generic_string();
      return;
    }
  }
  throw std::runtime_error("cannot make a test folder");
}

// The error_code overloads keep the destructor from throwing. Owner rights are restored first,
// because a folder whose rights a test removed could not be emptied.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const {
  return path_ + "/" + name;
}

// Replaces any existing contents. Binary mode keeps line ends and the byte 0x1A as given.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Works on byte ranges rather than the locale, so bytes above 127 pass through unchanged.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace fixture
