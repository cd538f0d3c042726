// The Windows Sockets option levels, option names and send/receive flags
// that our layer translates, with their Windows Sockets 1.1 numbers: the one
// list of them. Our <winsock.h> defines the names from it; calls.cpp, which
// sees the C library's socket headers instead, expands the same rows into
// the translation, where each name stands for the system's own number.
//
//   Q4WS_LEVELS(X)    X(level, name, number)         level: SOCKET or TCP
//   Q4WS_OPTIONS(X)   X(level, name, number)
//   Q4WS_FLAGS(X)     X(name, number)
#pragma once

#define Q4WS_LEVELS(X)          \
  X(SOCKET, SOL_SOCKET, 0xffff) \
  X(TCP, IPPROTO_TCP, 6)

#define Q4WS_OPTIONS(X)           \
  X(SOCKET, SO_REUSEADDR, 0x0004) \
  X(SOCKET, SO_KEEPALIVE, 0x0008) \
  X(SOCKET, SO_LINGER, 0x0080)    \
  X(SOCKET, SO_SNDBUF, 0x1001)    \
  X(SOCKET, SO_RCVBUF, 0x1002)    \
  X(SOCKET, SO_ERROR, 0x1007)     \
  X(SOCKET, SO_TYPE, 0x1008)      \
  X(TCP, TCP_NODELAY, 0x0001)

#define Q4WS_FLAGS(X) \
  X(MSG_OOB, 0x1)     \
  X(MSG_PEEK, 0x2)
