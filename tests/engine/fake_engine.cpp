// The in-process engine of the transport's unit tests.
#include "tests/engine/fake_engine.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <set>

namespace {

// Plays the engine behind its C entry points and keeps what happened in one State, which the test
// accessors in namespace fake and the engine functions both reach through state(). An allocation
// first passes refuse(), then enters the table of live blocks or messages; the matching free takes
// it out again or records a misuse. State is read and changed under its lock, while theServer and
// the callers' lists are not guarded by it. A test calls reset() first, as that is what gives the
// server its context.
constexpr size_t kGuard = 64;
constexpr unsigned char kGuardByte = 0x5C;

struct Refusal {
  int remaining = 0;  // calls to pass before refusing; 0 = none armed
  bool sticky = false;
  bool fired = false;
};

struct State {
  std::mutex lock;
  std::vector<fake::Report> reports;
  std::vector<std::string> misuse;
  std::set<void*> blocks;
  struct Buffer {
    EngineMessage* message;
    uint32_t size;
  };
  std::vector<Buffer> messages;
  Refusal allocRefusal;
  Refusal messageRefusal;
  fake::JavaHandler java;
  int javaCalls = 0;
  unsigned char fill = 0xA5;
};

// Built on first use, so a call made during another file's static initialisation still finds it
// constructed.
State& state() {
  static State s;
  return s;
}

// Only the address is used, as a non-null context handle. No EngineContext lies behind it, so
// nothing may read through the pointer.
int contextTag;
EngineServer theServer;

// Counts one call down; the caller holds the lock. With remaining at 3, two calls bring it to 2
// and 1 and pass, and the third brings it to 0 and is refused.
bool refuse(Refusal& r) {
  if (r.remaining == 0) return false;
  if (r.fired) return r.sticky;
  if (--r.remaining > 0) return false;
  r.fired = true;
  if (!r.sticky) r.remaining = 0;
  return true;
}

}  // namespace

namespace fake {

// Empties the tables without freeing what they list: a block or message from before that is given
// back later is recorded as misuse and not freed.
void reset(unsigned char fillByte) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.reports.clear();
  s.misuse.clear();
  s.blocks.clear();
  s.messages.clear();
  s.allocRefusal = Refusal{};
  s.messageRefusal = Refusal{};
  s.java = nullptr;
  s.javaCalls = 0;
  s.fill = fillByte;
  theServer = EngineServer{};
  theServer.context = context();
}

EngineContext* context() {
  return reinterpret_cast<EngineContext*>(&contextTag);
}

EngineServer* server() {
  return &theServer;
}

std::vector<Report> reports() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().reports;
}

void clearReports() {
  std::lock_guard<std::mutex> g(state().lock);
  state().reports.clear();
  state().misuse.clear();
}

void refuseAlloc(int nth, bool sticky) {
  std::lock_guard<std::mutex> g(state().lock);
  // Replaces an earlier refusal together with its progress. An nth below 1 counts as 1, the very
  // next call.
  state().allocRefusal = Refusal{nth < 1 ? 1 : nth, sticky, false};
}

void refuseMessageAlloc(int nth, bool sticky) {
  std::lock_guard<std::mutex> g(state().lock);
  state().messageRefusal = Refusal{nth < 1 ? 1 : nth, sticky, false};
}

int liveBlocks() {
  std::lock_guard<std::mutex> g(state().lock);
  return static_cast<int>(state().blocks.size());
}

int liveMessages() {
  std::lock_guard<std::mutex> g(state().lock);
  return static_cast<int>(state().messages.size());
}

std::vector<std::string> misuse() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().misuse;
}

void setJavaHandler(JavaHandler handler) {
  std::lock_guard<std::mutex> g(state().lock);
  state().java = std::move(handler);
}

int javaCalls() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().javaCalls;
}

}  // namespace fake

