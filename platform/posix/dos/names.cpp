// DOS names on POSIX: backslashes for slashes, and each component matched
// without regard to case when it does not exist as written.
#include <algorithm>
#include <string>

#include "platform/posix/dos/calls.h"
#include "platform/posix/dos/internal.h"

namespace q4dos {
namespace {

char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameIgnoringCase(const char* a, const std::string& b) {
  size_t i = 0;
  for (; a[i] && i < b.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return a[i] == '\0' && i == b.size();
}
}  // namespace

bool exists(const std::string& path) {
  struct stat st;
  return q4dos::dosCalls.stat(path.c_str(), &st) == 0;
}

namespace {

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

// The POSIX path of a DOS name: backslashes become slashes, and every
// component that does not exist as written is matched without regard to
// case. A component that matches nothing, or several entries that differ
// only in case (which of them was meant cannot be told), is kept as
// written with the components after it, so the caller's call fails as for
// a missing file; `ambiguous`, when given, tells the second case.
std::string resolve(const char* name, bool* ambiguous) {
  std::string path(name);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty() || exists(path)) return path;

  std::string out;
  size_t i = 0;
  if (path[0] == '/') {
    out = "/";
    i = 1;
  }
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty()) continue;
    std::string exact = join(out, part);
    if (part == "." || part == ".." || exists(exact)) {
      out = exact;
      continue;
    }
    std::string found;
    int matches = 0;
    if (DIR* d = q4dos::dosCalls.opendir(out.empty() ? "." : out.c_str())) {
      while (struct dirent* e = q4dos::dosCalls.readdir(d)) {
        if (sameIgnoringCase(e->d_name, part)) {
          found = e->d_name;
          ++matches;
        }
      }
      q4dos::dosCalls.closedir(d);
    }
    if (matches > 1 && ambiguous) *ambiguous = true;
    if (matches != 1) {
      out = exact;
      if (i < path.size()) out = join(out, path.substr(i));
      return out;
    }
    out = join(out, found);
  }
  return out;
}

// The path at which a new entry named by `name` goes: its folder resolved,
// its last component as written unless an entry of that name exists.
std::string resolveNew(const char* name) {
  std::string path(name);
  std::replace(path.begin(), path.end(), '\\', '/');
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return resolve(name);
  std::string dir = path.substr(0, slash);
  std::string last = path.substr(slash + 1);
  std::string whole = resolve(path.c_str());
  if (exists(whole)) return whole;
  return join(dir.empty() ? std::string("/") : resolve(dir.c_str()), last);
}

}  // namespace q4dos
