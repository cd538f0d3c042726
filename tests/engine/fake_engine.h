// An in-process engine for the transport's unit tests.
//
// It implements the engine operations the transport calls and lets a test
// see and steer them: every engine4error / engine4errorDescribe report is
// recorded; engine4alloc and engine4messageAlloc can be refused (the n-th
// call, once or from then on); live blocks and message buffers are counted,
// so a test can require that nothing leaked; message buffers carry guard
// bytes past their size, so a write past the end is noticed; the server's
// clientCount is the test's to set; java4processMessage calls a handler that
// the test supplies; the list operations have the engine's list semantics.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace fake {

// One report the transport made.
struct Report {
  int32_t code;                    // error code
  int32_t detail;                  // detail number
  bool described;                  // made with engine4errorDescribe
  std::vector<std::string> texts;  // its texts, up to the first null
};

// Starts afresh: no reports, no refusals, no handler, clientCount 0, and
// message buffers filled with fillByte. Blocks still live from before are
// forgotten (and counted as leaks by leaks()).
void reset(unsigned char fillByte = 0xA5);

EngineContext* context();  // the fake context
EngineServer* server();    // the fake server, on context()

std::vector<Report> reports();
// Forgets the reports and misuse seen so far; live counts stay.
void clearReports();

// The nth call from now of engine4alloc / engine4messageAlloc returns null;
// with sticky, every call from then on does.
void refuseAlloc(int nth, bool sticky = false);
void refuseMessageAlloc(int nth, bool sticky = false);

// Blocks from engine4alloc and buffers from engine4messageAlloc not yet given
// back.
int liveBlocks();
int liveMessages();

// Misuse seen: a free of an unknown block, a buffer written past its size,
// removal of a list non-member. Empty when all was well.
std::vector<std::string> misuse();

// Handler of java4processMessage; without one the call returns 0.
using JavaHandler =
    std::function<int32_t(EngineContext*, SOCKET socket, uint32_t id, uint16_t firstWordRead)>;
void setJavaHandler(JavaHandler handler);
int javaCalls();

}  // namespace fake
