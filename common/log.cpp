// The log writer: a bounded buffer of whole lines, a thread that writes it
// to standard error, and the rate limit of the lines clients cause.
#include "common/log.h"

#include "common/line_limit.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace q4log {

namespace {

// Bytes of lines waiting to be written. At about 100 bytes a line that is
// several hundred lines: a burst of start-up reports always fits, a storm
// does not grow it.
constexpr size_t kBufferMax = size_t{64} * 1024;
// Longest line kept; longer ones are cut.
constexpr size_t kLineMax = 1000;
// Most bytes in one write: a pipe writes this much at once, so that lines
// of two writers on one pipe never mix.
constexpr size_t kWriteMax = 4096;
// Kinds of limited lines told apart; more share one allowance.
constexpr size_t kKeysMax = 256;
constexpr auto kSecond = std::chrono::seconds(1);

struct Limit {
  LineAllowance allowance;  // line_limit.h
  Level level = info;
  std::string prefix;  // of the summary line
  std::string label;   // what the left-out lines were
};

// Everything of the writer. Made once and never destroyed: the writer's
// thread may still be blocked in a write while the program exits.
struct Writer {
  std::mutex lock;
  std::condition_variable wake;     // lines queued, or left-out counts to report
  std::condition_variable drained;  // the buffer has been written
  std::string buffer;               // whole lines, each ending in '\n'
  bool writing = false;             // the thread is in a write
  bool started = false;             // the thread has been started (or failed to)
  bool running = false;             // the thread runs
  int journal = -1;                 // standard error is the journal: 1, not: 0, not known: -1
  uint64_t dropped = 0;             // lines left out for want of room, not yet reported
  std::string program = "q4";
  std::unordered_map<std::string, Limit> limits;
  size_t summariesDue = 0;  // limits with lines left out
  bool gaveUp = false;      // a flush found standard error taking nothing: later ones do not wait
};

Writer& writer() {
  static Writer* w = new Writer;
  return *w;
}

// The line as written: stamped, or with its priority for the journal.
std::string decorate(Writer& w, Level level, const std::string& text) {
  if (w.journal < 0) w.journal = platform::toJournal() ? 1 : 0;
  std::string line;
  line.reserve(text.size() + 32);
  if (w.journal == 1) {
    line += '<';
    line += static_cast<char>('0' + level);
    line += '>';
  } else {
    char when[32];
    platform::stamp(when, sizeof when);
    line += when;
    line += ' ';
  }
  size_t body = line.size();  // where the text starts
  if (text.size() > kLineMax) {
    line.append(text, 0, kLineMax);
    line += "...";
  } else {
    line += text;
  }
  // A line is one line: a newline in the text kept would look like two
  // events.
  for (size_t i = body; i < line.size(); i++) {
    if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
  }
  line += '\n';
  return line;
}

void loop(Writer& w);

// Under w.lock: starts the writer's thread the first time.
void start(Writer& w) {
  if (w.started) return;
  w.started = true;
  try {
    std::thread(loop, std::ref(w)).detach();
    w.running = true;
  } catch (...) {
    // No thread, no writing: waiting for standard error here is what the
    // writer exists to avoid.
    w.running = false;
  }
}

// Under w.lock: adds whole lines, or counts them when there is no room.
void queueRaw(Writer& w, const std::string& lines) {
  start(w);
  if (!w.running || w.buffer.size() + lines.size() > kBufferMax) {
    w.dropped += static_cast<uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
    return;
  }
  w.buffer += lines;
  w.wake.notify_one();
}

// Under w.lock: adds a decorated line, or counts it when there is no room.
void queue(Writer& w, Level level, const std::string& text) {
  queueRaw(w, decorate(w, level, text));
}

std::string summary(const Limit& l) {
  return l.prefix + ": " + number(static_cast<long long>(l.allowance.leftOut)) +
         " more lines like \"" + l.label + "\" left out";
}

// Under w.lock: reports the left-out counts that are due (all with `all`):
// a second after the last line shown, unless so few that the next line shown
// carries them.
void reportLeftOut(Writer& w, Clock::time_point now, bool all) {
  if (w.summariesDue == 0) return;
  for (auto& [key, l] : w.limits) {
    if (l.allowance.leftOut == 0) continue;
    if (!all && !countDue(l.allowance, now)) continue;
    queue(w, l.level, summary(l));
    countTold(l.allowance, now);
    w.summariesDue--;
  }
}

// The writer's thread: writes what is queued, a pipe's worth at a time.
void loop(Writer& w) {
  platform::writerStarts();
  std::unique_lock<std::mutex> g(w.lock);
  for (;;) {
    if (w.buffer.empty()) {
      w.drained.notify_all();
      if (w.summariesDue > 0) {
        w.wake.wait_for(g, kSecond);
      } else {
        w.wake.wait(g);
      }
    }
    reportLeftOut(w, Clock::now(), false);
    if (w.buffer.empty()) continue;
    size_t n = w.buffer.size();
    if (n > kWriteMax) {
      size_t end = w.buffer.rfind('\n', kWriteMax - 1);
      n = end == std::string::npos ? kWriteMax : end + 1;
    }
    std::string chunk = w.buffer.substr(0, n);
    w.buffer.erase(0, n);
    w.writing = true;
    g.unlock();
    bool ok = platform::writeAll(chunk.data(), chunk.size());
    g.lock();
    w.writing = false;
    if (ok && w.dropped > 0) {
      // Standard error takes lines again: say how many it missed.
      uint64_t dropped = w.dropped;
      w.dropped = 0;
      queue(w, error,
            w.program + ": " + number(static_cast<long long>(dropped)) +
                " log lines left out: standard error did not take them in time");
    }
  }
}

// Queues the counts of lines left out and waits, holding the writer's lock
// in g, up to ms for everything queued to be written; true when it was.
bool drainFor(Writer& w, std::unique_lock<std::mutex>& g, int ms) {
  reportLeftOut(w, Clock::now(), true);
  return w.drained.wait_for(g, std::chrono::milliseconds(ms),
                            [&] { return w.buffer.empty() && !w.writing; });
}

// At the end of the program the queued lines get a short while: lines of the
// last moments (a stop, the clients dropped) are written, and a standard
// error that takes nothing costs this wait, not the end.
// A flush that already found standard error stuck is not waited for again.
// The lock is only tried, for as long as the flush may take: where the
// system ends the other threads before the program's own clean-up
// (Windows), the writer's thread may have died holding it; a writer alive
// holds it only for a moment at a time, and one try alone, made while it
// did, lost the program's last lines.
struct FlushAtExit {
  ~FlushAtExit() {
    Writer& w = writer();
    std::unique_lock<std::mutex> g(w.lock, std::defer_lock);
    auto end = Clock::now() + std::chrono::milliseconds(kEndFlushMs);
    while (!g.try_lock()) {
      if (Clock::now() >= end) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!w.started || w.gaveUp) return;
    drainFor(w, g, kEndFlushMs);
  }
} flushAtExit;

}  // namespace

