// The echo engine's memory, contexts, error reports, lists, message buffers
// and number conversion.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include <transport.h>

#include "echo.h"
#include "internal.h"
#include "number.h"

namespace {

// Every block starts with this header; the caller's bytes follow it at an
// alignment fit for any type.
struct alignas(16) BlockHeader {
  uint32_t magic;  // blockMagic while the block is alive
  uint32_t kind;   // EchoKind
};

constexpr uint32_t blockMagic = 0x45434830;       // "ECH0"
constexpr uint32_t freedMagic = 0x66726565;       // "free"
constexpr size_t blockLimit = 64u * 1024 * 1024;  // no single block is larger

std::atomic<int32_t> liveBlocks{0};
std::atomic<int32_t> reports{0};
std::atomic<int32_t> restartWanted{0};

BlockHeader* headerOf(const void* block) {
  return reinterpret_cast<BlockHeader*>(const_cast<char*>(static_cast<const char*>(block)) -
                                        sizeof(BlockHeader));
}

// A short text for the codes the transport and the engine report.
const char* codeText(int32_t code) {
  switch (code) {
    case NET4ERROR_MEMORY:
      return "out of memory for a connection or a message";
    case echoErrorSetting:
      return "a setting the engine cannot use";
    case NET4ERROR_SOCKET_MEMORY:
      return "out of memory for the transport";
    case NET4ERROR_VERSION:
      return "connection asked for another interface version";
    case echoErrorTransport:
      return "transport library not available";
    case NET4ERROR_SOCKET:
      return "socket call failed";
    default:
      return "error";
  }
}

}  // namespace

void* echoAllocatePart(EchoKind kind, size_t size, size_t filled) {
  if (size > blockLimit) return nullptr;
  size_t total = sizeof(BlockHeader) + size;
  void* raw = filled >= size ? calloc(1, total) : malloc(total);
  if (!raw) return nullptr;
  BlockHeader* h = static_cast<BlockHeader*>(raw);
  if (filled < size) memset(h + 1, 0, filled);
  h->magic = blockMagic;
  h->kind = kind;
  liveBlocks.fetch_add(1, std::memory_order_relaxed);
  return h + 1;
}

void* echoAllocate(EchoKind kind, size_t size) {
  return echoAllocatePart(kind, size, size);
}

uint32_t echoKindOf(const void* block) {
  if (!block) return 0;
  const BlockHeader* h = headerOf(block);
  return h->magic == blockMagic ? h->kind : 0;
}

void echoRelease(void* block) {
  if (!block) return;
  BlockHeader* h = headerOf(block);
  if (h->magic != blockMagic) {
    // Not ours, or released twice: refuse loudly instead of corrupting the heap.
    fprintf(stderr, "q4dll: release of a block that is not live (%p)\n", block);
    return;
  }
  h->magic = freedMagic;
  liveBlocks.fetch_sub(1, std::memory_order_relaxed);
  free(h);
}

void echoReport(int32_t code, int32_t detail, const char* const* texts, int count) {
  char line[512];
  int n = snprintf(line, sizeof line, "q4dll: error %d (%s) detail %d", static_cast<int>(code),
                   codeText(code), static_cast<int>(detail));
  for (int i = 0; i < count && texts[i] && n > 0 && static_cast<size_t>(n) < sizeof line; i++) {
    n += snprintf(line + n, sizeof line - n, " \"%s\"", texts[i]);
  }
  fprintf(stderr, "%s\n", line);
  fflush(stderr);
  reports.fetch_add(1, std::memory_order_relaxed);
}

extern "C" {

EngineContext* engine4contextInit(void*, void*, int32_t version) {
  if (version != ENGINE4VERSION) return nullptr;
  return static_cast<EngineContext*>(echoAllocate(echoKindContext, sizeof(EngineContext)));
}

int32_t engine4error(EngineContext* context, int32_t code, int32_t detail) {
  echoReport(code, detail, nullptr, 0);
  if (context) context->errorCode = code;
  return code;
}

int32_t engine4errorDescribe(EngineContext* context, int32_t code, int32_t detail,
                             const char* text1, const char* text2, const char* text3) {
  const char* texts[3] = {text1, text2, text3};
  echoReport(code, detail, texts, 3);
  if (context) context->errorCode = code;
  return code;
}

int32_t engine4errorSet(EngineContext* context, int32_t code) {
  if (!context) return 0;
  int32_t previous = context->errorCode;
  context->errorCode = code;
  return previous;
}

void engine4listAddAfter(EngineList* list, void* anchor, void* member) {
  if (!list || !member) return;
  EngineLink* m = static_cast<EngineLink*>(member);
  EngineLink* a = static_cast<EngineLink*>(anchor);
  if (!a || !list->last) {
    m->next = m;
    list->last = m;
    return;
  }
  m->next = a->next;
  a->next = m;
  if (a == list->last) list->last = m;
}

void engine4listRemove(EngineList* list, void* member) {
  if (!list || !member || !list->last) return;
  EngineLink* m = static_cast<EngineLink*>(member);
  EngineLink* before = list->last;
  // Find the member's predecessor; a member that is not listed is left alone.
  while (before->next != m) {
    before = before->next;
    if (before == list->last) return;
  }
  if (before == m) {
    list->last = nullptr;  // it was the only member
  } else {
    before->next = m->next;
    if (list->last == m) list->last = before;
  }
  m->next = nullptr;
}

EngineMessage* engine4messageAlloc(EngineContext*, uint32_t size) {
  uint32_t bytes = size < ENGINE4MESSAGE_SIZE ? static_cast<uint32_t>(ENGINE4MESSAGE_SIZE) : size;
  if (bytes > blockLimit) return nullptr;
  // Only the bookkeeping and the header are zero-filled: the receive writes
  // each message over its buffer, and filling 8 KiB that are then written
  // again cost more than the rest of a round trip. A header the transport
  // builds itself (the disconnect notice) sends its unset fields as zeros.
  EchoMessage* m = static_cast<EchoMessage*>(
      echoAllocatePart(echoKindMessage, sizeof(EchoMessage) + bytes,
                       sizeof(EchoMessage) + static_cast<size_t>(NET4HEADER_LEN)));
  if (!m) return nullptr;
  m->message.data = reinterpret_cast<char*>(m + 1);
  m->size = bytes;
  return &m->message;
}

void engine4messageFree(EngineContext*, EngineMessage* message) {
  if (!message) return;
  if (echoKindOf(message) != echoKindMessage) {
    fprintf(stderr, "q4dll: engine4messageFree given something else (%p)\n",
            static_cast<void*>(message));
    return;
  }
  echoRelease(message);
}

void* engine4alloc(EngineContext*, uint32_t size) {
  return echoAllocate(echoKindBlock, size);
}

void engine4free(void* block) {
  uint32_t kind = echoKindOf(block);
  if (kind == echoKindBlock || kind == echoKindContext) {
    echoRelease(block);
  } else if (block) {
    fprintf(stderr, "q4dll: engine4free given something else (%p)\n", block);
  }
}

int32_t engine4restartRequest(int32_t request) {
  if (request == -1) return restartWanted.load();
  restartWanted.store(request == 0 ? 0 : 1);
  return restartWanted.load();
}

void c4ltoa45(int32_t value, char* buffer, int16_t width) {
  if (!buffer || width <= 0) return;
  echoNumberText(value, buffer, width);
}

int32_t echo4liveBlocks(void) {
  return liveBlocks.load(std::memory_order_relaxed);
}

int32_t echo4reportCount(void) {
  return reports.load(std::memory_order_relaxed);
}

}  // extern "C"
