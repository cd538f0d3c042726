// The echo engine's own operations: number text, lists, memory and the
// fixed answers of the server object.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "engine/engine.h"

#include "echo/echo.h"

namespace {

TEST(EchoNumberText, WritesExactlyTheWidthRightAligned) {
  struct Case {
    int32_t value;
    int16_t width;
    const char* text;
  };
  // The two ten-digit extremes sit on either side of the limit: -999999999 fills all 10 places
  // with its sign, while the lowest 32-bit value needs 11 characters and comes out as 10
  // asterisks. A number that does not fit is never cut short, so 12345 in width 4 gives "****".
  const Case cases[] = {
      {6200, 10, "      6200"},
      {6201, 10, "      6201"},
      {0, 10, "         0"},
      {-42, 10, "       -42"},
      {2147483647, 10, "2147483647"},
      {-2147483647 - 1, 10, "**********"},
      {-999999999, 10, "-999999999"},
      {12345, 4, "****"},
      {-5, 2, "-5"},
      {7, 1, "7"},
  };
  for (const Case& c : cases) {
    char buffer[16];
    // The filler makes a write beyond the width visible: buffer[width] must still be '#', which
    // also means no terminating zero is added. That is why the text is compared by explicit
    // length.
    memset(buffer, '#', sizeof buffer);
    c4ltoa45(c.value, buffer, c.width);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(c.width)), c.text) << c.value;
    EXPECT_EQ(buffer[c.width], '#') << "wrote past the width for " << c.value;
  }
}

// The link must stay the first field: tags() casts a link pointer straight back to its Member.
struct Member {
  EngineLink link;
  int tag;
};

// Members of list, first to last, by tag.
std::string tags(const EngineList& list) {
  std::string out;
  if (!list.last) return out;
  // The list is circular and holds only its last link, whose next is the first member. Starting at
  // last and stepping before reading gives first-to-last order, and the loop ends once last itself
  // has been read.
  const EngineLink* l = list.last;
  do {
    l = l->next;
    out += std::to_string(reinterpret_cast<const Member*>(l)->tag);
  } while (l != list.last);
  return out;
}

TEST(EchoList, AddsAfterTheLastAndRemovesAnywhere) {
  EngineList list = {nullptr};
  Member m[4] = {};
  for (int i = 0; i < 4; i++) {
    m[i].tag = i + 1;
    // On the first pass list.last is null, so this also covers adding to an empty list.
    engine4listAddAfter(&list, list.last, &m[i]);
    EXPECT_EQ(list.last, &m[i].link);
  }
  EXPECT_EQ(tags(list), "1234");
  engine4listRemove(&list, &m[1]);  // middle
  EXPECT_EQ(tags(list), "134");
  engine4listRemove(&list, &m[3]);  // last
  EXPECT_EQ(tags(list), "13");
  EXPECT_EQ(list.last, &m[2].link);
  engine4listRemove(&list, &m[3]);  // not listed: nothing happens
  EXPECT_EQ(tags(list), "13");
  engine4listRemove(&list, &m[0]);  // first
  engine4listRemove(&list, &m[2]);  // only member
  EXPECT_EQ(list.last, nullptr);
}

TEST(EchoMemory, BlocksAreZeroFilledAndCounted) {
  int32_t before = echo4liveBlocks();
  EngineContext* context = engine4contextInit(nullptr, nullptr, ENGINE4VERSION);
  ASSERT_NE(context, nullptr);
  unsigned char* block = static_cast<unsigned char*>(engine4alloc(context, 300));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 300; i++) ASSERT_EQ(block[i], 0) << i;
  EngineMessage* message = engine4messageAlloc(context, ENGINE4MESSAGE_SIZE);
  ASSERT_NE(message, nullptr);
  memset(message->data, 0x5A, ENGINE4MESSAGE_SIZE);  // the whole buffer is usable
  // Three blocks are the context, the 300 bytes and the message; a message counts once, its data
  // buffer included.
  EXPECT_EQ(echo4liveBlocks(), before + 3);
  engine4messageFree(context, message);
  engine4free(block);
  // Freeing null is accepted and must not lower the count.
  engine4free(nullptr);
  engine4free(context);
  EXPECT_EQ(echo4liveBlocks(), before);
  EXPECT_EQ(engine4alloc(nullptr, 0x7fffffff), nullptr) << "absurd sizes are refused";
}

TEST(EchoContext, OnlyTheInterfaceVersionGetsAContext) {
  EXPECT_EQ(engine4contextInit(nullptr, nullptr, 6201), nullptr);
  EngineContext* context = engine4contextInit(nullptr, nullptr, 6200);
  ASSERT_NE(context, nullptr);
  int32_t reports = echo4reportCount();
  EXPECT_EQ(engine4error(context, -1320, 80298), -1320);
  EXPECT_EQ(engine4errorDescribe(context, -1095, 90110, "      6201", "      6200", nullptr),
            -1095);
  EXPECT_EQ(echo4reportCount(), reports + 2);
  // Setting an error code returns the one it replaces: first -1095, the later of the two reports,
  // then the 0 just stored.
  EXPECT_EQ(engine4errorSet(context, 0), -1095);
  EXPECT_EQ(engine4errorSet(context, 0), 0);
  engine4free(context);
}

TEST(EchoServerObject, AnswersNameProtocolAndNothingPending) {
  int32_t before = echo4liveBlocks();
  EngineServer* server = engine4serverAlloc();
  ASSERT_NE(server, nullptr);
  EXPECT_STREQ(engine4serverName(server), "ECHO");
  EXPECT_STREQ(engine4serverProtocol(server), "TCP/IP");
  EXPECT_EQ(engine4serverClientCount(server), 0);
  EXPECT_EQ(engine4serverHalted(server), 0);
  EXPECT_EQ(engine4serverNextMessage(server), nullptr);
  EXPECT_NE(engine4serverStep(server), 0) << "a server that was never started cannot step";
  echo4halt(server);
  EXPECT_EQ(engine4serverHalted(server), 1);
  // The undo has to cope with a server whose init never ran.
  engine4serverInitUndo(server);
  engine4serverFree(server);
  EXPECT_EQ(echo4liveBlocks(), before);
}

// An argument of -1 asks for the request, while 0 and 1 set it. No server is passed, so the
// request is shared by the whole process and the test must leave it at 0.
TEST(EchoRestart, RequestIsReadAndCleared) {
  EXPECT_EQ(engine4restartRequest(-1), 0);
  engine4restartRequest(1);
  EXPECT_EQ(engine4restartRequest(-1), 1);
  engine4restartRequest(0);
  EXPECT_EQ(engine4restartRequest(-1), 0);
}

}  // namespace
