// The rate limit of the log's limited lines (q4log::limited), kept apart
// from the writer so that its rules are plain functions of the time given:
// `burst` lines of one kind at once, then one a second as the allowance
// fills again; the lines left out are counted, and the count is told with
// the next line shown or, when it is larger than kFoldMax, on a line of its
// own a second after the last line shown.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <chrono>

namespace q4log {

using Clock = std::chrono::steady_clock;

// A count of left-out lines up to this many rides on the next line shown.
inline constexpr uint64_t kFoldMax = 4;

// One kind's allowance.
struct LineAllowance {
  double tokens = 0;          // lines that may be shown now
  Clock::time_point refill;   // when tokens was last topped up
  Clock::time_point shownAt;  // last line or count of this kind
  uint64_t leftOut = 0;       // lines left out since then
};

// A fresh allowance at `now`: a whole burst.
inline LineAllowance freshAllowance(int burst, Clock::time_point now) {
  LineAllowance a;
  a.tokens = burst;
  a.refill = now;
  return a;
}

// What becomes of one line.
enum class Admitted {
  firstLeftOut,     // left out, the first since the last line shown: a count is now held
  leftOut,          // left out, counted
  shown,            // shown as it is
  shownFolded,      // shown with "; N more like it left out before" (N <= kFoldMax)
  shownAfterCount,  // shown after a line of its own that tells the N left out
};

// Decides a line of this kind at `now` and updates the allowance. For the
// two last answers `*before` is the count the line ends.
inline Admitted admitLine(LineAllowance& a, int burst, Clock::time_point now, uint64_t* before) {
  double gained = std::chrono::duration<double>(now - a.refill).count();
  a.refill = now;
  a.tokens = std::min<double>(burst, a.tokens + gained);
  if (a.tokens < 1) return a.leftOut++ == 0 ? Admitted::firstLeftOut : Admitted::leftOut;
  a.tokens -= 1;
  a.shownAt = now;
  if (a.leftOut == 0) return Admitted::shown;
  *before = a.leftOut;
  a.leftOut = 0;
  return *before > kFoldMax ? Admitted::shownAfterCount : Admitted::shownFolded;
}

// Whether the count held is told on a line of its own at `now` (every count
// held is told at the end, whatever its size).
inline bool countDue(const LineAllowance& a, Clock::time_point now) {
  return a.leftOut > kFoldMax && now - a.shownAt >= std::chrono::seconds(1);
}

// The count has been told at `now`.
inline void countTold(LineAllowance& a, Clock::time_point now) {
  a.leftOut = 0;
  a.shownAt = now;
}

}  // namespace q4log
