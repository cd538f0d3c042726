// Named fault points shared by the POSIX platform layers.
#include <q4/fault.h>
#include <q4/fault_points.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace q4fault {
namespace {

struct Rule {
  std::string call;  // call name the rule applies to
  int remaining;     // calls still to pass before the rule applies (1 = next)
  int error;         // error to fail with; 0 for a short transfer
  bool sticky;       // keeps failing once reached
  bool isShort;      // a short transfer instead of a failure
  size_t limit;      // byte limit of a short transfer
  bool done;         // a one-shot rule that has been applied
};

// Every layer's list of fault points, with the layer's name.
struct List {
  const char* layer;         // "dos", "winsock", ...
  const char* const* names;  // its points' names, "layer.call"
  size_t count;              // how many
};

#define Q4FAULT_ROW(layer, call) #layer "." #call,
#define Q4FAULT_NAMES(layer, LIST) const char* const layer##Names[] = {LIST(Q4FAULT_ROW)};
Q4FAULT_LISTS(Q4FAULT_NAMES)
#undef Q4FAULT_NAMES
#define Q4FAULT_ENTRY(layer, LIST) {#layer, layer##Names, std::size(layer##Names)},
const List lists[] = {Q4FAULT_LISTS(Q4FAULT_ENTRY)};
#undef Q4FAULT_ENTRY
#undef Q4FAULT_ROW

// Returns when `call` names a listed fault point. Otherwise the test that
// armed it has a misspelt or retired name and would test nothing: says so
// with every list, and aborts.
void requireListed(const char* call) {
  for (const List& l : lists)
    for (size_t i = 0; i < l.count; i++)
      if (call && strcmp(call, l.names[i]) == 0) return;
  fprintf(stderr, "q4fault: no fault point named \"%s\"\n", call ? call : "(null)");
  fprintf(stderr, "q4fault: the lists are (q4/fault_points.h):\n");
  for (const List& l : lists) {
    fprintf(stderr, "  %s:", l.layer);
    for (size_t i = 0; i < l.count; i++) fprintf(stderr, " %s", l.names[i] + strlen(l.layer) + 1);
    fprintf(stderr, "\n");
  }
  abort();
}

std::mutex lock;
std::vector<Rule> rules;
std::atomic<bool> applied{false};

// Advances the rules for one call of `call` of the given kind and returns
// the rule that applies now, or null.
Rule* step(const char* call, bool shortKind) {
  for (Rule& r : rules) {
    if (r.done || r.isShort != shortKind || r.call != call) continue;
    if (r.remaining > 1) {
      --r.remaining;
      continue;
    }
    if (!r.sticky) r.done = true;
    applied.store(true, std::memory_order_relaxed);
    return &r;
  }
  return nullptr;
}

}  // namespace

std::atomic<bool> armed{false};

void arm(const char* call, int nth, int error, bool sticky) {
  requireListed(call);
  std::lock_guard<std::mutex> g(lock);
  rules.push_back(Rule{call, nth < 1 ? 1 : nth, error, sticky, false, 0, false});
  armed.store(true, std::memory_order_release);
}

void armShort(const char* call, int nth, size_t limit) {
  requireListed(call);
  std::lock_guard<std::mutex> g(lock);
  rules.push_back(Rule{call, nth < 1 ? 1 : nth, 0, false, true, limit, false});
  armed.store(true, std::memory_order_release);
}

void disarm() {
  std::lock_guard<std::mutex> g(lock);
  rules.clear();
  armed.store(false, std::memory_order_release);
  applied.store(false, std::memory_order_relaxed);
}

bool fired() {
  return applied.load(std::memory_order_relaxed);
}

int hitArmed(const char* call) {
  std::lock_guard<std::mutex> g(lock);
  Rule* r = step(call, false);
  return r ? r->error : 0;
}

size_t capArmed(const char* call, size_t len) {
  std::lock_guard<std::mutex> g(lock);
  Rule* r = step(call, true);
  return (r && r->limit < len) ? r->limit : len;
}

}  // namespace q4fault
