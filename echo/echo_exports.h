// The echo engine's own diagnostics (echo.h), exported beside the engine's
// operations (engine/q4dll_exports.h) at ordinals clear of the engine's:
//
//   ECHO4_EXPORT(ordinal, name)
//
// The only place these ordinals are written; the build adds the rows to the
// echo engine's module definition. Keep one row per line: the build reads
// the rows with a regular expression.
#pragma once

#define ECHO4_EXPORTS(ECHO4_EXPORT)   \
  ECHO4_EXPORT(101, echo4halt)        \
  ECHO4_EXPORT(102, echo4port)        \
  ECHO4_EXPORT(103, echo4liveBlocks)  \
  ECHO4_EXPORT(104, echo4reportCount) \
  ECHO4_EXPORT(105, echo4clientLines)
