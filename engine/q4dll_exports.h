// The engine's operations that the host and the transport call, one row
// each, in ordinal order:
//
//   ENGINE4_EXPORT(ordinal, name)   imported by ordinal
//   ENGINE4_EXPORT_BY_NAME(name)    imported by name (no ordinal of its own)
//
// The operations are declared in engine.h. This is the only place their
// ordinals are written: the build generates the engine's import library
// (engine/CMakeLists.txt) and, with the echo engine's own rows
// (echo/echo_exports.h), the echo engine's module definition from it
// (cmake/q4.cmake, q4_export_rows), and the binary check reads the generated
// definition. Keep one row per line: the build reads the rows with a regular
// expression.
#pragma once

#define ENGINE4_EXPORTS(ENGINE4_EXPORT, ENGINE4_EXPORT_BY_NAME) \
  ENGINE4_EXPORT(1, engine4contextInit)                         \
  ENGINE4_EXPORT(5, engine4error)                               \
  ENGINE4_EXPORT(6, engine4errorDescribe)                       \
  ENGINE4_EXPORT(7, engine4errorSet)                            \
  ENGINE4_EXPORT(8, engine4listAddAfter)                        \
  ENGINE4_EXPORT(9, engine4listRemove)                          \
  ENGINE4_EXPORT(12, engine4messageAlloc)                       \
  ENGINE4_EXPORT(13, engine4messageFree)                        \
  ENGINE4_EXPORT(14, engine4serverAlloc)                        \
  ENGINE4_EXPORT(15, engine4serverStep)                         \
  ENGINE4_EXPORT(16, engine4serverHalted)                       \
  ENGINE4_EXPORT(17, engine4serverFree)                         \
  ENGINE4_EXPORT(18, engine4serverNextMessage)                  \
  ENGINE4_EXPORT(19, engine4serverInit)                         \
  ENGINE4_EXPORT(20, engine4serverInitUndo)                     \
  ENGINE4_EXPORT(21, engine4serverName)                         \
  ENGINE4_EXPORT(22, engine4serverClientCount)                  \
  ENGINE4_EXPORT(23, engine4serverProcessMessage)               \
  ENGINE4_EXPORT(24, engine4serverProtocol)                     \
  ENGINE4_EXPORT(25, engine4restartRequest)                     \
  ENGINE4_EXPORT(26, engine4serverIdle)                         \
  ENGINE4_EXPORT(29, engine4alloc)                              \
  ENGINE4_EXPORT(31, engine4free)                               \
  ENGINE4_EXPORT_BY_NAME(c4ltoa45)                              \
  ENGINE4_EXPORT_BY_NAME(java4processMessage)
