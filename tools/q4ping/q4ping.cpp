// q4ping: a native (or Java) client of the server for load and checks.
//
//   q4ping [-c CONNECTIONS] [-n ROUNDTRIPS | -t SECONDS] [-b BODY] [--java]
//          [--per-connection] [--idle SECONDS] [-w SECONDS] HOST PORT
//
// Opens CONNECTIONS connections to HOST PORT and makes ROUNDTRIPS round
// trips on each (or as many as fit in SECONDS), every one a native message
// of a 44-byte header and BODY bytes that must come back byte for byte. With
// --java each connection first sends the Java marker (0x54 0xC4) and then
// BODY bytes per round trip. With --idle the connections are only held open
// for SECONDS. Prints round trips per second and latency percentiles (and
// the count of each connection with --per-connection). Exit status: 0 when
// every echo matched, 1 on a mismatch or a socket error, 2 on bad arguments,
// 3 when the whole run exceeds the -w limit (default 120 seconds).
//
// `q4ping -c 1 -n 1 HOST PORT` is the server's health check: status 0 when
// one round trip comes back whole.
#include "loopback/loopback.h"
#include <q4/stdhandles.h>
#include <q4/version.h>
#include <q4/wsaerrors.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <winsock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/cmdline.h"
#include "tools/q4ping/percentile.h"
#include "transport/wire.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHeaderLen = NET4HEADER_LEN;
constexpr int kMessageMax = NET4MESSAGE_MAX;  // the largest message the server takes
constexpr int kNativeBodyMax = kMessageMax - kHeaderLen;

struct Options {
  int connections = 1;
  long roundTrips = 1000;
  double seconds = 0;  // > 0: run for this long instead of roundTrips
  int body = 100;
  bool java = false;
  bool perConnection = false;
  double idle = 0;       // > 0: only hold the connections open this long
  double limit = 120;    // whole-run watchdog
  sockaddr_in server{};  // HOST PORT
};

struct Worker {
  SOCKET socket = INVALID_SOCKET;
  long done = 0;                  // round trips completed
  std::vector<uint32_t> latency;  // microseconds, one per round trip
  std::string failure;            // empty while all is well
};

std::atomic<bool> stopNow{false};

const char kUsage[] =
    "usage: q4ping [-c CONNECTIONS] [-n ROUNDTRIPS | -t SECONDS] [-b BODY] [--java]\n"
    "              [--per-connection] [--idle SECONDS] [-w SECONDS] HOST PORT\n"
    "       q4ping --help | --version\n"
    "A client of the server for load and checks: every echo is checked byte for byte.\n"
    "\n"
    "Options:\n"
    "  -c CONNECTIONS    connections to open, 1 to 1000 (default 1)\n"
    "  -n ROUNDTRIPS     round trips on each connection (default 1000)\n"
    "  -t SECONDS        run for SECONDS instead of a number of round trips\n"
    "  -b BODY           body bytes of each message (default 100)\n"
    "  --java            speak as a Java client\n"
    "  --per-connection  print the round trips of each connection\n"
    "  --idle SECONDS    only hold the connections open for SECONDS\n"
    "  -w SECONDS        end the whole run with status 3 after SECONDS (default 120)\n"
    "  --help            print this text and exit\n"
    "  --version         print the name and version and exit\n"
    "\n"
    "Health check: q4ping -w 2 -c 1 -n 1 HOST PORT (status 0 when the server answers).\n"
    "Exit status: 0 every echo matched, 1 a mismatch, a refused connection or another\n"
    "socket error, 2 bad arguments, 3 the run exceeded -w.\n";

void usage() {
  fputs(kUsage, stderr);
}

// What parse found: run, a refusal (usage printed), or an answer given.
enum class Parsed { run, refused, answered };

bool parseLong(const char* text, long low, long high, long* out) {
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (!text[0] || *end || v < low || v > high) return false;
  *out = v;
  return true;
}

bool parseSeconds(const char* text, double* out) {
  char* end = nullptr;
  double v = strtod(text, &end);
  if (!text[0] || *end || !(v > 0) || v > 86400) return false;
  *out = v;
  return true;
}

