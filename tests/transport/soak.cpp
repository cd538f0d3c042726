// transport_soak: round trips against a q4echo process from many clients in
// turn, at most a given number at once, some of them resetting in the middle
// of a message. Every echo is checked byte for byte. At the end the server's
// descriptors must be back where they started and the server must stop with
// no engine block live.
//
//   transport_soak [--round-trips N] [--clients C] [--at-once A] [--server PATH]
//
// Exit status 0 when every well-behaved client was served without error and
// nothing was left behind; 1 otherwise (the reason on standard error).
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/transport/echo_process.h"
#include "tests/transport/socket_helpers.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

struct Options {
  long roundTrips = 1000000;
  int clients = 200;
  int atOnce = 63;
  const char* server = Q4ECHO_PATH;
};

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--round-trips") {
      o->roundTrips = atol(v);
    } else if (a == "--clients") {
      o->clients = atoi(v);
    } else if (a == "--at-once") {
      o->atOnce = atoi(v);
    } else if (a == "--server") {
      o->server = v;
    } else {
      return false;
    }
  }
  return o->roundTrips > 0 && o->clients > 0 && o->atOnce > 0 && o->atOnce <= 63;
}

// The message of round r of client k: a body of a size and bytes of their own.
std::string messageOf(int client, long round) {
  uint16_t body = static_cast<uint16_t>((client * 131 + round * 31) % 3000);
  std::string m = loop::nativeMessage(44, body, 'a');
  loopback::fillPattern(
      m.data() + 44, body,
      static_cast<uint32_t>(client) * 2654435761u + static_cast<uint32_t>(round) + 1);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    fprintf(stderr,
            "usage: transport_soak [--round-trips N] [--clients C] [--at-once A (1-63)] "
            "[--server PATH]\n");
    return 2;
  }
  loop::Started sockets;
  loop::EchoProcess server(o.server);
  if (server.port() == 0) {
    fprintf(stderr, "transport_soak: the server did not start\n");
    return 1;
  }
  int fds0 = server.descriptors();

  std::atomic<long> done{0};
  std::atomic<long> sessions{0}, resets{0}, errors{0};
  std::atomic<int> nextClient{0};
  auto start = steady_clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < o.atOnce; w++) {
    workers.emplace_back([&] {
      while (done.load() < o.roundTrips && errors.load() == 0) {
        int client = nextClient++ % o.clients;
        long session = sessions++;
        // Every seventh client of a turn resets in the middle of a message.
        bool resets_ = client % 7 == 3;
        long rounds = 1 + (session * 7 + client) % 200;
        SOCKET s = loop::connectTo(server.port(), {.noDelay = true});
        if (s == INVALID_SOCKET) {
          fprintf(stderr, "transport_soak: client %d: connect failed (%d)\n", client,
                  WSAGetLastError());
          errors++;
          return;
        }
        for (long r = 0; r < rounds && done.load() < o.roundTrips; r++) {
          std::string m = messageOf(client, r);
          if (resets_ && r == 2) {
            loop::sendAll(s, m.substr(0, m.size() / 2 + 1));
            loop::reset(s);
            s = INVALID_SOCKET;
            resets++;
            break;
          }
          if (!loop::sendAll(s, m) || loop::readWithin(s, m.size(), 10000) != m) {
            fprintf(stderr, "transport_soak: client %d round %ld: no echo or a wrong one\n", client,
                    r);
            errors++;
            break;
          }
          done++;
        }
        if (s != INVALID_SOCKET) closesocket(s);
      }
    });
  }
  for (std::thread& t : workers) t.join();
  double seconds = std::chrono::duration<double>(steady_clock::now() - start).count();

  // Everything the clients held is given back.
  auto end = steady_clock::now() + milliseconds(10000);
  while (server.descriptors() != fds0 && steady_clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  int fds = server.descriptors();
  int status = server.stop();
  printf(
      "transport_soak: %ld round trips in %.2f s (%.0f/s), %ld sessions of %d clients, at most "
      "%d at once, %ld reset mid-message, %ld errors; server descriptors %d before, %d after; "
      "server exit %d%s\n",
      done.load(), seconds, static_cast<double>(done.load()) / seconds, sessions.load(), o.clients,
      o.atOnce, resets.load(), errors.load(), fds0, fds, status,
      status == 0 ? " (no engine block live)" : "");
  bool ok = errors.load() == 0 && done.load() >= o.roundTrips && fds == fds0 && status == 0;
  if (!ok) fprintf(stderr, "transport_soak: FAILED\n%s", server.tail().c_str());
  return ok ? 0 : 1;
}
