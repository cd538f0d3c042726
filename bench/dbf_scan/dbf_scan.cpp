// Scan benchmark: writes a data file of N records (default 1,000,000), then
// scans it with the library (table4top, table4go through every record,
// f4getText on every field), opened exclusive and shared, and with shapelib (DBFReadStringAttribute
// on every field of every record), best of three runs each, and prints the records per second of
// both, their ratio, and the library's heap in use after a scan of N records and of N / 1000
// records.
#include <malloc.h>
#include <shapefil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "dbf/context.h"
#include "dbf/field.h"
#include "dbf/table.h"

namespace {

struct Field {
  const char* name;
  char type;
  int width;
  int decimals;
};

// A configuration-like record: 85 bytes with the deletion mark.
const Field fields[] = {{"NAME", 'C', 20, 0},  {"PORT", 'N', 5, 0},  {"SINCE", 'D', 8, 0},
                        {"ACTIVE", 'L', 1, 0}, {"RATE", 'N', 10, 2}, {"NOTE", 'C', 40, 0}};
constexpr int fieldCount = sizeof fields / sizeof fields[0];

void put16(unsigned char* p, unsigned v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// Writes the file with `records` records; returns false on failure.
bool writeFile(const std::string& path, long records) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  int width = 1;
  for (const Field& fd : fields) width += fd.width;
  unsigned headerLen = 32 + 32 * fieldCount + 1;
  unsigned char h[32] = {0x03, 126, 12, 22};
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<unsigned char>(records >> (8 * i));
  put16(h + 8, headerLen);
  put16(h + 10, static_cast<unsigned>(width));
  fwrite(h, 1, 32, f);
  for (const Field& fd : fields) {
    unsigned char d[32] = {};
    memcpy(d, fd.name, strlen(fd.name));
    d[11] = static_cast<unsigned char>(fd.type);
    d[16] = static_cast<unsigned char>(fd.width);
    d[17] = static_cast<unsigned char>(fd.decimals);
    fwrite(d, 1, 32, f);
  }
  fputc('\r', f);
  std::string rec;
  for (long n = 1; n <= records; ++n) {
    char buf[128];
    snprintf(buf, sizeof buf, " %-20.20s%5ld%04ld%02ld%02ld%c%10.2f%-40.40s", "server-name",
             n % 100000, 1990 + n % 30, 1 + n % 12, 1 + n % 28, (n & 1) ? 'T' : 'F', n / 7.0,
             "a note about this record");
    fwrite(buf, 1, static_cast<size_t>(width), f);
  }
  fputc(0x1A, f);
  return fclose(f) == 0;
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

size_t heapInUse() {
  return mallinfo2().uordblks;
}

// Scans through the library; returns the seconds taken, -1 on failure, and
// the heap in use at the end of the scan in *heap.
double scanOurs(const std::string& name, long records, bool exclusive, size_t* checksum,
                size_t* heap) {
  Context4 ctx;
  context4init(&ctx);
  ctx.exclusiveOpen = exclusive ? 1 : 0;
  auto start = std::chrono::steady_clock::now();
  Table4* t = table4open(&ctx, name.c_str());
  if (!t) return -1;
  int16_t count = table4fieldCount(t);
  size_t sum = 0;
  int16_t r = table4top(t);
  for (long n = 1; n <= records && r == 0; ++n) {
    for (int16_t i = 1; i <= count; ++i)
      sum += static_cast<unsigned char>(f4getText(table4field(t, i))[0]);
    r = n < records ? table4go(t, n + 1) : 0;
  }
  auto end = std::chrono::steady_clock::now();
  *heap = heapInUse();
  table4close(t);
  context4shutdown(&ctx);
  *checksum = sum;
  return r == 0 ? seconds(start, end) : -1;
}

double scanShapelib(const std::string& path, long records, size_t* checksum) {
  auto start = std::chrono::steady_clock::now();
  DBFHandle h = DBFOpen(path.c_str(), "rb");
  if (!h) return -1;
  int count = DBFGetFieldCount(h);
  long n = DBFGetRecordCount(h);
  size_t sum = 0;
  for (long i = 0; i < n && i < records; ++i) {
    for (int j = 0; j < count; ++j) {
      const char* s = DBFReadStringAttribute(h, static_cast<int>(i), j);
      sum += s ? static_cast<unsigned char>(s[0]) : 0;
    }
  }
  auto end = std::chrono::steady_clock::now();
  DBFClose(h);
  *checksum = sum;
  return seconds(start, end);
}

}  // namespace

int main(int argc, char** argv) {
  long records = argc > 1 ? atol(argv[1]) : 1000000;
  if (records < 1000) records = 1000;
  char dir[] = "/tmp/q4scan_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string path = std::string(dir) + "/scan.dbf";
  std::string name = std::string(dir) + "/SCAN.DBF";  // the library's upper-cased name
  if (!writeFile(path, records)) return 1;

  double ours = 1e30, shared = 1e30, theirs = 1e30;
  size_t sumOurs = 0, sumTheirs = 0, heapFull = 0, heapSmall = 0, heapShared = 0;
  for (int run = 0; run < 3; ++run) {
    double a = scanOurs(name, records, true, &sumOurs, &heapFull);
    double s = scanOurs(name, records, false, &sumOurs, &heapShared);
    double b = scanShapelib(path, records, &sumTheirs);
    if (a < 0 || s < 0 || b < 0) {
      fprintf(stderr, "scan failed\n");
      return 1;
    }
    ours = a < ours ? a : ours;
    shared = s < shared ? s : shared;
    theirs = b < theirs ? b : theirs;
  }
  size_t smallSum = 0;
  size_t before = heapInUse();
  scanOurs(name, records / 1000, true, &smallSum, &heapSmall);

  printf("records: %ld, record width 85, %d fields\n", records, fieldCount);
  printf("library, exclusive open (reads ahead): %12.0f records/s\n", records / ours);
  printf("library, shared open (reads each time):  %12.0f records/s\n", records / shared);
  printf("shapelib DBFReadStringAttribute:        %12.0f records/s\n", records / theirs);
  printf("ratio library / shapelib: exclusive %.2f, shared %.2f\n", theirs / ours, theirs / shared);
  printf(
      "heap in use during a scan of %ld records: %zu bytes; of %ld records: %zu bytes "
      "(%+ld); before the scans %zu\n",
      records, heapFull, records / 1000, heapSmall,
      static_cast<long>(heapFull) - static_cast<long>(heapSmall), before);
  printf("checksums: %zu %zu\n", sumOurs, sumTheirs);
  unlink(path.c_str());
  rmdir(dir);
  return 0;
}
