// A minimal epoll echo server with the framing of the server's transport, for
// comparison in the benchmark: the first two bytes of a stream 0x54 0xC4 make
// it a Java stream whose bytes are echoed as they come; any other stream is a
// run of native messages (a 44-byte header whose 16-bit little-endian lengths
// at offsets 12 and 14 add up to the total, at most 8150), each answered with
// the same bytes once it is whole. A message that cannot fit ends the
// connection.
//
//   epoll_echo [port]     prints "listening on port N", runs until SIGINT/SIGTERM
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "transport/wire.h"

namespace {

constexpr size_t kHeaderLen = NET4HEADER_LEN;
constexpr size_t kMessageMax = NET4MESSAGE_MAX;

volatile sig_atomic_t stopping = 0;

void onSignal(int) {
  stopping = 1;
}

struct Client {
  int fd = -1;
  int kind = 0;           // 0 unknown, 1 Java, 2 native
  std::vector<char> in;   // bytes received and not yet answered
  std::vector<char> out;  // bytes still to send
  size_t outAt = 0;       // first byte of out not yet sent
  bool writing = false;   // EPOLLOUT is armed
};

// Moves whole messages (or, for Java, every byte) from in to out; false when
// the stream cannot be framed.
bool frame(Client* c) {
  size_t at = 0;
  if (c->kind == 0 && c->in.size() >= 2) {
    bool java = q4net::getBig16(c->in.data()) == NET4JAVA_MARKER;
    c->kind = java ? 1 : 2;
    if (java) at = 2;
  }
  if (c->kind == 1) {
    c->out.insert(c->out.end(), c->in.begin() + static_cast<long>(at), c->in.end());
    c->in.clear();
    return true;
  }
  while (c->kind == 2 && c->in.size() - at >= kHeaderLen) {
    const char* header = &c->in[at];
    size_t total = static_cast<size_t>(q4net::get16(header + NET4OFFSET_LEN1)) +
                   q4net::get16(header + NET4OFFSET_LEN2);
    if (total < kHeaderLen || total > kMessageMax) return false;
    if (c->in.size() - at < total) break;
    c->out.insert(c->out.end(), c->in.begin() + static_cast<long>(at),
                  c->in.begin() + static_cast<long>(at + total));
    at += total;
  }
  c->in.erase(c->in.begin(), c->in.begin() + static_cast<long>(at));
  return true;
}

// Sends what out holds; false when the peer is gone.
bool flush(Client* c) {
  while (c->outAt < c->out.size()) {
    ssize_t n = send(c->fd, c->out.data() + c->outAt, c->out.size() - c->outAt, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    c->outAt += static_cast<size_t>(n);
  }
  c->out.clear();
  c->outAt = 0;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int port = argc > 1 ? atoi(argv[1]) : 8091;
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 128) != 0) {
    perror("epoll_echo: listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  printf("listening on port %u\n", ntohs(addr.sin_port));
  fflush(stdout);

  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev;
  memset(&ev, 0, sizeof ev);
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // null marks the listener
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);

  std::vector<char> chunk(65536);
  epoll_event events[128];
  while (!stopping) {
    int n = epoll_wait(ep, events, 128, 1000);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      perror("epoll_echo: epoll_wait");
      break;
    }
    for (int i = 0; i < n; i++) {
      Client* c = static_cast<Client*>(events[i].data.ptr);
      if (!c) {
        for (;;) {
          int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          Client* nc = new Client;
          nc->fd = fd;
          epoll_event cev;
          memset(&cev, 0, sizeof cev);
          cev.events = EPOLLIN | EPOLLRDHUP;
          cev.data.ptr = nc;
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
        }
        continue;
      }
      bool alive = true;
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        for (;;) {
          ssize_t got = recv(c->fd, chunk.data(), chunk.size(), 0);
          if (got > 0) {
            c->in.insert(c->in.end(), chunk.data(), chunk.data() + got);
            continue;
          }
          if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          if (got < 0 && errno == EINTR) continue;
          alive = false;
          break;
        }
        if (alive) alive = frame(c);
      }
      if (alive) alive = flush(c);
      if (alive && c->writing != !c->out.empty()) {
        c->writing = !c->out.empty();
        epoll_event cev;
        memset(&cev, 0, sizeof cev);
        cev.events = EPOLLIN | EPOLLRDHUP | (c->writing ? static_cast<uint32_t>(EPOLLOUT) : 0u);
        cev.data.ptr = c;
        epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &cev);
      } else if (!alive) {
        epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
        close(c->fd);
        delete c;
      }
    }
  }
  close(ep);
  close(listener);
  return 0;
}
