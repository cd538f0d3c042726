// Shared handles of the DOS layer read their file through a shared mapping:
// what another process writes, cuts or appends must show at the next read
// exactly as a pread of the file shows it, a cut under a scan must end in
// short reads rather than a fault, and a SIGBUS that is not the layer's must
// still reach the handler that was there before.
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <setjmp.h>
#include <share.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <q4/fault.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/dos/calls.h"
#include "tests/dbf/fixture.h"

namespace {

constexpr int kRecordWidth = 85;

// The byte every writer puts at offset `o`: never zero, so that a zero byte
// read can only come from a cut or a zero-filled extension.
char canonical(long o) {
  return static_cast<char>('A' + (o * 7 + o / 97) % 26);
}

std::string canonicalBytes(long from, long to) {
  std::string s;
  for (long o = from; o < to; ++o) s += canonical(o);
  return s;
}

std::atomic<int> maps{0};
std::atomic<int> unmaps{0};

void* countingMmap(void* at, size_t n, int prot, int flags, int fd, off_t offset) {
  void* m = ::mmap(at, n, prot, flags, fd, offset);
  if (m != MAP_FAILED) ++maps;
  return m;
}

int countingMunmap(void* at, size_t n) {
  ++unmaps;
  return ::munmap(at, n);
}

// Another program with the file open: a child process that carries out one
// command at a time on its own descriptor and answers when it is done.
class Writer {
 public:
  enum Op : char { write, cut, extend, quit };

