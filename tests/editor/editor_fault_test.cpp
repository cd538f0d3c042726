// The editor's update path (open, read record 1, assign, write at the
// shutdown, close) run with each fault point of the file layer failing in
// turn: the n-th call once, the n-th call and every later one, and the n-th
// transfer cut short to ten bytes, for n = 1, 2, ... until a run completes without
// reaching the fault. Each run is the editor's main sequence in a process
// of its own. After every run the data file is either byte for byte as it
// was or fully updated (its header date aside: a failing header write may
// leave the old date on the new record), the record is never torn, the exit status is one
// the editor's tables give, and no value is reported updated that the
// file does not hold.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/dbf/fixture.h"
#include <q4/fault.h>

#include "editor/editor.h"

namespace fs = std::filesystem;

namespace {

const std::string kMkconfig = MKCONFIG_PATH;
const std::string kSample = SAMPLE_FIELDS;
// Runs per fault point and mode at most: far more calls than one run makes.
constexpr int kMaxNth = 400;
// Bytes a transfer cut short moves: into record 1's first field.
constexpr size_t kShortLimit = 10;

using fixture::readFile;
using fixture::writeFile;

// The bytes with the header's date stamp (bytes 1-3) blanked.
std::string undated(std::string bytes) {
  if (bytes.size() >= 4) bytes.replace(1, 3, 3, '\0');
  return bytes;
}

enum class Mode { once, fromThenOn, shortTransfer };

struct Fault {
  const char* call;
  Mode mode;
  int nth;
};

struct Outcome {
  int status = -1;     // exit status, or 128 + signal
  bool fired = false;  // the armed fault was reached
  std::string out;     // standard output
};

// The exit statuses the editor's tables give: 1 for a failure before the
// action, else the low eight bits of a library code, or 0. The codes are
// those of the file, data file, memory and parameter rows (-930: the
// library's own write-permission test failed, so the file was opened for
// reading only and the record write refused).
// The journaled update adds -20 (no journal could be made beside the
// file), -50 (the update lock) and -80 (the journal could not be removed).
const std::set<int> kStatuses = {0,           1,           -10 & 0xFF,  -20 & 0xFF,  -30 & 0xFF,
                                 -40 & 0xFF,  -50 & 0xFF,  -60 & 0xFF,  -70 & 0xFF,  -80 & 0xFF,
                                 -120 & 0xFF, -200 & 0xFF, -630 & 0xFF, -920 & 0xFF, -930 & 0xFF};

class UpdateSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
    // Only the test's user may enter it.
    fs::permissions(dir_, fs::perms::owner_all);
    std::string cmd = "/usr/bin/python3 " + kMkconfig + " " + kSample + " " + dir_ +
                      "/CONFIG.DBF --date 20000101 --records 2";
    ASSERT_EQ(system(cmd.c_str()), 0);
    before_ = readFile(path());
  }

  fs::path path() const { return fs::path(dir_) / "CONFIG.DBF"; }
  fs::path journal() const { return fs::path(dir_) / "CONFIG.DBF-journal"; }

  // The editor's main sequence on the update, in a child, with `fault`
  // armed (none when call is null).
  Outcome run(const Fault* fault, bool fresh = true,
              std::vector<std::string> args = {"q4edit", "config", "port", "8080", "serverid",
                                               "myserver"}) {
    if (fresh) writeFile(path(), before_);
    std::string outPath = dir_ + "/out.txt";
    int flag[2];
    if (pipe(flag) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
      close(flag[0]);
      int in = open("/dev/null", O_RDONLY);
      int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || chdir(dir_.c_str()) != 0) _exit(126);
      dup2(in, 0);
      dup2(out, 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      q4fault::disarm();
      if (fault != nullptr) {
        if (fault->mode == Mode::shortTransfer) {
          q4fault::armShort(fault->call, fault->nth, kShortLimit);
        } else {
          q4fault::arm(fault->call, fault->nth, EIO, fault->mode == Mode::fromThenOn);
        }
      }
      int status = editorMain(int(args.size()), argv.data());
      fflush(stdout);
      char fired = q4fault::fired() ? 'F' : 'N';
      if (write(flag[1], &fired, 1) != 1) _exit(125);
      _exit(status);
    }
    close(flag[1]);
    Outcome r;
    char fired = 0;
    if (read(flag[0], &fired, 1) == 1) r.fired = fired == 'F';
    close(flag[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) r.status = 128 + WTERMSIG(wstatus);
    r.out = readFile(outPath);
    return r;
  }

  fixture::TempDir scratch_;  // removed with the fixture
  std::string dir_;
  std::string before_;
};