// Fills options from the command line. --help and --version print their
// answer on standard output (answered); an unknown option is refused with a
// pointer to --help, other bad arguments after a message of their own.
Parsed parse(int argc, char** argv, Options* o, int* status) {
  *status = 2;
  const Parsed refused = Parsed::refused;
  std::vector<const char*> positional;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        fprintf(stderr, "q4ping: %s needs a value\n", name);
        return nullptr;
      }
      return argv[++i];
    };
    long n = 0;
    const char* v = nullptr;
    if (a == "-c") {
      if (!(v = value("-c")) || !parseLong(v, 1, 1000, &n)) return refused;
      o->connections = static_cast<int>(n);
    } else if (a == "-n") {
      if (!(v = value("-n")) || !parseLong(v, 0, 1000000000L, &n)) return refused;
      o->roundTrips = n;
    } else if (a == "-b") {
      if (!(v = value("-b")) || !parseLong(v, 0, kMessageMax, &n)) return refused;
      o->body = static_cast<int>(n);
    } else if (a == "-t") {
      if (!(v = value("-t")) || !parseSeconds(v, &o->seconds)) return refused;
    } else if (a == "--idle") {
      if (!(v = value("--idle")) || !parseSeconds(v, &o->idle)) return refused;
    } else if (a == "-w") {
      if (!(v = value("-w")) || !parseSeconds(v, &o->limit)) return refused;
    } else if (a == "--java") {
      o->java = true;
    } else if (a == "--per-connection") {
      o->perConnection = true;
    } else if (a.size() > 1 && a[0] == '-') {
      // --help, --version, or an unknown option.
      *status = answerStandardOptions("q4ping", kUsage, Q4_VERSION_TEXT, {a});
      return Parsed::answered;
    } else {
      positional.push_back(argv[i]);
    }
  }
  if (positional.size() != 2) return refused;
  if (!o->java && o->body > kNativeBodyMax) {
    fprintf(stderr, "q4ping: a native body is at most %d bytes\n", kNativeBodyMax);
    return refused;
  }
  if (o->java && o->body == 0 && o->idle == 0) {
    fprintf(stderr, "q4ping: the Java mode needs a body of at least 1 byte\n");
    return refused;
  }
  std::string host = positional[0];
  if (host == "localhost") host = "127.0.0.1";
  if (inet_addr(host.c_str()) == INADDR_NONE) {
    fprintf(stderr, "q4ping: %s is not a dotted IPv4 address\n", host.c_str());
    return refused;
  }
  long port = 0;
  if (!parseLong(positional[1], 1, 65535, &port)) {
    fprintf(stderr, "q4ping: bad port %s\n", positional[1]);
    return refused;
  }
  o->server = loopback::address(static_cast<u_short>(port), host.c_str());
  return Parsed::run;
}

// "connect failed: connection refused (error 10061)": the error in words,
// from the one table of Windows Sockets codes, and its number. A refused
// connection is what a health check meets when no server listens.
std::string socketError(const char* what, int error = WSAGetLastError()) {
  std::string text = std::string(what) + " failed";
  if (const q4wsa::Row* row = q4wsa::byNumber(error)) text += std::string(": ") + row->text;
  return text + " (error " + std::to_string(error) + ")";
}

// The bytes of one request: a native message or a Java body. The header's
// first bytes never read as the Java marker; the connection and the round
// trip go into the engine's part of the header, so that each request is
// unlike any other.
void fillRequest(const Options& o, int conn, long round, std::vector<char>* out) {
  out->assign(static_cast<size_t>(o.java ? o.body : kHeaderLen + o.body), 0);
  char* p = out->data();
  int bodyAt = 0;
  if (!o.java) {
    q4net::putHeader(p, 1, kHeaderLen, static_cast<uint16_t>(o.body));
    q4net::put32(p + 16, static_cast<uint32_t>(conn));
    q4net::put32(p + 20, static_cast<uint32_t>(round));
    bodyAt = kHeaderLen;
  }
  loopback::fillPattern(p + bodyAt, out->size() - static_cast<size_t>(bodyAt),
                        0x9E3779B9u ^ (static_cast<uint32_t>(conn) * 2654435761u) ^
                            static_cast<uint32_t>(round) * 40503u);
}

void runWorker(const Options& o, int index, Clock::time_point end, Worker* w) {
  std::vector<char> request, reply;
  reply.resize(static_cast<size_t>(o.java ? o.body : kHeaderLen + o.body));
  if (o.roundTrips > 0 && o.seconds == 0) w->latency.reserve(static_cast<size_t>(o.roundTrips));
  for (long round = 0;; round++) {
    if (o.seconds > 0) {
      if (stopNow.load(std::memory_order_relaxed) || Clock::now() >= end) break;
    } else if (round >= o.roundTrips) {
      break;
    }
    fillRequest(o, index, round, &request);
    Clock::time_point start = Clock::now();
    if (!loopback::sendAll(w->socket, request.data(), request.size())) {
      w->failure = socketError("send");
      break;
    }
    int rc = loopback::recvAll(w->socket, reply.data(), reply.size());
    if (rc <= 0) {
      w->failure = rc == 0 ? std::string("the server closed the connection") : socketError("recv");
      break;
    }
    w->latency.push_back(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
    if (memcmp(request.data(), reply.data(), request.size()) != 0) {
      size_t at = 0;
      while (request[at] == reply[at]) at++;
      w->failure =
          "round trip " + std::to_string(round) + ": echo differs at byte " + std::to_string(at);
      break;
    }
    w->done++;
  }
  if (!w->failure.empty()) stopNow.store(true);
  // Done: the connection goes now, not at the end of the run, so that behind
  // a balancer that queues connections the next one gets its place.
  closesocket(w->socket);
  w->socket = INVALID_SOCKET;
}

}  // namespace

