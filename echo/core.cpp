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
  uint32_t magic;  // kBlockMagic while the block is alive
  uint32_t kind;   // EchoKind
};

constexpr uint32_t kBlockMagic = 0x45434830;              // "ECH0"
constexpr uint32_t kFreedMagic = 0x66726565;              // "free"
constexpr size_t kBlockLimit = size_t{64} * 1024 * 1024;  // no single block is larger

std::atomic<int32_t> liveBlocks{0};

// One message buffer of the usual size kept back from its release for the
// next one asked for: a server hands out and takes back a buffer for each
// round trip, and the system's allocator cost a few hundred instructions
// each time. Not live while it is kept (echo4liveBlocks); reachable, so no
// leak.
std::atomic<BlockHeader*> spareMessage{nullptr};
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
      return "the engine reported a failure";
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

// What a report says: the cause in words, the kind of line it is for the
// rate limit's count ("no place for a client"), and its priority. Socket
// failures a client brings about by leaving (a reset before it was
// accepted, or while its reply went out) are client events, not failures of
// the server.
struct Cause {
  std::string words;
  std::string kind;
  q4log::Level level = q4log::error;
  // A client that went before the engine looked at it: its connection is
  // counted among the quiet ones (server.cpp), not logged on its own.
  bool quiet = false;
};

// A Windows Sockets failure of detail in words: what the engine was doing and
// the error's text and name.
Cause socketCause(int32_t detail, const char* const* texts, int count) {
  const q4wsa::Row* row = q4wsa::byDetail(detail);
  int number = row ? row->number : 0;
  std::string error =
      row ? std::string(row->text) + ", " + row->name : "an unknown Windows Sockets error";
  std::string port = activity.port ? activity.port : "";
  std::string client = activity.client ? activity.client : "a client";
  bool left = number == WSAECONNRESET || number == WSAECONNABORTED || number == WSAENOTCONN ||
              number == WSAESHUTDOWN;
  switch (activity.step) {
    case EchoStep::listen:
      if (number == WSAEADDRINUSE) {
        return {"port " + port + " is already in use (" + error + ")", "port in use"};
      }
      if (number == WSAEACCES) {
        // A port below 1024 for a user without the right to it (POSIX), or
        // one that another program holds exclusively or the system keeps
        // reserved (Windows).
        return {"port " + port +
                    " may not be used: it needs rights this user lacks, or is in use by another "
                    "program, or reserved (" +
                    error + ")",
                "port refused"};
      }
      return {"cannot listen on port " + port + " (" + error + ")", "cannot listen"};
    case EchoStep::accept:
      if (number == WSAECONNREFUSED) {
        std::string peer = count > 0 ? texts[0] : "a client";
        std::string most = q4log::number(FD_SETSIZE - 1);
        return {"no place for " + peer + ": all " + most +
                    " places are taken, the most a server serves at once",
                "no place for a client", q4log::warning};
      }
      if (number == WSAEMFILE) {
        return {"cannot accept a client: out of descriptors (" + error + ")", "out of descriptors"};
      }
      if (left) {
        return {"a client left before it was accepted (" + error + ")",
                "a client left before it was accepted", q4log::info, true};
      }
      return {"accepting a client failed (" + error + ")", "accepting a client failed"};
    case EchoStep::receive:
      return {"receiving from the clients failed (" + error + ")", "receiving failed"};
    case EchoStep::send:
      if (left) {
        return {client + " left while its reply was sent (" + error + ")",
                "a client left while its reply was sent", q4log::info};
      }
      return {"sending to " + client + " failed (" + error + ")", "sending failed"};
    case EchoStep::close:
      return {"closing " + client + " failed (" + error + ")", "closing failed"};
    case EchoStep::nothing:
      break;
  }
  return {"a socket call failed (" + error + ")", "a socket call failed"};
}