extern "C" {

int32_t engine4error(EngineContext*, int32_t code, int32_t detail) {
  std::lock_guard<std::mutex> g(state().lock);
  state().reports.push_back(fake::Report{code, detail, false, {}});
  return code;
}

int32_t engine4errorDescribe(EngineContext*, int32_t code, int32_t detail, const char* text1,
                             const char* text2, const char* text3) {
  fake::Report r{code, detail, true, {}};
  const char* texts[3] = {text1, text2, text3};
  for (const char* t : texts) {
    // The first null ends the texts, so a null text1 leaves the report with none even if text2 is
    // set.
    if (!t) break;
    r.texts.emplace_back(t);
  }
  std::lock_guard<std::mutex> g(state().lock);
  state().reports.push_back(r);
  return code;
}

int32_t engine4errorSet(EngineContext*, int32_t) {
  return 0;
}

// The links form a ring in which last->next is the first member. A null anchor adds in front: with
// A, B and last at B, adding C makes B point to C and C to A. In an empty list the member points
// to itself.
void engine4listAddAfter(EngineList* list, void* anchor, void* member) {
  EngineLink* m = static_cast<EngineLink*>(member);
  EngineLink* a = static_cast<EngineLink*>(anchor);
  if (!a) {
    m->next = list->last ? list->last->next : m;
    if (list->last) list->last->next = m;
  } else {
    m->next = a->next;
    a->next = m;
  }
  // Adding in front of existing members leaves last alone; it moves only for the first member or
  // one added behind the old last.
  if (!list->last || a == list->last) list->last = m;
}

void engine4listRemove(EngineList* list, void* member) {
  EngineLink* m = static_cast<EngineLink*>(member);
  EngineLink* last = list->last;
  if (last) {
    // Links run one way, so the walk looks for the member's predecessor. It starts at last, whose
    // next is the first member, and ends after one round.
    EngineLink* prev = last;
    do {
      if (prev->next == m) {
        if (m->next == m) {
          list->last = nullptr;
        } else {
          prev->next = m->next;
          if (list->last == m) list->last = prev;
        }
        m->next = nullptr;
        return;
      }
      prev = prev->next;
    } while (prev != last);
  }
  std::lock_guard<std::mutex> g(state().lock);
  state().misuse.push_back("engine4listRemove of a non-member");
}

EngineMessage* engine4messageAlloc(EngineContext*, uint32_t size) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (refuse(s.messageRefusal)) return nullptr;
  EngineMessage* m = new EngineMessage;
  // For size 16 this takes 80 bytes: 16 of fill, then 64 of guard. A write at index 16 changes the
  // guard, unless it happens to store the guard's own value.
  m->data = static_cast<char*>(malloc(size + kGuard));
  memset(m->data, s.fill, size);
  memset(m->data + size, kGuardByte, kGuard);
  s.messages.push_back({m, size});
  return m;
}

void engine4messageFree(EngineContext*, EngineMessage* message) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  for (size_t i = 0; i < s.messages.size(); i++) {
    if (s.messages[i].message != message) continue;
    // The guard is found from the recorded size and the message's current data pointer, so the
    // user of a message must leave data as it was allocated.
    const unsigned char* guard =
        reinterpret_cast<const unsigned char*>(message->data + s.messages[i].size);
    for (size_t k = 0; k < kGuard; k++) {
      if (guard[k] != kGuardByte) {
        s.misuse.push_back("message buffer written past its size");
        // Leaves only the inner loop: an overrun buffer gives one entry however many guard bytes
        // changed, and is still freed below.
        break;
      }
    }
    free(message->data);
    delete message;
    s.messages.erase(s.messages.begin() + static_cast<long>(i));
    return;
  }
  s.misuse.push_back("engine4messageFree of an unknown buffer");
}

void* engine4alloc(EngineContext*, uint32_t size) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (refuse(s.allocRefusal)) return nullptr;
  // A size of 0 still takes one byte, so that a null result is not mistaken for a refusal.
  void* block = calloc(1, size ? size : 1);
  s.blocks.insert(block);
  return block;
}

void engine4free(void* block) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.blocks.erase(block) == 0) {
    s.misuse.push_back("engine4free of an unknown block");
    return;
  }
  free(block);
}

// Writes exactly width characters, right-aligned and without a terminating zero. With width 5, 42
// becomes three spaces and 42, while 123456 needs six and becomes five asterisks.
void c4ltoa45(int32_t value, char* buffer, int16_t width) {
  char text[16];
  int n = snprintf(text, sizeof text, "%d", static_cast<int>(value));
  if (n > width) {
    memset(buffer, '*', static_cast<size_t>(width));
    return;
  }
  memset(buffer, ' ', static_cast<size_t>(width - n));
  memcpy(buffer + (width - n), text, static_cast<size_t>(n));
}

int32_t java4processMessage(EngineContext* context, SOCKET socket, uint32_t id,
                            uint16_t firstWordRead) {
  fake::JavaHandler handler;
  {
    std::lock_guard<std::mutex> g(state().lock);
    state().javaCalls++;
    // Copied so that the call below runs without the lock; a handler that asks for reports() or
    // allocates would otherwise deadlock on it.
    handler = state().java;
  }
  return handler ? handler(context, socket, id, firstWordRead) : 0;
}

}  // extern "C"