TEST_F(UpdateSweep, EveryFileFaultLeavesTheFileWholeAndTheReportTrue) {
  Outcome clean = run(nullptr);
  ASSERT_EQ(clean.status, 0) << clean.out;
  ASSERT_EQ(clean.out, "Field 'PORT' updated.\nField 'SERVERID' updated.\n");
  const std::string updated = undated(readFile(path()));
  ASSERT_NE(updated, undated(before_));

  const char* calls[] = {"dos.access", "dos.sopen",   "dos.lseek",    "dos.read",
                         "dos.write",  "dos.close",   "dos.commit",   "dos.filelength",
                         "dos.chsize", "dos.unlink",  "dos.rename",   "dos.stamp",
                         "dos.lock",   "dos.journal", "dos.commitdir"};
  int visited = 0;  // runs in which the armed fault was reached
  std::set<std::string> points;
  for (const char* call : calls) {
    for (Mode mode : {Mode::once, Mode::fromThenOn, Mode::shortTransfer}) {
      std::string c = call;
      if (mode == Mode::shortTransfer && c != "dos.read" && c != "dos.write") continue;
      for (int nth = 1; nth <= kMaxNth; ++nth) {
        Fault fault{call, mode, nth};
        Outcome r = run(&fault);
        if (!r.fired) {
          // The run did not reach the fault: it must be the clean run.
          EXPECT_EQ(r.status, 0) << call << " " << nth;
          break;
        }
        ++visited;
        points.insert(c + "#" + std::to_string(nth));
        std::string trace =
            c + " nth " + std::to_string(nth) + " mode " + std::to_string(int(mode)) + "\n" + r.out;
        EXPECT_TRUE(kStatuses.count(r.status)) << r.status << " " << trace;
        std::string exact = readFile(path());
        std::string after = undated(exact);
        bool same = exact == before_;
        bool whole = after == updated;
        EXPECT_TRUE(same || whole) << trace;
        if (r.out.find("updated.") != std::string::npos) {
          EXPECT_TRUE(whole) << trace;
        }
        if (whole && r.status != 0 && c != "dos.write") {
          // A failure after the record landed (the header, the close) is
          // reported, yet the values are in the file. (A failing write may
          // also take the report's own output with it.)
          EXPECT_NE(r.out.find("Error Number"), std::string::npos) << trace;
        }
        if (fs::exists(journal())) {
          // Left only when the old record could not be put back at once:
          // the next run, a listing, does it.
          EXPECT_NE(r.status, 0) << trace;
          Outcome next = run(nullptr, false, {"q4edit", "config"});
          EXPECT_EQ(next.status, 0) << trace << next.out;
          EXPECT_EQ(readFile(path()), before_) << trace;
          EXPECT_FALSE(fs::exists(journal())) << trace;
        }
        EXPECT_LT(nth, kMaxNth) << "fault loop did not end: " << trace;
      }
    }
  }
  RecordProperty("fault_runs", visited);
  RecordProperty("fault_points", int(points.size()));
  printf("fault runs: %d, fault points (call and call number): %zu\n", visited, points.size());
  for (const std::string& p : points) printf("  %s\n", p.c_str());
  EXPECT_GT(visited, 20);
}

}  // namespace

