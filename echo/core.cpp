// The echo engine's memory, contexts, error reports, lists, message buffers
// and number conversion.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include <q4/wsaerrors.h>
#include "engine/host_codes.h"
#include "transport/transport.h"

#include <string>

#include "echo/echo.h"
#include "echo/internal.h"
#include "common/log.h"
#include "common/notify.h"
#include "echo/number.h"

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

// The engine's own lines of the log writer ("12 log lines left out") name it.
const bool named = (q4log::setProgram("q4dll"), true);

thread_local EchoActivity activity = {EchoStep::nothing, nullptr, nullptr};

// While a start runs on this thread (EchoStarting): the first cause a
// report gave, for the service manager.
thread_local bool starting = false;
thread_local std::string startCause;

// Lines of one kind of client event shown at once before the limit of one a
// second: a few clients coming together are all logged, a storm is not.
constexpr int kEventBurst = 5;

// A Windows Sockets failure of detail in words: what the engine was doing and
// the error's text and name.
std::string socketWords(int32_t detail, const char* const* texts, int count) {
  const q4wsa::Row* row = q4wsa::byDetail(detail);
  int number = row ? row->number : 0;
  std::string error =
      row ? std::string(row->text) + ", " + row->name : "an unknown Windows Sockets error";
  std::string port = activity.port ? activity.port : "";
  std::string client = activity.client ? activity.client : "a client";
  switch (activity.step) {
    case EchoStep::listen:
      if (number == WSAEADDRINUSE) return "port " + port + " is already in use (" + error + ")";
      if (number == WSAEACCES) {
        // A port below 1024 for a user without the right to it (POSIX), or
        // one that another program holds exclusively or the system keeps
        // reserved (Windows).
        return "port " + port +
               " may not be used: it needs rights this user lacks, or is in use by "
               "another program, or reserved (" +
               error + ")";
      }
      return "cannot listen on port " + port + " (" + error + ")";
    case EchoStep::accept:
      if (number == WSAECONNREFUSED) {
        std::string peer = count > 0 ? texts[0] : "a client";
        return "no place for " + peer + ": all " + q4log::number(FD_SETSIZE - 1) +
               " places are taken";
      }
      if (number == WSAEMFILE) return "cannot accept a client: out of descriptors (" + error + ")";
      return "accepting a client failed (" + error + ")";
    case EchoStep::receive:
      return "receiving from the clients failed (" + error + ")";
    case EchoStep::send:
      return "sending to " + client + " failed (" + error + ")";
    case EchoStep::close:
      return "closing " + client + " failed (" + error + ")";
    case EchoStep::nothing:
      break;
  }
  return error;
}

// The cause of a report in words; empty when the codes say all there is.
std::string words(int32_t code, int32_t detail, const char* const* texts, int count) {
  if (code == NET4ERROR_SOCKET) return socketWords(detail, texts, count);
  if (code == NET4ERROR_VERSION && count >= 2) {
    auto trim = [](const char* t) {
      while (*t == ' ') t++;
      return std::string(t);
    };
    return "a connection was asked for with interface version " + trim(texts[0]) +
           "; the transport has " + trim(texts[1]);
  }
  if (code == ENGINE4ERROR_SERVER) {
    switch (detail) {
      case HOST4_DETAIL_GENERAL:
        return "the server did not start";
      case HOST4_DETAIL_LOOP_END:
        return "the server loop ended";
      case ENGINE4DETAIL_ERROR_STOP:
        return "the engine stopped the server";
    }
  }
  if (code == HOST4_ERR_THREAD) {
    switch (detail) {
      case HOST4_DETAIL_START:
        return "the worker thread cannot be started";
      case HOST4_DETAIL_TEST:
        return "the worker thread's state cannot be tested";
      case HOST4_DETAIL_CLOSE:
        return "the worker thread's handle cannot be closed";
    }
  }
  if (code == ENGINE4ERROR_MEMORY && detail == HOST4_DETAIL_GENERAL) {
    return "the engine context or the server object cannot be created";
  }
  // The engine's own reports carry their cause as texts: what, then the
  // name it concerns, then the reason.
  if (count >= 1 && detail == echoDetailSetting) {
    std::string w = texts[0];
    if (count >= 2 && texts[1][0] != '\0') w += std::string(" ") + texts[1];
    if (count >= 3 && texts[2][0] != '\0') w += std::string(": ") + texts[2];
    return w;
  }
  return "";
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
    char line[96];
    snprintf(line, sizeof line, "q4dll: release of a block that is not live (%p)", block);
    q4log::write(q4log::error, line);
    return;
  }
  h->magic = freedMagic;
  liveBlocks.fetch_sub(1, std::memory_order_relaxed);
  free(h);
}

EchoDoing::EchoDoing(EchoStep step, const char* port, const char* client) : previous_(activity) {
  activity = {step, port, client};
}

EchoDoing::~EchoDoing() {
  activity = previous_;
}

void echoReport(int32_t code, int32_t detail, const char* const* texts, int count) {
  reports.fetch_add(1, std::memory_order_relaxed);
  char line[512];
  int n = snprintf(line, sizeof line, "q4dll: error %d (%s) detail %d", static_cast<int>(code),
                   codeText(code), static_cast<int>(detail));
  int given = 0;
  for (int i = 0; i < count && texts[i] && n > 0 && static_cast<size_t>(n) < sizeof line; i++) {
    n += snprintf(line + n, sizeof line - n, " \"%s\"", texts[i]);
    given++;
  }
  std::string text = line;
  std::string why = words(code, detail, texts, given);
  if (!why.empty()) text += ": " + why;
  if (starting && startCause.empty()) startCause = why.empty() ? std::string(line) : why;
  // A code that clients can cause again and again (a connect and a reset, a
  // refused client) shows once a second, with a count of the others.
  std::string key = q4log::number(code) + "/" + q4log::number(detail);
  q4log::limited(q4log::error, key, 1, "q4dll",
                 "error " + q4log::number(code) + " detail " + q4log::number(detail), text);
}

EchoStarting::EchoStarting() {
  starting = true;
  startCause.clear();
}

EchoStarting::~EchoStarting() {
  starting = false;
  if (!succeeded_ && !startCause.empty()) {
    q4notify::processSender().send("STATUS=the server did not start: " + startCause);
  }
  startCause.clear();
}

void echoEvent(bool client, const char* kind, const std::string& text) {
  if (!client) {
    q4log::write(q4log::notice, text);
    return;
  }
  q4log::limited(q4log::info, kind, kEventBurst, "q4dll", kind, text);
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
    char line[96];
    snprintf(line, sizeof line, "q4dll: engine4messageFree given something else (%p)",
             static_cast<void*>(message));
    q4log::write(q4log::error, line);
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
    char line[96];
    snprintf(line, sizeof line, "q4dll: engine4free given something else (%p)", block);
    q4log::write(q4log::error, line);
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