  explicit Writer(const std::string& path) {
    int toChild[2], toParent[2];
    if (pipe(toChild) != 0 || pipe(toParent) != 0) abort();
    pid_ = fork();
    if (pid_ < 0) abort();
    if (pid_ == 0) {
      close(toChild[1]);
      close(toParent[0]);
      serve(path, toChild[0], toParent[1]);
    }
    close(toChild[0]);
    close(toParent[1]);
    out_ = toChild[1];
    in_ = toParent[0];
  }
  ~Writer() {
    send(quit, 0, 0);
    close(out_);
    close(in_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  // write: canonical bytes over [a, b); cut: the file cut to a bytes;
  // extend: the file lengthened with zero bytes to a.
  void run(Op op, long a, long b) {
    Command c{op, a, b};
    char done = 0;
    if (::write(out_, &c, sizeof c) != sizeof c || read(in_, &done, 1) != 1) {
      ADD_FAILURE() << "the writer process is gone";
    }
  }

  // Asks for a command without waiting for its end.
  void send(Op op, long a, long b) {
    Command c{op, a, b};
    if (::write(out_, &c, sizeof c) != sizeof c) ADD_FAILURE() << "the writer process is gone";
  }
  void awaitAll(int count) {
    for (int i = 0; i < count; ++i) {
      char done = 0;
      if (read(in_, &done, 1) != 1) ADD_FAILURE() << "the writer process is gone";
    }
  }

 private:
  struct Command {
    Op op;
    long a;
    long b;
  };

  [[noreturn]] static void serve(const std::string& path, int in, int out) {
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) _exit(2);
    Command c;
    while (read(in, &c, sizeof c) == sizeof c) {
      bool ok = true;
      if (c.op == quit) _exit(0);
      if (c.op == write) {
        std::string bytes = canonicalBytes(c.a, c.b);
        ok = pwrite(fd, bytes.data(), bytes.size(), c.a) == static_cast<ssize_t>(bytes.size());
      } else {
        ok = ftruncate(fd, c.a) == 0;
      }
      char done = ok ? 1 : 0;
      if (::write(out, &done, 1) != 1 || !ok) _exit(3);
    }
    _exit(0);
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
};

class MappedReads : public ::testing::Test {
 protected:
  void SetUp() override {
    q4fault::disarm();
    q4dos::dosCalls.mmap = countingMmap;
    q4dos::dosCalls.munmap = countingMunmap;
    maps = 0;
    unmaps = 0;
    path = dir.file("scan.dbf");
    fixture::writeFile(path, canonicalBytes(0, 20000));
    oracle = open(path.c_str(), O_RDONLY);
    ASSERT_GE(oracle, 0);
  }
  void TearDown() override {
    close(oracle);
    q4dos::resetDosCalls();
    q4fault::disarm();
  }

  int openShared() {
    int h = -1;
    EXPECT_EQ(_sopen_s(&h, path.c_str(), _O_RDONLY | _O_BINARY, _SH_DENYNO, 0), 0);
    return h;
  }

  // Reads the record at `pos` through handle `h` and with pread, and
  // expects the same count and bytes.
  void expectAsPread(int h, long pos) {
    char got[kRecordWidth], want[kRecordWidth];
    ASSERT_EQ(_lseek(h, pos, SEEK_SET), pos);
    int n = _read(h, got, kRecordWidth);
    ssize_t m = pread(oracle, want, kRecordWidth, pos);
    ASSERT_EQ(n, m) << "at " << pos;
    EXPECT_EQ(std::string(got, n > 0 ? n : 0), std::string(want, m > 0 ? m : 0)) << "at " << pos;
    EXPECT_EQ(_lseek(h, 0, SEEK_CUR), pos + (n > 0 ? n : 0));
  }

  // Every record position up to 35000, in the order of a scan.
  void scanAsPread(int h) {
    for (long pos = 0; pos < 35000; pos += kRecordWidth) expectAsPread(h, pos);
  }

  fixture::TempDir dir;
  std::string path;
  int oracle = -1;
};

// Each change another process makes shows at the next read, record by
// record as a pread shows it: changed bytes, a cut at a page boundary (the
// pages past it fault), a cut inside a page (the rest of it reads as zero
// bytes), growth past the mapping, an empty file and a zero-filled extension.
TEST_F(MappedReads, ScanSeesEveryChangeOfAnotherProcessAtOnce) {
  int h = openShared();
  ASSERT_GE(h, 0);
  Writer writer(path);
  scanAsPread(h);
  EXPECT_GE(maps.load(), 1);

  const struct {
    Writer::Op op;
    long a, b;
  } steps[] = {
      {Writer::write, 5000, 5200},  {Writer::cut, 12288, 0},    {Writer::cut, 9000, 0},
      {Writer::write, 9000, 30000}, {Writer::cut, 0, 0},        {Writer::extend, 15000, 0},
      {Writer::write, 0, 20001},    {Writer::cut, 4097, 0},     {Writer::write, 4097, 34000},
      {Writer::cut, 33999, 0},      {Writer::extend, 34001, 0}, {Writer::cut, 1, 0},
  };
  long size = 20000;
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "step " << s.op << " " << s.a << " " << s.b);
    writer.run(s.op, s.a, s.b);
    int mapsBefore = maps.load();
    scanAsPread(h);
    long next = s.op == Writer::write ? std::max(size, s.b) : s.a;
    if (next > size) {
      EXPECT_GT(maps.load(), mapsBefore);  // grown: mapped again, not read with pread
    }
    size = next;
    // A record read again in the middle of the file, and the end of the file read twice.
    expectAsPread(h, 4080);
    long end = s.op == Writer::write ? s.b : s.a;
    expectAsPread(h, end > 40 ? end - 40 : 0);
    expectAsPread(h, end > 40 ? end - 40 : 0);
  }
  EXPECT_EQ(_close(h), 0);
  EXPECT_EQ(unmaps.load(), maps.load());  // every mapping is given back
}

// The handle's own writes and size changes show at once too.
TEST_F(MappedReads, OwnWritesAndCutsShowAtOnce) {
  int h = -1;
  ASSERT_EQ(_sopen_s(&h, path.c_str(), _O_RDWR | _O_BINARY, _SH_DENYNO, 0), 0);
  scanAsPread(h);
  ASSERT_GE(maps.load(), 1);
  ASSERT_EQ(_lseek(h, 170, SEEK_SET), 170);
  ASSERT_EQ(_write(h, "changed", 7), 7);
  expectAsPread(h, 170);
  ASSERT_EQ(_chsize_s(h, 8500), 0);
  scanAsPread(h);
  ASSERT_EQ(_lseek(h, 8500, SEEK_SET), 8500);
  ASSERT_EQ(_write(h, "appended past the mapping", 25), 25);
  expectAsPread(h, 8500);
  scanAsPread(h);
  EXPECT_EQ(_close(h), 0);
}

// A descriptor closed behind the layer's back (a plain close) and handed
// out again by the next open ends the old handle: its mapping is given back
// at once, and the new handle reads its own file from its start.
TEST_F(MappedReads, DescriptorClosedBehindTheLayerEndsItsHandle) {
  int h = openShared();
  ASSERT_GE(h, 0);
  ASSERT_EQ(_lseek(h, 700, SEEK_SET), 700);
  scanAsPread(h);
  ASSERT_EQ(maps.load(), 1);
  ASSERT_EQ(close(h), 0);
  std::string other = dir.file("other.dbf");
  fixture::writeFile(other, "the other file");
  int reused = -1;
  ASSERT_EQ(_sopen_s(&reused, other.c_str(), _O_RDONLY | _O_BINARY, _SH_DENYNO, 0), 0);
  if (reused != h) {
    _close(reused);
    GTEST_SKIP() << "the system gave the closed descriptor to nobody";
  }
  EXPECT_EQ(unmaps.load(), 1) << "the old handle's mapping is kept";
  EXPECT_EQ(_lseek(reused, 0, SEEK_CUR), 0);
  char got[32] = {0};
  EXPECT_EQ(_read(reused, got, sizeof got), 14);
  EXPECT_STREQ(got, "the other file");
  EXPECT_EQ(_filelength(reused), 14);
  EXPECT_EQ(_close(reused), 0);
  EXPECT_EQ(unmaps.load(), maps.load());
}

// A mapping that cannot be made leaves the handle reading with pread; it
// maps later once the fault is gone, and the read fault points still reach
// a mapped read.
TEST_F(MappedReads, FailingMappingFallsBackToPread) {
  int h = openShared();
  ASSERT_GE(h, 0);
  q4fault::arm("dos.map", 1, ENOMEM, true);
  scanAsPread(h);
  EXPECT_EQ(maps.load(), 0);
  EXPECT_TRUE(q4fault::fired());
  q4fault::disarm();
  scanAsPread(h);
  EXPECT_EQ(maps.load(), 1);

  q4fault::arm("dos.read", 1, EIO);
  char buf[kRecordWidth];
  ASSERT_EQ(_lseek(h, 850, SEEK_SET), 850);
  EXPECT_EQ(_read(h, buf, kRecordWidth), -1);
  EXPECT_EQ(errno, EIO);
  q4fault::armShort("dos.read", 1, 3);
  EXPECT_EQ(_read(h, buf, kRecordWidth), 3);
  EXPECT_EQ(std::string(buf, 3), canonicalBytes(850, 853));
  EXPECT_EQ(_close(h), 0);
}

// Scans in several threads, each through its own handle, while another
// process cuts the file and writes it back again and again: no read faults,
// none returns more than asked, and every byte read is the file's byte at its
// offset or a zero byte of a page being cut.
TEST_F(MappedReads, ScansSurviveAFileCutAndRegrownUnderThem) {
  Writer writer(path);
  constexpr int kRounds = 300;
  unsigned seed = 12345;
  for (int i = 0; i < kRounds; ++i) {
    seed = seed * 1103515245 + 12345;
    long size = static_cast<long>(seed >> 8) % 30000;
    writer.send(Writer::cut, size, 0);
    writer.send(Writer::write, size, 30000);
  }
  std::atomic<int> bad{0};
  std::atomic<long> reads{0};
  auto scan = [&] {
    int h = -1;
    if (_sopen_s(&h, path.c_str(), _O_RDONLY | _O_BINARY, _SH_DENYNO, 0) != 0) {
      ++bad;
      return;
    }
    for (int pass = 0; pass < 40; ++pass) {
      for (long pos = 0; pos < 30000; pos += kRecordWidth) {
        char buf[kRecordWidth];
        if (_lseek(h, pos, SEEK_SET) != pos) ++bad;
        int n = _read(h, buf, kRecordWidth);
        if (n < 0 || n > kRecordWidth) ++bad;
        for (int i = 0; i < n; ++i) {
          if (buf[i] != canonical(pos + i) && buf[i] != 0) ++bad;
        }
        ++reads;
      }
    }
    _close(h);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back(scan);
  for (std::thread& t : threads) t.join();
  writer.awaitAll(2 * kRounds);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(reads.load(), 3L * 40 * 353);
  EXPECT_EQ(unmaps.load(), maps.load());
}

// ---- SIGBUS that is not the layer's -----------------------------------------

sigjmp_buf childJump;
volatile sig_atomic_t childSignals = 0;

void childHandler(int, siginfo_t*, void*) {
  childSignals = childSignals + 1;
  siglongjmp(childJump, 1);
}

// Runs in a fresh process (see the test below): a handler installed before
// the layer's own one keeps every SIGBUS that is not the layer's.
int chainedHandlerChild(const std::string& path) {
  struct sigaction act {};
  act.sa_sigaction = childHandler;
  act.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&act.sa_mask);
  if (sigaction(SIGBUS, &act, nullptr) != 0) return 10;

  int h = -1;
  if (_sopen_s(&h, path.c_str(), _O_RDONLY | _O_BINARY, _SH_DENYNO, 0) != 0) return 11;
  char buf[kRecordWidth];
  // While the handler cannot be installed, nothing is mapped and reads go on.
  q4dos::dosCalls.sigaction = [](int, const struct sigaction*, struct sigaction*) {
    errno = EINVAL;
    return -1;
  };
  for (int i = 0; i < 40; ++i) {
    if (_read(h, buf, kRecordWidth) != kRecordWidth) return 22;
  }
  if (maps != 0) return 23;
  q4dos::dosCalls.sigaction = ::sigaction;
  for (int i = 0; i < 40; ++i) {
    if (_read(h, buf, kRecordWidth) != kRecordWidth) return 12;
  }
  if (maps != 1) return 24;
  if (truncate(path.c_str(), 0) != 0) return 13;
  if (_lseek(h, 8500, SEEK_SET) != 8500 || _read(h, buf, kRecordWidth) != 0) return 14;
  if (childSignals != 0) return 15;  // the layer's own fault stays the layer's

  // A fault of the program's own mapping past the end of the file.
  int fd = open(path.c_str(), O_RDWR);
  if (fd < 0 || ftruncate(fd, 100) != 0) return 16;
  volatile char* own =
      static_cast<volatile char*>(mmap(nullptr, 16384, PROT_READ, MAP_SHARED, fd, 0));
  if (own == MAP_FAILED) return 17;
  if (sigsetjmp(childJump, 1) == 0) {
    (void)own[12000];
    return 18;
  }
  if (childSignals != 1) return 19;
  // And one that is sent.
  if (sigsetjmp(childJump, 1) == 0) {
    raise(SIGBUS);
    return 20;
  }
  if (childSignals != 2) return 21;
  _close(h);
  return 0;
}

TEST_F(MappedReads, OtherSigbusReachesTheHandlerBeforeTheLayers) {
  // The layer installs its handler once per process, so the child is a
  // fresh one that has mapped nothing yet.
  if (const char* childPath = getenv("Q4_MAPPED_READ_CHILD")) {
    _exit(chainedHandlerChild(childPath));
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("Q4_MAPPED_READ_CHILD", path.c_str(), 1);
    execl("/proc/self/exe", "mapped_read_test",
          "--gtest_filter=MappedReads.OtherSigbusReachesTheHandlerBeforeTheLayers",
          static_cast<char*>(nullptr));
    _exit(99);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// With no handler before it, a SIGBUS that is not the layer's still ends
// the program as it would without the layer: a fault of the program's own
// mapping, and a signal sent.
TEST_F(MappedReads, OtherSigbusStillEndsTheProgram) {
  int h = openShared();
  ASSERT_GE(h, 0);
  scanAsPread(h);  // the layer's handler is in place
  for (bool sent : {false, true}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (sent) raise(SIGBUS);
      int fd = open(path.c_str(), O_RDONLY);
      volatile char* own =
          static_cast<volatile char*>(mmap(nullptr, 65536, PROT_READ, MAP_SHARED, fd, 0));
      if (own != MAP_FAILED) (void)own[40000];
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's handler was there before: it reports and ends the
    // program its own way.
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sent " << sent;
#else
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS)
        << "sent " << sent << " status " << status;
#endif
  }
  _close(h);
}

}  // namespace
