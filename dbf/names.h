// File names the DOS way (an optional drive letter and colon, directories
// separated by backslashes, a name and an extension after a dot), a bounded
// text copy and the test for name characters.
//
// Names and paths are terminated texts in buffers the caller owns; sizes
// are 16-bit and count the terminator. Names these routines produce are
// upper-cased (ASCII letters only).
#pragma once

#include <stdint.h>

// Gives the name in `name` the extension `ext` (one leading dot of `ext`
// is skipped, at most three characters are used): added when the name has
// none, replaced when it has one and `replace` is not 0. Trailing blanks of
// the name are dropped first, and the whole name is upper-cased. `size` is
// the buffer's size; the result is cut so that it always fits, though a
// buffer of the trimmed length plus five always holds it whole.
void path4defaultExt(char* name, uint16_t size, const char* ext, int16_t replace);

// Gives a name that path4defaultExt (or c4toUpper) upper-cased back the
// case of `spelled`, the text it was made from: each character of `name`
// that is the upper-case form of the character at the same place in
// `spelled` becomes that character again; an added extension stays as it
// is. On a file system where case matters, the result names the file the
// caller typed.
void keepSpelledCase(char* name, const char* spelled);

// Joins `drive` (used only when exactly two characters and the name has no
// drive), `dir` (placed at the root; skipped when the name starts with a
// backslash) and `name` into `out`, bounded by `size`. No case change.
void path4build(char* out, uint16_t size, const char* drive, const char* dir, const char* name);

// Copies the part of `path` chosen by the flags into `out`, cut to size - 1
// characters and upper-cased: with `keepDir` from the path's start, else
// from its last component; with `keepExt` to its end, else up to the dot
// of the extension.
void path4part(char* out, uint16_t size, const char* path, int16_t keepDir, int16_t keepExt);

// The drive and directory part of `path` with its trailing separator,
// upper-cased, in `out`; returns its length, 0 when the path has none.
int16_t path4dir(char* out, uint16_t size, const char* path);

// Copies the characters after the first dot of the path's last component
// into `out`, at most `size` of them, not terminated, upper-cased; returns
// their number, 0 (leaving `out` alone) when there is no dot.
int16_t path4ext(char* out, uint16_t size, const char* path);

// Copies at most size - 1 characters of `src` into `dest` and terminates;
// returns the number copied. A size of 0 writes nothing and returns 0.
int16_t text4copy(char* dest, const char* src, uint16_t size);

// 1 for the ASCII letters, digits and the underscore (low eight bits of
// `c`), else 0.
int text4isNameChar(int c);