int main(int argc, char** argv) {
  q4::openStandardHandles();
  Options o;
  WSADATA data;
  if (WSAStartup(0x0101, &data) != 0) {
    fprintf(stderr, "q4ping: WSAStartup failed\n");
    return 1;
  }
  int status = 0;
  Parsed parsed = parse(argc, argv, &o, &status);
  if (parsed != Parsed::run) {
    if (parsed == Parsed::refused) usage();
    WSACleanup();
    return status;
  }
  status = 0;
  // Watchdog: a run never outlives its limit, whatever the server does.
  std::thread([limit = o.limit] {
    std::this_thread::sleep_for(std::chrono::duration<double>(limit));
    fprintf(stderr, "q4ping: run exceeded %.0f seconds\n", limit);
    fflush(stderr);
    _Exit(3);
  }).detach();

  std::vector<Worker> workers(static_cast<size_t>(o.connections));
  for (int i = 0; i < o.connections; i++) {
    Worker& worker = workers[static_cast<size_t>(i)];
    loopback::Failure failure;
    worker.socket = loopback::connectAddress(o.server, {.noDelay = true}, &failure);
    if (worker.socket == INVALID_SOCKET) {
      fprintf(stderr, "q4ping: connection %d to %s:%u: %s\n", i + 1, inet_ntoa(o.server.sin_addr),
              static_cast<unsigned>(ntohs(o.server.sin_port)),
              socketError(failure.call, failure.error).c_str());
      status = 1;
      break;
    }
    char javaMarker[2];
    q4net::putBig16(javaMarker, NET4JAVA_MARKER);
    if (o.java && !loopback::sendAll(worker.socket, javaMarker, sizeof javaMarker)) {
      fprintf(stderr, "q4ping: connection %d: %s\n", i + 1, socketError("send").c_str());
      status = 1;
      break;
    }
  }

  if (status == 0 && o.idle > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(o.idle));
    printf("idle: %d connections held for %.1f s\n", o.connections, o.idle);
  } else if (status == 0) {
    Clock::time_point start = Clock::now();
    Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(o.seconds));
    std::vector<std::thread> threads;
    threads.reserve(workers.size());
    for (int i = 0; i < o.connections; i++) {
      threads.emplace_back(runWorker, std::cref(o), i, end, &workers[static_cast<size_t>(i)]);
    }
    for (std::thread& t : threads) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    long total = 0, least = -1, most = 0;
    std::vector<uint32_t> all;
    for (size_t i = 0; i < workers.size(); i++) {
      const Worker& w = workers[i];
      if (!w.failure.empty()) {
        fprintf(stderr, "q4ping: connection %zu: %s\n", i + 1, w.failure.c_str());
        status = 1;
      }
      total += w.done;
      least = least < 0 ? w.done : std::min(least, w.done);
      most = std::max(most, w.done);
      all.insert(all.end(), w.latency.begin(), w.latency.end());
    }
    std::sort(all.begin(), all.end());
    double mean = static_cast<double>(total) / o.connections;
    printf("q4ping: %d connections, body %d bytes, %s\n", o.connections, o.body,
           o.java ? "java" : "native");
    printf("round trips: %ld in %.3f s, %.0f per second\n", total, elapsed,
           elapsed > 0 ? static_cast<double>(total) / elapsed : 0.0);
    printf("latency us: p50 %u p90 %u p99 %u p99.9 %u max %u\n", q4ping::percentile(all, 0.50),
           q4ping::percentile(all, 0.90), q4ping::percentile(all, 0.99),
           q4ping::percentile(all, 0.999), all.empty() ? 0u : all.back());
    if (o.perConnection) {
      printf("per connection:");
      for (const Worker& w : workers) printf(" %ld", w.done);
      printf("\n");
    }
    double spread = 0;
    if (mean > 0) {
      spread = std::max(static_cast<double>(most) - mean, mean - static_cast<double>(least)) /
               mean * 100.0;
    }
    printf("fairness: min %ld max %ld mean %.1f largest deviation %.1f%%\n", least, most, mean,
           spread);
  }
  for (Worker& w : workers) {
    if (w.socket != INVALID_SOCKET) closesocket(w.socket);
  }
  fflush(stdout);
  WSACleanup();
  return status;
}
