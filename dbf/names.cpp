// DOS file names, the bounded text copy and name characters.
#include "dbf/names.h"

#include <string.h>

#include "dbf/convert.h"

// Edits, joins and splits DOS paths in buffers the caller owns, keeping no state between calls.
// Splitting scans backwards, so the first separator met bounds the last component; path4dir and
// path4ext both start from path4part and trim its result further. path4build joins its pieces
// through text4copy, which bounds and terminates them. path4keepCase undoes upper-casing, so it
// runs after path4defaultExt, with the original spelling still at hand.
static bool isSeparator(char c) {
  return c == '\\' || c == ':';
}

int16_t text4copy(char* dest, const char* src, uint16_t size) {
  if (size == 0) return 0;
  uint16_t n = 0;
  while (n < size - 1) {
    dest[n] = src[n];
    if (src[n] == '\0') return static_cast<int16_t>(n);
    ++n;
  }
  dest[n] = '\0';
  return static_cast<int16_t>(n);
}

int text4isNameChar(int c) {
  unsigned char b = static_cast<unsigned char>(c);
  return ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_')
             ? 1
             : 0;
}

void path4defaultExt(char* name, uint16_t size, const char* ext, int16_t replace) {
  if (size == 0) return;
  size_t len = strnlen(name, size);
  if (len == size) name[--len] = '\0';  // no terminator inside the buffer
  while (len > 0 && name[len - 1] == ' ') name[--len] = '\0';

  // The extension's dot, unless a backslash comes first going backwards.
  size_t dot = len;
  for (size_t i = len; i-- > 0;) {
    if (name[i] == '.') {
      dot = i;
      break;
    }
    // The file API takes a slash for a backslash, so it ends a directory too.
    if (name[i] == '\\' || name[i] == '/') break;
  }

  // dot equals len only when no dot was found, so "NAME." counts as having an extension and stays
  // as it is unless replace is set.
  if (dot == len || replace) {
    if (*ext == '.') ++ext;
    char tail[5] = {'.'};
    size_t t = 1;
    while (t < 4 && ext[t - 1] != '\0') {
      tail[t] = ext[t - 1];
      ++t;
    }
    size_t room = size - 1 - dot;  // dot <= len <= size - 1
    // A full buffer cuts the extension: size 7 with "data.o" and a replacing "dbf" leaves room for
    // 2, giving "DATA.D".
    if (t > room) t = room;
    memcpy(name + dot, tail, t);
    name[dot + t] = '\0';
  }
  c4toUpper(name);
}

void keepSpelledCase(char* name, const char* spelled) {
  for (size_t i = 0; name[i] != '\0' && spelled[i] != '\0'; ++i) {
    if (name[i] == upperChar(spelled[i])) name[i] = spelled[i];
  }
}

void path4build(char* out, uint16_t size, const char* drive, const char* dir, const char* name) {
  if (size == 0) return;
  size_t n = 0;
  out[0] = '\0';
  bool nameHasDrive = name[0] != '\0' && name[1] == ':';
  if (!nameHasDrive && drive != nullptr && strlen(drive) == 2 && size > 2) {
    out[0] = drive[0];
    out[1] = drive[1];
    out[2] = '\0';
    n = 2;
  }
  if (name[0] != '\\' && dir != nullptr && dir[0] != '\0') {
    if (n + 2 >= size) {
      out[n] = '\0';
      return;
    }
    out[n++] = '\\';
    if (*dir == '\\') ++dir;
    text4copy(out + n, dir, static_cast<uint16_t>(size - n));
    n += strlen(dir);  // past the end when the copy was cut
  }
  if (n >= size) return;
  if (n > 0) {
    // A bare drive gets a root separator too: "C:" with no directory and "X.DBF" gives "C:\X.DBF".
    if (out[n - 1] != '\\') {
      if (n + 1 >= size) return;  // room for the terminator only
      out[n++] = '\\';
      out[n] = '\0';
    }
    if (*name == '\\') ++name;
  }
  text4copy(out + n, name, static_cast<uint16_t>(size - n));
}

void path4part(char* out, uint16_t size, const char* path, int16_t keepDir, int16_t keepExt) {
  if (size == 0) return;
  size_t len = strlen(path);
  size_t start = 0;
  size_t extDot = len;
  bool sawMark = false;
  for (size_t i = len; i-- > 0;) {
    if (isSeparator(path[i])) {
      start = i + 1;
      break;
    }
    // The first dot met going backwards is the component's last, so "A.B.C" without its extension
    // is "A.B".
    if (path[i] == '.' && !sawMark) {
      extDot = i;
      sawMark = true;
    }
  }
  size_t from = keepDir ? 0 : start;
  size_t to = keepExt ? len : extDot;
  size_t n = to > from ? to - from : 0;
  if (n > static_cast<size_t>(size - 1)) n = size - 1;
  memcpy(out, path + from, n);
  out[n] = '\0';
  c4toUpper(out);
}

int16_t path4dir(char* out, uint16_t size, const char* path) {
  if (size == 0) return 0;
  path4part(out, size, path, 1, 0);
  // "c:\data\x.dbf" arrives here as "C:\DATA\X"; cutting after the last separator leaves
  // "C:\DATA\" and returns 8.
  for (size_t i = strlen(out); i-- > 0;) {
    if (isSeparator(out[i])) {
      out[i + 1] = '\0';
      return static_cast<int16_t>(i + 1);
    }
  }
  out[0] = '\0';
  return 0;
}

int16_t path4ext(char* out, uint16_t size, const char* path) {
  // Holds 12 characters, an 8.3 name with its dot; a longer last component is cut before the dot
  // is looked for.
  char last[13];
  path4part(last, sizeof last, path, 0, 1);
  const char* dot = strchr(last, '.');
  if (dot == nullptr) return 0;
  int16_t n = 0;
  for (const char* p = dot + 1; *p != '\0' && n < size; ++p) out[n++] = *p;
  return n;
}
