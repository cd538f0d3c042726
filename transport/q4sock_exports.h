// The transport's exported operations, one row each, in ordinal order:
//
//   Q4SOCK_EXPORT(ordinal, name, member)
//
// ordinal: where the Windows build exports the operation (by name as well);
// name:    the operation, declared in transport.h;
// member:  the TransportApi member that holds it once the echo engine has loaded
//          the library (echo/loader.h).
//
// This is the only place the ordinals are written. The build generates the
// Windows module definition of Q4SOCK and the POSIX list of expected exports
// from it (cmake/q4.cmake, q4_export_rows), the echo engine's loader expands
// it, and the binary check reads the generated definition. Keep one row per
// line: the build reads the rows with a regular expression.
#pragma once

#define Q4SOCK_EXPORTS(Q4SOCK_EXPORT)                                         \
  Q4SOCK_EXPORT(1, connection4netAlloc, connectionAlloc)                      \
  Q4SOCK_EXPORT(2, connection4netDestId, connectionDestId)                    \
  Q4SOCK_EXPORT(3, connection4netDisconnect, connectionDisconnect)            \
  Q4SOCK_EXPORT(4, connection4netDisconnected, connectionDisconnected)        \
  Q4SOCK_EXPORT(5, connection4netFree, connectionFree)                        \
  Q4SOCK_EXPORT(6, connection4netId, connectionId)                            \
  Q4SOCK_EXPORT(7, connection4netInit, connectionInit)                        \
  Q4SOCK_EXPORT(8, connection4netInitUndo, connectionInitUndo)                \
  Q4SOCK_EXPORT(9, connection4netMessageLen, connectionMessageLen)            \
  Q4SOCK_EXPORT(10, connection4netSend, connectionSend)                       \
  Q4SOCK_EXPORT(11, connection4netUserId, connectionUserId)                   \
  Q4SOCK_EXPORT(12, socket4netAlloc, socketAlloc)                             \
  Q4SOCK_EXPORT(13, socket4netConnectClient, socketConnectClient)             \
  Q4SOCK_EXPORT(14, socket4netConnected, socketConnected)                     \
  Q4SOCK_EXPORT(15, socket4netFree, socketFree)                               \
  Q4SOCK_EXPORT(16, socket4netInitServer, socketInitServer)                   \
  Q4SOCK_EXPORT(17, socket4netInitUndo, socketInitUndo)                       \
  Q4SOCK_EXPORT(18, socket4netReceive, socketReceive)                         \
  Q4SOCK_EXPORT(19, socket4netShutdownAdvertising, socketShutdownAdvertising) \
  Q4SOCK_EXPORT(20, socket4netYield, socketYield)                             \
  Q4SOCK_EXPORT(21, connection4netConnected, connectionConnected)
