// Scan benchmark: writes a data file of N records (default 1,000,000), then
// scans it with the library (table4top, table4go through every record,
// f4getText on every field), opened exclusive and shared, and with shapelib
// (DBFReadStringAttribute on every field of every record), five rounds in
// which the three take turns at starting, and prints the median records per
// second of each with their range, the ratios of the medians, and the
// library's heap in use after a scan of N records and of N / 1000 records.
//
// Then the truncation case: a shared scan during which another process cuts
// the file to half its records when the scan reaches a quarter of them.
// The scan must go on to the end, reading the records that are left and
// finding the others missing (table4go returns 5 with missing record errors
// off); it prints what it read and found missing and how long it took.
#include <malloc.h>
#include <shapefil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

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
constexpr int kFieldCount = sizeof fields / sizeof fields[0];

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
  unsigned headerLen = 32 + 32 * kFieldCount + 1;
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

// The shared scan of the truncation case: another process cuts the file to
// `keep` records when the scan has read `at`. Returns the seconds taken (-1
// on failure) and counts the records read and found missing.
double scanWhileCut(const std::string& name, const std::string& path, long records, long at,
                    long keep, long* read, long* missing) {
  int go[2], done[2];
  if (pipe(go) != 0 || pipe(done) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    char c;
    if (::read(go[0], &c, 1) != 1) _exit(1);
    long width = 1;
    for (const Field& fd : fields) width += fd.width;
    long size = 32 + 32 * kFieldCount + 1 + keep * width;
    int ok = truncate(path.c_str(), size) == 0 ? 0 : 2;
    if (write(done[1], "x", 1) != 1) _exit(3);
    _exit(ok);
  }
  Context4 ctx;
  context4init(&ctx);
  ctx.errMissingRecord = 0;
  auto start = std::chrono::steady_clock::now();
  Table4* t = table4open(&ctx, name.c_str());
  if (!t) return -1;
  *read = 0;
  *missing = 0;
  int16_t r = table4top(t);
  for (long n = 1; n <= records; ++n) {
    if (r == 0) {
      ++*read;
      f4getText(table4field(t, 1));
    } else if (r == 5) {
      ++*missing;
    } else {
      break;
    }
    if (n == at) {
      char c;
      if (write(go[1], "x", 1) != 1 || ::read(done[0], &c, 1) != 1) return -1;
    }
    if (n < records) r = table4go(t, n + 1);
  }
  auto end = std::chrono::steady_clock::now();
  table4close(t);
  context4shutdown(&ctx);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return *read + *missing == records ? seconds(start, end) : -1;
}

struct Sampled {
  std::vector<double> rates;  // records per second, one per round
  double median() const {
    std::vector<double> v = rates;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  double min() const { return *std::min_element(rates.begin(), rates.end()); }
  double max() const { return *std::max_element(rates.begin(), rates.end()); }
};

void print(const char* label, const Sampled& s) {
  printf("%-40s %12.0f records/s  (range %.0f-%.0f)\n", label, s.median(), s.min(), s.max());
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

  constexpr int kRounds = 5;
  Sampled exclusive, shared, theirs;
  size_t sumOurs = 0, sumTheirs = 0, heapFull = 0, heapSmall = 0, heapShared = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Each round starts with another of the three.
    for (int k = 0; k < 3; ++k) {
      int which = (round + k) % 3;
      double t = which == 0   ? scanOurs(name, records, true, &sumOurs, &heapFull)
                 : which == 1 ? scanOurs(name, records, false, &sumOurs, &heapShared)
                              : scanShapelib(path, records, &sumTheirs);
      if (t <= 0) {
        fprintf(stderr, "scan failed\n");
        return 1;
      }
      (which == 0 ? exclusive : which == 1 ? shared : theirs).rates.push_back(records / t);
    }
  }
  size_t smallSum = 0;
  size_t before = heapInUse();
  scanOurs(name, records / 1000, true, &smallSum, &heapSmall);

  printf("records: %ld, record width 85, %d fields; medians of %d rounds\n", records, kFieldCount,
         kRounds);
  print("library, exclusive open (reads ahead):", exclusive);
  print("library, shared open (mapped):", shared);
  print("shapelib DBFReadStringAttribute:", theirs);
  printf("ratio library / shapelib: exclusive %.2f, shared %.2f\n",
         exclusive.median() / theirs.median(), shared.median() / theirs.median());
  printf(
      "heap in use during a scan of %ld records: %zu bytes; of %ld records: %zu bytes "
      "(%+ld); before the scans %zu\n",
      records, heapFull, records / 1000, heapSmall,
      static_cast<long>(heapFull) - static_cast<long>(heapSmall), before);
  printf("checksums: %zu %zu\n", sumOurs, sumTheirs);

  long read = 0, missing = 0;
  double cut = scanWhileCut(name, path, records, records / 4, records / 2, &read, &missing);
  if (cut < 0) {
    fprintf(stderr, "the scan under a cut did not end as it should\n");
    return 1;
  }
  printf(
      "shared scan, file cut to %ld records by another process at record %ld: %ld read, %ld "
      "missing, ended normally in %.3f s (%.0f records/s)\n",
      records / 2, records / 4, read, missing, cut, records / cut);
  unlink(path.c_str());
  rmdir(dir);
  return read == records / 2 && missing == records - records / 2 ? 0 : 1;
}
