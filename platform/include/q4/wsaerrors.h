// The one list of the Windows Sockets 1.1 error codes: name, number, the
// POSIX error that the POSIX layer maps to it (0: none of its own), and a
// text in words. The POSIX layer makes its errno map from it; the programs
// take the names and texts of their reports from it.
#pragma once

#include <stdint.h>

// Q4_WSA_ERRORS(X) calls X(name, number, posixError, text) once per code,
// in ascending order. posixError is only ever expanded by the POSIX layer.
#define Q4_WSA_ERRORS(X)                                                       \
  X(WSAEINTR, 10004, EINTR, "interrupted function call")                       \
  X(WSAEBADF, 10009, 0, "bad file handle")                                     \
  X(WSAEACCES, 10013, EACCES, "permission denied")                             \
  X(WSAEFAULT, 10014, EFAULT, "bad address")                                   \
  X(WSAEINVAL, 10022, EINVAL, "invalid argument")                              \
  X(WSAEMFILE, 10024, EMFILE, "too many open files")                           \
  X(WSAEWOULDBLOCK, 10035, EAGAIN, "operation would block")                    \
  X(WSAEINPROGRESS, 10036, EINPROGRESS, "operation now in progress")           \
  X(WSAEALREADY, 10037, EALREADY, "operation already in progress")             \
  X(WSAENOTSOCK, 10038, ENOTSOCK, "not a socket")                              \
  X(WSAEDESTADDRREQ, 10039, EDESTADDRREQ, "destination address required")      \
  X(WSAEMSGSIZE, 10040, EMSGSIZE, "message too long")                          \
  X(WSAEPROTOTYPE, 10041, EPROTOTYPE, "wrong protocol type for socket")        \
  X(WSAENOPROTOOPT, 10042, ENOPROTOOPT, "bad protocol option")                 \
  X(WSAEPROTONOSUPPORT, 10043, EPROTONOSUPPORT, "protocol not supported")      \
  X(WSAESOCKTNOSUPPORT, 10044, ESOCKTNOSUPPORT, "socket type not supported")   \
  X(WSAEOPNOTSUPP, 10045, EOPNOTSUPP, "operation not supported")               \
  X(WSAEPFNOSUPPORT, 10046, EPFNOSUPPORT, "protocol family not supported")     \
  X(WSAEAFNOSUPPORT, 10047, EAFNOSUPPORT, "address family not supported")      \
  X(WSAEADDRINUSE, 10048, EADDRINUSE, "address already in use")                \
  X(WSAEADDRNOTAVAIL, 10049, EADDRNOTAVAIL, "cannot assign requested address") \
  X(WSAENETDOWN, 10050, ENETDOWN, "network is down")                           \
  X(WSAENETUNREACH, 10051, ENETUNREACH, "network is unreachable")              \
  X(WSAENETRESET, 10052, ENETRESET, "network dropped connection on reset")     \
  X(WSAECONNABORTED, 10053, ECONNABORTED, "connection aborted")                \
  X(WSAECONNRESET, 10054, ECONNRESET, "connection reset by peer")              \
  X(WSAENOBUFS, 10055, ENOBUFS, "no buffer space available")                   \
  X(WSAEISCONN, 10056, EISCONN, "socket is already connected")                 \
  X(WSAENOTCONN, 10057, ENOTCONN, "socket is not connected")                   \
  X(WSAESHUTDOWN, 10058, ESHUTDOWN, "cannot send after socket shutdown")       \
  X(WSAETOOMANYREFS, 10059, ETOOMANYREFS, "too many references")               \
  X(WSAETIMEDOUT, 10060, ETIMEDOUT, "connection timed out")                    \
  X(WSAECONNREFUSED, 10061, ECONNREFUSED, "connection refused")                \
  X(WSAELOOP, 10062, ELOOP, "cannot translate name")                           \
  X(WSAENAMETOOLONG, 10063, ENAMETOOLONG, "name too long")                     \
  X(WSAEHOSTDOWN, 10064, EHOSTDOWN, "host is down")                            \
  X(WSAEHOSTUNREACH, 10065, EHOSTUNREACH, "no route to host")                  \
  X(WSAENOTEMPTY, 10066, ENOTEMPTY, "directory not empty")                     \
  X(WSAEPROCLIM, 10067, 0, "too many processes")                               \
  X(WSAEUSERS, 10068, EUSERS, "user quota exceeded")                           \
  X(WSAEDQUOT, 10069, EDQUOT, "disk quota exceeded")                           \
  X(WSAESTALE, 10070, ESTALE, "stale file handle reference")                   \
  X(WSAEREMOTE, 10071, EREMOTE, "item is remote")                              \
  X(WSASYSNOTREADY, 10091, 0, "network subsystem is unavailable")              \
  X(WSAVERNOTSUPPORTED, 10092, 0, "Windows Sockets version out of range")      \
  X(WSANOTINITIALISED, 10093, 0, "Windows Sockets not yet started")            \
  X(WSAHOST_NOT_FOUND, 11001, 0, "host not found")                             \
  X(WSATRY_AGAIN, 11002, 0, "host not found, or the server failed")            \
  X(WSANO_RECOVERY, 11003, 0, "non-recoverable error")                         \
  X(WSANO_DATA, 11004, 0, "valid name, no data record of requested type")

namespace q4wsa {

// The detail number a report gives for a Windows Sockets error: the codes
// above become 80273 to 80322 in their order. Other numbers go through the
// same arithmetic and are then not unique.
constexpr int32_t detailOf(int error) {
  int32_t e = error - 10000;
  if (e > 1000) e -= 907;
  if (e > 90) e -= 19;
  if (e > 34) e -= 10;
  if (e > 23) e -= 1;
  if (e > 21) e -= 7;
  if (e > 12) e -= 3;
  if (e > 8) e -= 4;
  return e - 4 + 80273;
}

struct Row {
  const char* name;
  int number;
  const char* text;
};

#define Q4_WSA_ROW(name, number, posixError, text) {#name, number, text},
inline constexpr Row kRows[] = {Q4_WSA_ERRORS(Q4_WSA_ROW)};
#undef Q4_WSA_ROW

// The row of a Windows Sockets error number, null when it is none of them.
constexpr const Row* byNumber(int number) {
  for (const Row& r : kRows) {
    if (r.number == number) return &r;
  }
  return nullptr;
}

// The row whose detail number is `detail`, null when none has it.
constexpr const Row* byDetail(int32_t detail) {
  for (const Row& r : kRows) {
    if (detailOf(r.number) == detail) return &r;
  }
  return nullptr;
}

}  // namespace q4wsa
