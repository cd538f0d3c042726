// The transport tests' loopback helpers: the loopback library (clients and
// listeners on 127.0.0.1, whole sends and reads) under the tests' names,
// with its sends and reads on strings.
#pragma once

#include <stdint.h>
#include <q4/waitone.h>
#include <winsock.h>

#include <string>

#include "loopback/loopback.h"
#include "transport/wire.h"

namespace loop {

// Windows Sockets started for the test's own sockets, the loopback address,
// clients and listeners: the loopback library.
using loopback::address;
using loopback::connectTo;
using loopback::connectWithin;
using loopback::listenLocal;
using loopback::portOf;
using loopback::Started;

// A native message of total length len1 + len2 (at least the header): the
// header's bytes numbered 0, 1, 2, ..., then its code and two lengths
// written over them, and the body filled with fill.
inline std::string nativeMessage(uint16_t len1, uint16_t len2, char fill = 'b', uint16_t code = 7) {
  uint32_t total = static_cast<uint32_t>(len1) + len2;
  std::string m(total < NET4HEADER_LEN ? uint32_t{NET4HEADER_LEN} : total, fill);
  for (int i = 0; i < NET4HEADER_LEN; i++) m[i] = static_cast<char>(i);
  q4net::putHeader(m.data(), code, len1, len2);
  return m;
}

// Sends all of bytes (blocking socket); false on failure.
inline bool sendAll(SOCKET s, const std::string& bytes) {
  return loopback::sendAll(s, bytes.data(), bytes.size());
}

// Reads exactly n bytes (blocking socket); fewer when the peer ends first.
inline std::string readBytes(SOCKET s, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  loopback::recvAll(s, out.data(), n, &got);
  out.resize(got);
  return out;
}

// Waits up to ms for s to become readable.
inline bool readable(SOCKET s, long ms) {
  return q4ws::waitOne(s, q4ws::Awaited::readable, ms) == 1;
}

// Closes s with a reset instead of an orderly end.
inline void reset(SOCKET s) {
  linger l;
  l.l_onoff = 1;
  l.l_linger = 0;
  setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  closesocket(s);
}

}  // namespace loop