std::string number(long long value) {
  char text[24];
  snprintf(text, sizeof text, "%lld", value);
  return text;
}

void setProgram(const char* name) {
  Writer& w = writer();
  std::lock_guard<std::mutex> g(w.lock);
  w.program = name;
}

void startWriter() {
  Writer& w = writer();
  std::lock_guard<std::mutex> g(w.lock);
  start(w);
}

void write(Level level, const std::string& text) {
  Writer& w = writer();
  std::lock_guard<std::mutex> g(w.lock);
  queue(w, level, text);
}

void writeLines(const std::string& lines) {
  if (lines.empty()) return;
  Writer& w = writer();
  std::lock_guard<std::mutex> g(w.lock);
  queueRaw(w, lines.back() == '\n' ? lines : lines + '\n');
}

void limited(Level level, const std::string& key, int burst, const char* summaryPrefix,
             const std::string& label, const std::string& text) {
  Writer& w = writer();
  std::lock_guard<std::mutex> g(w.lock);
  Clock::time_point now = Clock::now();
  auto it = w.limits.find(key);
  if (it == w.limits.end()) {
    const std::string& k = w.limits.size() < kKeysMax ? key : std::string();
    it = w.limits.find(k);
    if (it == w.limits.end()) {
      it = w.limits.emplace(k, Limit()).first;
      it->second.allowance = freshAllowance(burst, now);
    }
  }
  Limit& l = it->second;
  uint64_t before = 0;
  switch (admitLine(l.allowance, burst, now, &before)) {
    case Admitted::firstLeftOut:
      w.summariesDue++;
      l.level = level;
      l.prefix = summaryPrefix;
      l.label = label;
      w.wake.notify_one();  // the writer now wakes to report it in time
      return;
    case Admitted::leftOut:
      return;
    case Admitted::shown:
      queue(w, level, text);
      return;
    case Admitted::shownAfterCount:
      w.summariesDue--;
      l.allowance.leftOut = before;
      queue(w, l.level, summary(l));
      l.allowance.leftOut = 0;
      queue(w, level, text);
      return;
    case Admitted::shownFolded:
      w.summariesDue--;
      queue(w, level,
            text + "; " + number(static_cast<long long>(before)) + " more like it left out before");
      return;
  }
}

bool flush(int ms) {
  Writer& w = writer();
  std::unique_lock<std::mutex> g(w.lock);
  if (!w.started) return true;
  if (w.gaveUp) ms = 0;
  bool drained = drainFor(w, g, ms);
  if (!drained) w.gaveUp = true;
  return drained;
}

}  // namespace q4log
