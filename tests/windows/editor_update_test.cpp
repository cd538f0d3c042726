// Q4EDIT.EXE's update on the system's own file services: another program's
// handle, opened with sharing, stays open and working across the update;
// two editors looping on one file take turns and lose nothing; an editor
// ended in the middle of its update leaves a journal that the next run
// undoes. Every run is bounded in time.
#include <gtest/gtest.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/dbf/fixture.h"
#include "tests/windows/launch.h"

namespace {

using q4win::Launch;

// The longest one run of Q4EDIT.EXE may take.
constexpr DWORD kRunMs = 20000;

class WindowsUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    d.fields = {{"SERVERID", 'C', 10}, {"PORT", 'N', 5}, {"TIMEOUT", 'N', 5}};
    d.add({"MAIN", "  100", "  200"}).add({"SPARE", "  101", "  201"});
    path = dir.file("CONFIG.DBF");
    fixture::writeFile(path, d.bytes());
  }

  // Runs Q4EDIT.EXE with `args` in the scratch folder: its exit code, and
  // its output in *out.
  long edit(const std::string& args, std::string* out = nullptr) {
    Launch run("Q4EDIT.EXE", args, dir.path());
    EXPECT_TRUE(run.started()) << run.error();
    long code = run.exitCode(kRunMs);
    if (out) *out = run.out() + run.err();
    return code;
  }

  // The stored text of record `n`'s field at `offset`, `width` bytes wide.
  std::string field(int n, size_t offset, size_t width) {
    std::string bytes = fixture::readFile(path);
    size_t at = 32 + 32 * d.fields.size() + 1 + (n - 1) * d.width() + offset;
    return bytes.size() >= at + width ? bytes.substr(at, width) : "<cut>";
  }

  bool journalLeft() { return std::filesystem::exists(path + "-journal"); }

  fixture::TempDir dir;
  fixture::Dbf d;
  std::string path;
};

constexpr size_t kPort = 11;     // after the mark and SERVERID
constexpr size_t kTimeout = 16;  // after PORT

TEST_F(WindowsUpdate, HandleOpenElsewhereStaysOpenAndSeesTheUpdate) {
  int reader = -1, writer = -1;
  ASSERT_EQ(_sopen_s(&reader, path.c_str(), _O_RDONLY | _O_BINARY, _SH_DENYNO, 0), 0);
  ASSERT_EQ(_sopen_s(&writer, path.c_str(), _O_RDWR | _O_BINARY, _SH_DENYNO, 0), 0);
  std::string out;
  EXPECT_EQ(edit("CONFIG.DBF PORT 4321", &out), 0) << out;
  EXPECT_EQ(out, "Field 'PORT' updated.\n");
  // The reader's handle reads the new record; the writer's writes stay.
  char buf[5];
  long at = long(32 + 32 * d.fields.size() + 1 + kPort);
  ASSERT_EQ(_lseek(reader, at, SEEK_SET), at);
  ASSERT_EQ(_read(reader, buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), " 4321");
  ASSERT_EQ(_lseek(writer, at + d.width(), SEEK_SET), at + d.width());
  ASSERT_EQ(_write(writer, " 5555", 5), 5);
  _close(reader);
  _close(writer);
  EXPECT_EQ(field(1, kPort, 5), " 4321");
  EXPECT_EQ(field(2, kPort, 5), " 5555");
  EXPECT_FALSE(journalLeft());
}

TEST_F(WindowsUpdate, TwoEditorsLoopingTakeTurnsAndLoseNothing) {
  for (int round = 0; round < 12; ++round) {
    std::string port = std::to_string(1000 + round), timeout = std::to_string(2000 + round);
    Launch a("Q4EDIT.EXE", "CONFIG.DBF PORT " + port, dir.path());
    Launch b("Q4EDIT.EXE", "CONFIG.DBF TIMEOUT " + timeout, dir.path());
    ASSERT_TRUE(a.started() && b.started());
    EXPECT_EQ(a.exitCode(kRunMs), 0) << round << a.out();
    EXPECT_EQ(b.exitCode(kRunMs), 0) << round << b.out();
    EXPECT_EQ(a.out(), "Field 'PORT' updated.\n") << round;
    EXPECT_EQ(b.out(), "Field 'TIMEOUT' updated.\n") << round;
    EXPECT_EQ(field(1, kPort, 5), " " + port) << round;
    EXPECT_EQ(field(1, kTimeout, 5), " " + timeout) << round;
  }
  EXPECT_FALSE(journalLeft());
}

TEST_F(WindowsUpdate, EditorEndedHalfWayLeavesAJournalTheNextRunUndoes) {
  const std::string before = fixture::readFile(path);
  // How long one whole update takes, start to end.
  DWORD begin = GetTickCount();
  ASSERT_EQ(edit("CONFIG.DBF PORT 4321"), 0);
  const DWORD whole = GetTickCount() - begin;
  const std::string after = fixture::readFile(path);
  // Ended at moments spread over that time until one falls between the
  // journal's making and its removal.
  int hot = 0, tries = 0;
  const int steps = 60;
  for (int i = 0; i < 3 * steps && hot < 3 && GetTickCount() - begin < 20000; ++i, ++tries) {
    fixture::writeFile(path, before);
    {
      Launch run("Q4EDIT.EXE", "CONFIG.DBF PORT 4321", dir.path());
      ASSERT_TRUE(run.started());
      Sleep(whole * (i % steps) / steps);
      run.kill();
      run.exitCode(kRunMs);
    }
    bool left = journalLeft();
    std::string out;
    EXPECT_EQ(edit("CONFIG.DBF PORT", &out), 0) << out;
    std::string now = fixture::readFile(path);
    // Old or new, the date aside (an update of another day), byte for byte.
    EXPECT_TRUE(now == before || now.substr(4) == after.substr(4)) << i;
    EXPECT_FALSE(journalLeft()) << i;
    if (left) {
      ++hot;
      EXPECT_TRUE(out.find("Note:    An update of 'CONFIG.DBF' was stopped") == 0) << out;
    }
  }
  printf("%d editors ended at moments over %lu ms: %d left a journal the next run undid\n", tries,
         static_cast<unsigned long>(whole), hot);
  EXPECT_GT(hot, 0);
}

}  // namespace