namespace {

// The undo of a stopped update, by a listing run, with each fault point
// failing in turn: the data file holds the new record and the journal the
// old one, as after a kill between the file's commit and the journal's
// removal. Whatever fails, the file ends old with no journal left, or
// stays as it was with its journal for the next run, which undoes it.
TEST_F(UpdateSweep, EveryFaultDuringTheUndoLeavesItWholeForTheNextRun) {
  // A journal that stays: its removal fails, so the update is undone.
  Fault keep{"dos.unlink", Mode::once, 1};
  Outcome kept = run(&keep);
  ASSERT_TRUE(kept.fired);
  ASSERT_TRUE(fs::exists(journal())) << kept.out;
  const std::string journalBytes = readFile(journal());
  Outcome clean = run(nullptr);
  ASSERT_EQ(clean.status, 0) << clean.out;
  const std::string halfway = readFile(path());  // the new record, committed
  ASSERT_NE(halfway, before_);
  auto stopped = [&] {
    writeFile(path(), halfway);
    writeFile(journal(), journalBytes);
  };
  const std::vector<std::string> list = {"q4edit", "config"};
  const char* calls[] = {"dos.access", "dos.sopen", "dos.lseek",   "dos.read",
                         "dos.write",  "dos.close", "dos.commit",  "dos.filelength",
                         "dos.unlink", "dos.lock",  "dos.journal", "dos.commitdir"};
  int visited = 0;
  for (const char* call : calls) {
    for (Mode mode : {Mode::once, Mode::fromThenOn}) {
      for (int nth = 1; nth <= kMaxNth; ++nth) {
        stopped();
        Fault fault{call, mode, nth};
        Outcome r = run(&fault, false, list);
        std::string trace = std::string(call) + " nth " + std::to_string(nth) + " mode " +
                            std::to_string(int(mode)) + "\n" + r.out;
        std::string now = readFile(path());
        if (!r.fired) {
          EXPECT_EQ(r.status, 0) << trace;
          EXPECT_EQ(now, before_) << trace;
          EXPECT_FALSE(fs::exists(journal())) << trace;
          break;
        }
        ++visited;
        EXPECT_TRUE(now == before_ || now == halfway) << trace;
        if (!fs::exists(journal())) {
          EXPECT_EQ(now, before_) << trace;
        } else {
          EXPECT_NE(r.status, 0) << trace;
          Outcome next = run(nullptr, false, list);
          EXPECT_EQ(next.status, 0) << trace << next.out;
          EXPECT_EQ(readFile(path()), before_) << trace;
          EXPECT_FALSE(fs::exists(journal())) << trace;
        }
      }
    }
  }
  printf("undo fault runs: %d\n", visited);
  EXPECT_GT(visited, 10);
}

// A commit that fails is reported as the error table says (-630) and no
// value is said to be updated. When the journal's commit or its folder's
// fails, the file is not touched and each value "could not be stored";
// when only the folder's commit after the journal's removal fails, the
// file holds the values and the editor says that a power cut may undo them.
class CommitFails : public UpdateSweep {};

TEST_F(CommitFails, IsReportedAndNothingSaidUpdated) {
  const struct {
    const char* call;
    int nth;
    bool inPlace;  // the new record is in the file
    const char* perPair;
  } cases[] = {
      {"dos.commit", 1, false, "Error:   '%s' could not be stored. Value unchanged.\n"},
      {"dos.commit", 2, false, "Error:   '%s' could not be stored. Value unchanged.\n"},
      {"dos.commitdir", 1, false, "Error:   '%s' could not be stored. Value unchanged.\n"},
      {"dos.commitdir", 2, true,
       "Error:   '%s' is in the file, but the file could not be committed to the\n"
       "         disk: a power cut may bring the old value back.\n"},
  };
  Outcome clean = run(nullptr);
  ASSERT_EQ(clean.status, 0) << clean.out;
  const std::string updated = undated(readFile(path()));
  for (const auto& c : cases) {
    Fault fault{c.call, Mode::once, c.nth};
    Outcome r = run(&fault);
    ASSERT_TRUE(r.fired) << c.call;
    EXPECT_EQ(r.status, -630 & 0xFF) << c.call;
    std::string expected = "\r\n\r\nError Number  -630\r\nOptimization File Flushing Failure";
    EXPECT_EQ(r.out.substr(0, expected.size()), expected) << c.call << "\n" << r.out;
    char line[256];
    std::string pairs;
    snprintf(line, sizeof line, c.perPair, "PORT");
    pairs += line;
    snprintf(line, sizeof line, c.perPair, "SERVERID");
    pairs += line;
    ASSERT_GE(r.out.size(), pairs.size());
    EXPECT_EQ(r.out.substr(r.out.size() - pairs.size()), pairs) << c.call;
    std::string now = readFile(path());
    EXPECT_EQ(c.inPlace ? undated(now) : now, c.inPlace ? updated : before_) << c.call;
    EXPECT_FALSE(fs::exists(journal())) << c.call;
  }
}

}  // namespace
