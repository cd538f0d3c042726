// The fuzz harness: arbitrary bytes treated as a data file.
#include "tests/fuzz/dbf_open_harness.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "dbf/context.h"
#include "dbf/date.h"
#include "dbf/field.h"
#include "dbf/table.h"

namespace {

// Records visited per input at most.
constexpr int32_t kRecordLimit = 64;

// The folder that holds the input file: made once per process, removed at
// its end.
struct InputFolder {
  std::string dir;
  std::string file;
  InputFolder() {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/q4fuzz_XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    dir = tmpl;
    file = dir + "/INPUT.DBF";
  }
  // The file goes first, since rmdir removes only an empty folder.
  ~InputFolder() {
    unlink(file.c_str());
    rmdir(dir.c_str());
  }
};

const std::string& fileName() {
  // Built on the first call and destroyed at normal process exit, so all inputs of a process share
  // one path.
  static InputFolder folder;
  return folder.file;
}

void readEveryWay(const FieldDesc4* f) {
  double sink = 0;
  const char* text = f4getText(f);
  sink += static_cast<double>(strlen(text));
  sink += f4getNumber(f);
  sink += f4getLong(f);
  sink += f4getChar(f);
  double d = 0;
  f4getNumberInto(f, &d);
  sink += d;
  sink += f4memo_len(f);
  char dest[16];
  sink += f4memo_ncpy(f, dest, sizeof dest);
  const char* s = f4memo_str(f);
  if (s) sink += static_cast<double>(strlen(s));
  if (f4memo_ptr(f)) sink += 1;
  // The width comes from the input, so a 'D' field can be narrower than the eight digits of a
  // CCYYMMDD date; such a field skips the date calls.
  if (f4kind(f) == 'D' && f4width(f) >= 8) {
    char picture[] = "MMM DD, CCYY";
    char out[sizeof picture];
    day4toPicture(f4bytes(f), out, picture);
    sink += day4weekday(f4bytes(f));
  }
  // Keeps the reads from being optimised away.
  volatile double keep = sink;
  (void)keep;
}

// Assigns every field of the current record one way or another.
void changeEveryField(Table4* t, uint8_t how) {
  for (int16_t i = 1; i <= table4fieldCount(t); ++i) {
    const FieldDesc4* f = table4field(t, i);
    // The sum is an int and does not wrap at 255: with how 255, field 1 gives 256 % 6 = 4, the
    // memo text. Neighbouring fields get different setters.
    switch ((how + i) % 6) {
      case 0:
        f4setText(f, "fuzzed text that is longer than most fields");
        break;
      case 1:
        f4setNumber(f, -12345.678);
        break;
      case 2:
        f4setLong(f, 2451545);
        break;
      case 3:
        f4setChar(f, 'T');
        break;
      case 4:
        f4memoSetText(f, "memo");
        break;
      default:
        f4setBlank(f);
        break;
    }
  }
}

}  // namespace

int q4dbfFuzzOne(const uint8_t* data, size_t size) {
  const std::string& name = fileName();
  FILE* out = fopen(name.c_str(), "wb");
  if (!out) return 0;
  if (size > 0) fwrite(data, 1, size, out);
  fclose(out);

  Context4 ctx;
  context4init(&ctx);
  ctx.errDisplayOff = 1;
  // The options come from the file's own first byte, which is still part of the data: 0x03 turns
  // both on, 0x02 only exclusiveOpen.
  ctx.errMissingRecord = size > 0 && (data[0] & 1);
  ctx.exclusiveOpen = size > 0 && (data[0] & 2);
  Table4* t = table4open(&ctx, name.c_str());
  if (t) {
    table4fieldNumber(t, "NAME");
    table4recordCount(t);
    int16_t r = table4top(t);
    // Record n is current inside the body; a nonzero result from table4top or table4go ends the
    // walk.
    for (int32_t n = 1; n <= kRecordLimit && r == 0; ++n) {
      for (int16_t i = 1; i <= table4fieldCount(t); ++i) readEveryWay(table4field(t, i));
      table4deleted(t);
      if (n == 1) changeEveryField(t, size > 1 ? data[1] : 0);
      // Drops any error the reads or assignments left, so that the move to the next record starts
      // without it.
      context4setError(&ctx, 0);
      r = table4go(t, n + 1);
    }
    context4setError(&ctx, 0);
    table4bottom(t);
    table4goEof(t);
    table4close(t);
  }
  context4shutdown(&ctx);
  unlink(name.c_str());
  return 0;
}
