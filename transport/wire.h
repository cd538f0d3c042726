// The transport's wire format: the bytes a client and the server send each
// other over TCP. Written on the standard C headers alone (no Windows
// Sockets, no engine), so that a client, a tool or a test can build and read
// messages with it without linking the transport.
//
// The first two bytes a client sends, big-endian, tell its kind:
// NET4JAVA_MARKER is a Java client, anything else a native client whose
// first message begins with those two bytes. A native message is a 44-byte
// header, then the body; the header's multi-byte fields are little-endian,
// and the total on the wire is the first plus the second length.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <q4/littleendian.h>

// The stream start of a Java client and the one thing the transport itself
// sends to one, both big-endian 16-bit words.
enum {
  NET4JAVA_MARKER = 21700,      // stream start of a Java client (0x54 0xC4)
  NET4JAVA_DISCONNECT = 21800,  // Java disconnect notice (0x55 0x28)
};

// The native header: its length, the offsets of the fields the transport
// reads or writes (the other bytes belong to the engine), and the largest
// message the server takes (header and body; the engine's message buffer,
// ENGINE4MESSAGE_SIZE, is as large, which transport.h checks).
enum {
  NET4HEADER_LEN = 44,
  NET4MESSAGE_MAX = 8150,
  NET4OFFSET_CODE = 0,         // 16-bit message code
  NET4OFFSET_ID = 2,           // 32-bit connection id
  NET4OFFSET_FLAG1 = 10,       // byte, 1 in the disconnect notice
  NET4OFFSET_FLAG2 = 11,       // byte, 1 in the disconnect notice
  NET4OFFSET_LEN1 = 12,        // 16-bit unsigned first length
  NET4OFFSET_LEN2 = 14,        // 16-bit unsigned second length
  NET4DISCONNECT_CODE = 1800,  // message code of the native disconnect notice
};

namespace q4net {

// Little-endian fields of a native header, whatever the host's order.
using q4le::get16;
using q4le::get32;
using q4le::put16;
using q4le::put32;

// The big-endian 16-bit words of a Java client's stream: its marker, and
// the disconnect notice the transport sends it.
inline uint16_t getBig16(const char* p) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
inline void putBig16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v & 0xff);
}

// Writes what a client sets in the native header at p (NET4HEADER_LEN
// bytes): the message code and the two lengths. The other bytes (the
// connection id, the flags and the engine's part) are left as they are.
inline void putHeader(char* p, uint16_t code, uint16_t len1, uint16_t len2) {
  put16(p + NET4OFFSET_CODE, code);
  put16(p + NET4OFFSET_LEN1, len1);
  put16(p + NET4OFFSET_LEN2, len2);
}

// The fields of a native disconnect notice: code NET4DISCONNECT_CODE, the
// connection's id, both flags 1 and a first length of NET4HEADER_LEN. The
// transport sends the other bytes as its message buffer held them.
struct Notice {
  uint16_t code;  // message code
  uint32_t id;    // connection id
  uint8_t flag1;  // byte at NET4OFFSET_FLAG1
  uint8_t flag2;  // byte at NET4OFFSET_FLAG2
  uint16_t len1;  // first length: the bytes the notice takes on the wire
};

// Writes the native disconnect notice to connection id into the header at p
// (NET4HEADER_LEN bytes), the fields of Notice; the other bytes are left as
// they are. The total the notice takes on the wire is its first length.
inline void putNotice(char* p, uint32_t id) {
  put16(p + NET4OFFSET_CODE, NET4DISCONNECT_CODE);
  put32(p + NET4OFFSET_ID, id);
  p[NET4OFFSET_FLAG1] = 1;
  p[NET4OFFSET_FLAG2] = 1;
  put16(p + NET4OFFSET_LEN1, NET4HEADER_LEN);
}

// Reads the notice fields of the NET4HEADER_LEN bytes at p, as a client
// that has received them finds them; whether they are a notice is for the
// caller to judge from the fields.
inline Notice readNotice(const char* p) {
  Notice n;
  n.code = get16(p + NET4OFFSET_CODE);
  n.id = get32(p + NET4OFFSET_ID);
  n.flag1 = static_cast<uint8_t>(p[NET4OFFSET_FLAG1]);
  n.flag2 = static_cast<uint8_t>(p[NET4OFFSET_FLAG2]);
  n.len1 = get16(p + NET4OFFSET_LEN1);
  return n;
}

}  // namespace q4net
