// The start failure's message box text.
#include "server/boxtext.h"

#include <ctype.h>

#include <set>

namespace {

// Whether line begins with "YYYY-MM-DD HH:MM:SS.mmm " (the log's stamp).
bool stamped(const std::string& line) {
  // A '0' here stands for any digit and every other character for itself; without its terminator
  // the shape is 24 characters long, the count hostBoxText erases.
  static const char shape[] = "0000-00-00 00:00:00.000 ";
  if (line.size() < sizeof shape - 1) return false;
  for (size_t i = 0; i + 1 < sizeof shape; i++) {
    bool digit = isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

}  // namespace

std::string hostBoxText(const std::string& log) {
  std::string text;
  std::set<std::string> seen;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    // For a last line without a newline, end is log.size(), so this lands past it and ends the
    // loop.
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (stamped(line)) {
      line.erase(0, 24);
    } else if (line.size() >= 3 && line[0] == '<' && isdigit(static_cast<unsigned char>(line[1])) &&
               line[2] == '>') {
      line.erase(0, 3);
    }
    // Compared after the prefix is gone, so one message logged at two different times appears
    // once, at its first place.
    if (line.find_first_not_of(' ') == std::string::npos || !seen.insert(line).second) continue;
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}