// The cause of a report in words; empty words when the codes say all there
// is.
Cause causeOf(int32_t code, int32_t detail, const char* const* texts, int count) {
  if (code == NET4ERROR_SOCKET) return socketCause(detail, texts, count);
  Cause c;
  if (code == NET4ERROR_VERSION && count >= 2) {
    auto trim = [](const char* t) {
      while (*t == ' ') t++;
      return std::string(t);
    };
    c.words = "a connection was asked for with interface version " + trim(texts[0]) +
              "; the transport has " + trim(texts[1]);
  } else if (code == ENGINE4ERROR_SERVER) {
    switch (detail) {
      case HOST4_DETAIL_GENERAL:
        c.words = "the server did not start";
        break;
      case HOST4_DETAIL_LOOP_END:
        c.words = "the server loop ended";
        break;
      case ENGINE4DETAIL_ERROR_STOP:
        c.words = "the engine stopped the server";
        break;
    }
  } else if (code == HOST4_ERR_THREAD) {
    switch (detail) {
      case HOST4_DETAIL_START:
        c.words = "the worker thread cannot be started";
        break;
      case HOST4_DETAIL_TEST:
        c.words = "the worker thread's state cannot be tested";
        break;
      case HOST4_DETAIL_CLOSE:
        c.words = "the worker thread's handle cannot be closed";
        break;
    }
  } else if (code == ENGINE4ERROR_MEMORY && detail == HOST4_DETAIL_GENERAL) {
    c.words = "the engine context or the server object cannot be created";
  }
  if (c.words.empty()) {
    // The engine's own reports carry their cause as texts, each a part of
    // the sentence: what and which, then why. Others get the code's text.
    c.words = detail == echoDetailSetting && count >= 1 ? "" : codeText(code);
    for (int i = 0; i < count; i++) {
      if (texts[i][0] == '\0') continue;
      if (!c.words.empty()) c.words += ": ";
      c.words += texts[i];
    }
  }
  c.kind = "error " + q4log::number(code) + ", detail " + q4log::number(detail);
  return c;
}

}  // namespace

void* echoAllocatePart(EchoKind kind, size_t size, size_t filled) {
  if (size > kBlockLimit) return nullptr;
  size_t total = sizeof(BlockHeader) + size;
  void* raw = filled >= size ? calloc(1, total) : malloc(total);
  if (!raw) return nullptr;
  BlockHeader* h = static_cast<BlockHeader*>(raw);
  if (filled < size) memset(h + 1, 0, filled);
  h->magic = kBlockMagic;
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
  return h->magic == kBlockMagic ? h->kind : 0;
}

void echoRelease(void* block) {
  if (!block) return;
  BlockHeader* h = headerOf(block);
  if (h->magic != kBlockMagic) {
    // Not ours, or released twice: refuse loudly instead of corrupting the heap.
    char line[96];
    snprintf(line, sizeof line, "q4dll: release of a block that is not live (%p)", block);
    q4log::write(q4log::error, line);
    return;
  }
  h->magic = kFreedMagic;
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
  int given = 0;
  while (given < count && texts[given]) given++;
  Cause cause = causeOf(code, detail, texts, given);
  if (starting && startCause.empty()) startCause = cause.words;
  if (cause.quiet) return;
  // The cause first, so that a log cut to the width of a screen keeps it;
  // the codes last.
  std::string text = "q4dll: " + cause.words + " (error " + q4log::number(code) + ", detail " +
                     q4log::number(detail) + ")";
  // A kind of line that clients can cause again and again (a connect and a
  // reset, a refused client) shows a few times and then once a second,
  // with a count of the others; failures of the server once a second.
  int burst = cause.level == q4log::error ? 1 : kEventBurst;
  std::string key = q4log::number(code) + "/" + q4log::number(detail) + "/" + cause.kind;
  q4log::limited(cause.level, key, burst, "q4dll", cause.kind, text);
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
  if (bytes > kBlockLimit) return nullptr;
  // Only the bookkeeping and the header are zero-filled: the receive writes
  // each message over its buffer, and filling 8 KiB that are then written
  // again cost more than the rest of a round trip. A header the transport
  // builds itself (the disconnect notice) sends its unset fields as zeros.
  constexpr size_t kFilled = sizeof(EchoMessage) + static_cast<size_t>(NET4HEADER_LEN);
  EchoMessage* m = nullptr;
  BlockHeader* spare = bytes == ENGINE4MESSAGE_SIZE
                           ? spareMessage.exchange(nullptr, std::memory_order_acquire)
                           : nullptr;
  if (spare) {
    spare->magic = kBlockMagic;
    liveBlocks.fetch_add(1, std::memory_order_relaxed);
    m = reinterpret_cast<EchoMessage*>(spare + 1);
    memset(m, 0, kFilled);
  } else {
    m = static_cast<EchoMessage*>(
        echoAllocatePart(echoKindMessage, sizeof(EchoMessage) + bytes, kFilled));
  }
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
  if (reinterpret_cast<EchoMessage*>(message)->size == ENGINE4MESSAGE_SIZE &&
      !spareMessage.load(std::memory_order_relaxed)) {
    BlockHeader* h = headerOf(message);
    h->magic = kFreedMagic;
    liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    BlockHeader* none = nullptr;
    if (spareMessage.compare_exchange_strong(none, h, std::memory_order_release)) return;
    h->magic = kBlockMagic;
    liveBlocks.fetch_add(1, std::memory_order_relaxed);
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
