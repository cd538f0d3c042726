// Q4EDIT's update against what happens around it: the program killed at
// every file call it makes and inside a write, with the next run undoing
// what it left; other editors at the same time; another program holding the
// file open and writing it, or writing, cutting, replacing or deleting it
// between the editor's read and its write; the file's permissions, ACL,
// attributes, links and mounts kept; a folder without room for a journal; a
// file only appended to; the lock held elsewhere; signals and a report at
// the key wait; and the value checks at the exact edges of a field. Each
// case runs the real program on a real file; a shim loaded with LD_PRELOAD
// kills it inside a call, cuts a write, fails a commit or holds it before
// its write.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/dbf/fixture.h"

namespace fs = std::filesystem;

namespace {

// The paths are macros that the build defines. The Python helper scripts exit with 77 when the
// module they need is not installed, so a missing reader can be told from a failing one.
const std::string kEditor = Q4EDIT_PATH;
const std::string kShim = UPDATE_SHIM_PATH;
const std::string kTestDir = EDITOR_TEST_DIR;
const std::string kPython = "/usr/bin/python3";
constexpr int kOracleMissing = 77;
// The longest one run may take before it is killed and the case fails.
constexpr int kRunSeconds = 20;

using fixture::Dbf;
using fixture::readFile;
using fixture::writeFile;

// Cases compare the whole output with this text plus the line about the field, so a change of
// wording or line breaks in the editor's message has to be made here too.
const char kChanged[] =
    "Error:   'CONFIG.DBF' was changed, replaced or removed by another program\n"
    "         while Q4EDIT was updating it. Nothing was written.\n";

// Most cases fill this by position, as in {args, env, keep}, so the order of the members matters.
// Shim settings travel in `env`, and a descriptor named there as a number must also be listed in
// `keep`.
struct EditRun {
  std::vector<std::string> args;           // after the program name
  std::map<std::string, std::string> env;  // added to the environment
  std::vector<int> keep;                   // descriptors the child keeps
  int in = -1;                             // standard input; -1: /dev/null
};

// The status stays -1 if the child neither exited nor was killed by a signal. A SIGKILL shows as
// 137, that is 128 + 9.
struct Ran {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output and standard error
};

// Forks and runs the editor with both output streams going to one file, and returns without
// waiting, so that several runs can overlap. The pid and the same output path then go to finish().
// Status 126 means that the child's set-up failed and 127 that the editor could not be executed.
pid_t start(const std::string& dir, const EditRun& r, const std::string& outPath) {
  std::vector<std::string> storage = {kEditor};
  storage.insert(storage.end(), r.args.begin(), r.args.end());
  pid_t pid = fork();
  if (pid == 0) {
    // The editor runs inside the scratch folder, so a bare name such as "config" is looked up
    // there and its messages name the file without a folder.
    if (chdir(dir.c_str()) != 0) _exit(126);
    // /dev/null gives end of file at once, so a run that reads its input does not wait for
    // somebody to type.
    int in = r.in >= 0 ? r.in : open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // A forked child inherits the parent's descriptors, and some would spoil a case. A copy of the
    // descriptor from holdUpdateLock() shares its lock, so the parent's close() would no longer
    // release it; a copy of a pipe's write end would keep its reader from seeing end of file.
    for (int fd = 3; fd < 64; ++fd) {
      bool kept = false;
      for (int k : r.keep) kept = kept || k == fd;
      if (!kept) close(fd);
    }
    // The variables are set after the fork, in the child, so the shim's settings do not leak into
    // the test program or into later runs.
    for (const auto& [k, v] : r.env) setenv(k.c_str(), v.c_str(), 1);
    if (r.env.contains("LD_PRELOAD")) {
      // Under AddressSanitizer the shim comes before its run-time.
      const char* asan = getenv("ASAN_OPTIONS");
      // Options are separated by colons, so "a=1" becomes "a=1:verify_asan_link_order=0" and the
      // settings already in force are kept.
      std::string options = asan ? std::string(asan) + ":" : "";
      setenv("ASAN_OPTIONS", (options + "verify_asan_link_order=0").c_str(), 1);
    }
    // argv holds pointers into `storage`, which must stay alive and unchanged until execv(). The
    // list ends with a null pointer, as execv() requires.
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    execv(kEditor.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// Polls the child instead of blocking in waitpid(), since only that lets a deadline end a run that
// hangs. The output is read after the child has ended, so it is complete.
Ran finish(pid_t pid, const std::string& outPath) {
  Ran ran;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRunSeconds);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // The killed child still has to be collected, or it would stay as a zombie. Its status
      // becomes 137, the same as after the shim's own kill, so the failure is recorded here and
      // not left to the caller's check of the status.
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      ADD_FAILURE() << "q4edit did not end within " << kRunSeconds << " s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (WIFEXITED(wstatus)) ran.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) ran.status = 128 + WTERMSIG(wstatus);
  ran.out = readFile(outPath);
  return ran;
}

// The bytes with the header's date stamp (bytes 1-3) blanked.
std::string undated(std::string bytes) {
  // Lets two runs compare equal although they stamped the header on different days. The length is
  // kept, and anything shorter than four bytes comes back unchanged.
  if (bytes.size() >= 4) bytes.replace(1, 3, 3, '\0');
  return bytes;
}

// Offset and width of each field of record 1 in a file's bytes.
std::map<std::string, std::pair<size_t, size_t>> layoutOf(const std::string& b) {
  // Walks the dBASE header: the two bytes at 8 give the header's length, low byte first, and
  // record 1 follows it. The record starts with a one-byte deletion mark, hence the 1 added to the
  // first field's offset: with a header of 193 bytes the first field is at 194.
  std::map<std::string, std::pair<size_t, size_t>> out;
  size_t headerLen = uint8_t(b[8]) | (uint8_t(b[9]) << 8);
  size_t offset = headerLen + 1;
  // Descriptors are 32 bytes each, start at byte 32 and end at a carriage return. The length is
  // tested first, so a header without that end mark does not lead the loop past it.
  for (size_t slot = 32; slot + 32 <= headerLen && b[slot] != '\r'; slot += 32) {
    std::string name(b.c_str() + slot);
    char type = b[slot + 11];
    size_t width = uint8_t(b[slot + 16]);
    // Only character fields use the next byte as the high half of their width, so 300 is stored as
    // 44 and 1. In a numeric field that byte counts decimals: adding it to an N 8 2 field would
    // give 520 in place of 8.
    if (type == 'C') width += 256 * uint8_t(b[slot + 17]);
    out[name] = {offset, width};
    offset += width;
  }
  return out;
}

// Finds the field through the header of the very bytes it is given, so the answer follows a
// swapped layout. An unknown name throws from at(), and a file too short to hold the field gives
// "<cut>", which no expected value equals.
std::string fieldOf(const std::string& bytes, const std::string& name) {
  auto place = layoutOf(bytes).at(name);
  if (bytes.size() < place.first + place.second) return "<cut>";
  return bytes.substr(place.first, place.second);
}

// Gives each case a scratch folder of its own. Names passed to path() may hold subfolders, as in
// "real/SRV.DBF".
class Update : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = scratch_.path(); }

  std::string path(const std::string& name = "CONFIG.DBF") const { return dir_ + "/" + name; }

  // The sample configuration file; returns its bytes.
  std::string makeSample(const std::vector<std::string>& extra = {}) {
    // The command goes through the shell unquoted, which is why one entry of `extra` such as
    // "--records 2" reaches the script as two arguments. The fixed date keeps the stamp the same
    // on every day the tests run.
    std::string cmd = kPython + " " + kTestDir + "/../../tools/mkconfig/mkconfig.py " + kTestDir +
                      "/../../tools/mkconfig/server.fields " + path() + " --date 20000101";
    for (const std::string& e : extra) cmd += " " + e;
    // This has to be EXPECT and not ASSERT, because ASSERT returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(system(cmd.c_str()), 0);
    return readFile(path());
  }

  // Runs the editor to its end. Each run writes to a numbered output file of its own, so a later
  // run does not overwrite an earlier one's text.
  Ran edit(const EditRun& r) {
    std::string out = dir_ + "/.out" + std::to_string(runs_++);
    return finish(start(dir_, r, out), out);
  }

  bool journalLeft(const std::string& name = "CONFIG.DBF") const {
    return fs::exists(path(name + "-journal"));
  }

  // An editor held at the creation of its journal (after its read, before
  // its last check and its write), with `meanwhile` run while it waits.
  Ran editHeld(const std::vector<std::string>& args, const std::function<void()>& meanwhile) {
    // The two pipes make a handshake: the shim reports on `notify` that the editor has reached its
    // journal, then waits on `resume`. The change therefore falls at a fixed point of the update
    // instead of depending on a sleep.
    int notify[2], resume[2];
    EXPECT_EQ(pipe(notify), 0);
    EXPECT_EQ(pipe(resume), 0);
    EditRun r;
    r.args = args;
    r.env = {{"LD_PRELOAD", kShim},
             {"Q4SHIM_HOLD", "-journal"},
             {"Q4SHIM_NOTIFY_FD", std::to_string(notify[1])},
             {"Q4SHIM_RESUME_FD", std::to_string(resume[0])}};
    // Only the child's ends survive the closing loop in start(), under the same numbers that the
    // two variables above carry as text.
    r.keep = {notify[1], resume[0]};
    std::string out = dir_ + "/.out" + std::to_string(runs_++);
    pid_t pid = start(dir_, r, out);
    // Once the parent has closed its copy, the child holds the only write end. If the editor ends
    // before it makes a journal, the read below then returns 0 instead of blocking for good.
    close(notify[1]);
    close(resume[0]);
    char c = 0;
    bool held = read(notify[0], &c, 1) == 1;
    EXPECT_TRUE(held) << "the editor never reached its journal";
    // `meanwhile` is skipped when the hold failed, so a caller must give the variables it sets
    // there a starting value that its later checks can deal with.
    if (held) meanwhile();
    EXPECT_EQ(write(resume[1], "g", 1), 1);
    close(resume[1]);
    close(notify[0]);
    return finish(pid, out);
  }

  fixture::TempDir scratch_;
  std::string dir_;
  int runs_ = 0;
};

// python3-dbfread's view of record 1: NAME=VALUE pairs, or empty when the
// module is missing.
std::string dbfreadView(const std::string& file) {
  // Error output is merged in so that a Python traceback appears in the failure text. Only the
  // first line is returned, since it holds record 1.
  std::string cmd = kPython + " " + kTestDir + "/oracles/read_dbfread.py " + file + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose() returns a wait status, not an exit code, so it is unpacked before it is compared with
  // 77.
  int status = pclose(p);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kOracleMissing) return "";
  EXPECT_EQ(status, 0) << out;
  return out.substr(0, out.find('\n'));
}

// ---- Killed at every call ----------------------------------------------------

// What the three other readers make of record 1: whether each read the file
// and found `serverid` and `port` there. A reader that is not installed
// passes.
void expectReadersSee(const std::string& file, const std::string& serverid, const std::string& port,
                      const std::string& what) {
  // The tab after SERVERID's value makes the match end where the value ends. PORT is the last
  // field of the file this is used on, so no tab is asked for after it.
  std::string view = dbfreadView(file);
  if (!view.empty()) {
    EXPECT_NE(view.find("SERVERID=" + serverid + "\t"), std::string::npos) << what << view;
    EXPECT_NE(view.find("PORT=" + port), std::string::npos) << what << view;
  }
  std::string py = kPython + " " + kTestDir + "/oracles/read_pydbf.py " + file + " 2>&1";
  // The shell answers 127 when there is no dbfdump to run, and the script answers 77 when its
  // module is missing. For these two readers the values are only searched for somewhere in the
  // output, not beside their field names.
  for (const std::string& cmd : {py, std::string("dbfdump ") + file + " 2>&1"}) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    if (WIFEXITED(status) && (WEXITSTATUS(status) == kOracleMissing || WEXITSTATUS(status) == 127))
      continue;
    EXPECT_EQ(status, 0) << what << cmd << out;
    EXPECT_NE(out.find(serverid), std::string::npos) << what << cmd << out;
    EXPECT_NE(out.find(port), std::string::npos) << what << cmd << out;
  }
}

// An undisturbed run first supplies the new contents; then every counted call is tried as the
// point of death, and after that every write is cut short. Both fields change in one update, so a
// file with only one of them changed counts as torn.
TEST_F(Update, KilledAnywhereTheNextRunLeavesTheOldFileOrTheNew) {
  // Record 1 crosses the first 4 KiB page: its first field lies before the
  // page's end, its last one after it.
  std::string fields = "SERVERID C 30 0 OLDSERVER\n";
  // Sixteen fillers of 250 bytes take 4000. With 18 descriptors, the 32 bytes before them, the
  // deletion mark and SERVERID's 30 bytes, PORT starts at 4639 or later, past the page's end at
  // 4096.
  for (int i = 10; i < 26; ++i) fields += "FILLER" + std::to_string(i) + " C 250 0 X\n";
  writeFile(path("wide.fields"), fields + "PORT N 5 0 1111\n");
  std::string cmd = kPython + " " + kTestDir + "/../../tools/mkconfig/mkconfig.py " +
                    path("wide.fields") + " " + path() + " --date 20000101 --records 2";
  ASSERT_EQ(system(cmd.c_str()), 0);
  const std::string before = readFile(path());
  auto port = layoutOf(before).at("PORT");
  ASSERT_GT(port.first, 4096u);
  ASSERT_LT(layoutOf(before).at("SERVERID").first, 4096u);
  const std::vector<std::string> args = {"config", "serverid", "newserver", "port", "2222"};

  // Made without the shim: its result is the only contents besides `before` that a killed run may
  // end up with.
  Ran clean = edit({args, {}, {}});
  ASSERT_EQ(clean.status, 0) << clean.out;
  const std::string after = undated(readFile(path()));

  int kills = 0, oldSeen = 0, newSeen = 0, undone = 0, discarded = 0, torn = 0;
  std::set<std::string> read;  // contents the other readers have read
  // After a kill: one listing run, then the file old or new byte for byte.
  auto afterKill = [&](const Ran& r, const std::string& what) {
    ++kills;
    // This has to be counted before the listing run below, because that run repairs the file. The
    // next run must be needed at least once for the case to prove anything.
    if (undated(readFile(path())) != after && readFile(path()) != before) ++torn;
    Ran list = edit({{"config"}, {}, {}});
    EXPECT_EQ(list.status, 0) << what << list.out;
    if (list.out.find("its old values are back") != std::string::npos) ++undone;
    if (list.out.find("its journal is removed") != std::string::npos) ++discarded;
    std::string now = readFile(path());
    // The old file must come back with its old date stamp as well, so it is compared whole. The
    // new one may carry another day's stamp and is compared without it.
    bool isOld = now == before;
    bool isNew = undated(now) == after;
    EXPECT_TRUE(isOld || isNew) << what << ": torn\n" << r.out << list.out;
    // Once the editor has told its user that the value is updated, a kill may no longer take the
    // update back.
    if (r.out.find("updated.") != std::string::npos) {
      EXPECT_TRUE(isNew) << what;
    }
    EXPECT_FALSE(journalLeft()) << what;
    (isOld ? oldSeen : newSeen) += 1;
    // insert() tells whether these contents are new. Starting three other readers after every kill
    // would be slow, and reading equal bytes again would show nothing more.
    if (read.insert(now).second) {
      expectReadersSee(path(), isOld ? "OLDSERVER" : "NEWSERVER", isOld ? "1111" : "2222", what);
    }
  };
  // SIGKILL at every counted file call, before it or a few microseconds in.
  for (long delayUs : {0L, 5L, 40L}) {
    // The number of calls is not known beforehand. n rises until a run has fewer than n counted
    // calls and so ends by itself, which also ends the loop; that run must have succeeded and left
    // no journal.
    for (int n = 1;; ++n) {
      // Stops a loop that would go on for ever if every run were killed whatever the value of n.
      ASSERT_LT(n, 500) << "the kill loop did not end";
      // Each run starts from the same old bytes, so what is found afterwards comes from this kill
      // and not from an earlier round.
      writeFile(path(), before);
      Ran r = edit({args,
                    {{"LD_PRELOAD", kShim},
                     {"Q4SHIM_KILL_AT", std::to_string(n)},
                     {"Q4SHIM_DELAY_US", std::to_string(delayUs)}},
                    {}});
      if (r.status != 128 + SIGKILL) {
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_FALSE(journalLeft()) << "delay " << delayUs;
        break;
      }
      afterKill(r, "call " + std::to_string(n) + " delay " + std::to_string(delayUs) + " us");
    }
  }
  // Every write cut at a byte of its own, then SIGKILL: what a power cut in
  // the middle of the write leaves.
  unsigned seed = 12345;
  // k picks the write and each of six rounds picks another place to cut it. When k is larger than
  // the number of writes, the first round is not killed, `reached` stays false and the loop ends.
  for (int k = 1;; ++k) {
    ASSERT_LT(k, 50) << "the cut loop did not end";
    bool reached = false;
    for (int round = 0; round < 6; ++round) {
      // A linear congruential generator with a fixed start, so every run of the test cuts at the
      // same places. Unsigned overflow wraps and is wanted here. The lowest bits of such a
      // generator repeat after a few steps, so they are shifted out before use.
      seed = seed * 1103515245u + 12345u;
      writeFile(path(), before);
      Ran r = edit({args,
                    {{"LD_PRELOAD", kShim},
                     {"Q4SHIM_CUT_WRITE", std::to_string(k)},
                     {"Q4SHIM_CUT_SEED", std::to_string(seed >> 8)}},
                    {}});
      if (r.status != 128 + SIGKILL) break;
      reached = true;
      afterKill(r, "write " + std::to_string(k) + " cut at seed " + std::to_string(seed >> 8));
    }
    if (!reached) break;
  }
  printf(
      "kills %d: %d left the old file, %d the new one; the next run undid %d and removed %d "
      "incomplete journals; %d files were neither old nor new before it\n",
      kills, oldSeen, newSeen, undone, discarded, torn);
  // These guard the test itself: without them it would also pass if the kills all fell before the
  // update or all after it. The number of removed incomplete journals is printed but not demanded.
  EXPECT_GT(oldSeen, 0);
  EXPECT_GT(newSeen, 0);
  EXPECT_GT(undone, 0);
  EXPECT_GT(torn, 0) << "no kill fell inside the data write";
}

// ---- Editors at the same time ------------------------------------------------

TEST_F(Update, EditorsAtOnceLoseNoUpdate) {
  // Each editor sets a field of its own in the same record. If one wrote back a record it had read
  // before another's update, that other field would return to its earlier value and the comparison
  // below would see it.
  makeSample();
  const char* fields[] = {"TIMEOUT", "MAXCLIENTS", "MEMORYKB", "LOGMAXKB"};
  for (int editors : {2, 4}) {
    for (int round = 0; round < 6; ++round) {
      std::vector<pid_t> pids;
      std::vector<std::string> outs;
      for (int e = 0; e < editors; ++e) {
        // Round 3, editor 2 gives 132. A field gets another value in each following round, so one
        // left over from the round before cannot pass for the new one.
        std::string value = std::to_string(100 + round * 10 + e);
        outs.push_back(dir_ + "/.par" + std::to_string(e));
        // All editors are started before any is waited for, since otherwise they would run one
        // after the other.
        pids.push_back(start(dir_, {{"config", fields[e], value}, {}, {}}, outs.back()));
      }
      std::vector<Ran> ran;
      for (int e = 0; e < editors; ++e) ran.push_back(finish(pids[e], outs[e]));
      std::string now = readFile(path());
      for (int e = 0; e < editors; ++e) {
        std::string value = std::to_string(100 + round * 10 + e);
        // Competing editors are expected to wait for each other: none may give up or report a
        // change by another program.
        ASSERT_EQ(ran[e].status, 0) << ran[e].out;
        ASSERT_EQ(ran[e].out, "Field '" + std::string(fields[e]) + "' updated.\n");
        // Numbers are stored right-aligned, so the leading blanks are taken off before the
        // comparison.
        std::string stored = fieldOf(now, fields[e]);
        EXPECT_EQ(stored.substr(stored.find_first_not_of(' ')), value)
            << editors << " editors, round " << round << ": " << fields[e];
      }
    }
  }
}

TEST_F(Update, PythonDbfWritingBetweenReadAndWriteIsNotOverwritten) {
  const std::string before = makeSample();
  // The script changes TIMEOUT while the held editor is to change PORT. Although the fields
  // differ, the editor must refuse, because the record is no longer the one it read.
  const std::string script = dir_ + "/set.py";
  writeFile(script,
            "import sys\n"
            "try:\n"
            "    import dbf\n"
            "except ImportError:\n"
            "    sys.exit(77)\n"
            "t = dbf.Table(sys.argv[1])\n"
            "t.open(dbf.READ_WRITE)\n"
            "with t[0] as r:\n"
            "    r.timeout = 777\n"
            "t.close()\n");
  // If the editor never reaches its journal the script is not run and -1 remains. That does not
  // count as a normal exit, so the case fails below and is not skipped.
  int pyStatus = -1;
  Ran r = editHeld({"config", "port", "9999"},
                   [&] { pyStatus = system((kPython + " " + script + " " + path()).c_str()); });
  if (WIFEXITED(pyStatus) && WEXITSTATUS(pyStatus) == kOracleMissing)
    GTEST_SKIP() << "python3-dbf is not installed";
  ASSERT_EQ(pyStatus, 0);
  EXPECT_EQ(r.out,
            std::string(kChanged) + "Error:   'PORT' could not be stored. Value unchanged.\n");
  EXPECT_EQ(r.status, 1);
  std::string now = readFile(path());
  EXPECT_EQ(fieldOf(now, "TIMEOUT"), "  777");
  EXPECT_EQ(fieldOf(now, "PORT"), fieldOf(before, "PORT"));
}

// ---- A file changed under the editor ------------------------------------------

struct ChangeCase {
  const char* name;
  void (*change)(const std::string& file);
};

void truncateFile(const std::string& file) {
  // The file keeps its inode and name but has no header left to read.
  ASSERT_EQ(truncate(file.c_str(), 0), 0);
}

void rewriteFile(const std::string& file) {
  // The new contents have no PORT field, so an offset worked out from the earlier header would
  // point at something else.
  Dbf d;
  d.fields = {{"SERVERID", 'C', 10}, {"A", 'C', 3}, {"B", 'N', 4}};
  d.add({"OTHER", "abc", "  12"});
  writeFile(file, d.bytes());  // in place: same file, new contents
}

void renameOver(const std::string& file) {
  std::string other = file + ".new";
  std::string bytes = readFile(file);
  // The last byte of the file is the end mark, so the one before it belongs to the record. Size
  // and header stay as they were, and neither can give the exchange away.
  bytes[bytes.size() - 2] = 'Z';  // a changed last byte of record 1
  writeFile(other, bytes);
  // After the rename the editor's open descriptor still refers to the old file, which has lost its
  // name. A write through it would succeed and be lost.
  ASSERT_EQ(rename(other.c_str(), file.c_str()), 0);
}

// PORT and TIMEOUT, two N 5 fields, trade names in the descriptors: the
// same lengths, another layout.
void swapPortAndTimeout(const std::string& file) {
  std::string bytes = readFile(file);
  // The length is given so that the closing zero byte is part of the search; the name then has to
  // end there and a longer one beginning with PORT does not match.
  size_t port = bytes.find(std::string("PORT\0", 5));
  size_t timeout = bytes.find(std::string("TIMEOUT\0", 8));
  ASSERT_NE(port, std::string::npos);
  ASSERT_NE(timeout, std::string::npos);
  // Eleven bytes are the name part of a descriptor, and types and widths stay in place. The stored
  // data does not move, so what was PORT's 23165 is read as TIMEOUT afterwards.
  std::string a = bytes.substr(port, 11), b = bytes.substr(timeout, 11);
  bytes.replace(port, 11, b);
  bytes.replace(timeout, 11, a);
  int fd = open(file.c_str(), O_WRONLY);  // in place, as a program would
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  close(fd);
}

void deleteFile(const std::string& file) {
  ASSERT_EQ(unlink(file.c_str()), 0);
}

class ChangedUnderTheEditor : public Update, public ::testing::WithParamInterface<ChangeCase> {};

// Runs once for each row of kChanges. The contents are recorded right after the change and must be
// the same at the end: the refusal has to leave the other program's file alone, not bring back the
// old one.
TEST_P(ChangedUnderTheEditor, IsRefusedAndNothingWritten) {
  makeSample();
  std::string left;
  Ran r = editHeld({"config", "port", "4242"}, [&] {
    GetParam().change(path());
    // The marker lets one comparison cover the deleted file too, where the editor must not create
    // the file again.
    left = fs::exists(path()) ? readFile(path()) : "<none>";
  });
  EXPECT_EQ(r.out,
            std::string(kChanged) + "Error:   'PORT' could not be stored. Value unchanged.\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(fs::exists(path()) ? readFile(path()) : "<none>", left);
  EXPECT_FALSE(journalLeft());
}

// The names become part of the test names, where GoogleTest takes letters, digits and underscores
// but no spaces.
const ChangeCase kChanges[] = {
    {"Truncated", truncateFile},
    {"RewrittenByAnotherProgram", rewriteFile},
    {"RenamedOver", renameOver},
    {"Deleted", deleteFile},
    {"DescriptorsSwapped", swapPortAndTimeout},
};

INSTANTIATE_TEST_SUITE_P(Editor, ChangedUnderTheEditor, ::testing::ValuesIn(kChanges),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- The lock, sharing, links -------------------------------------------------

// Takes the file's update lock as another editor holds it: the descriptor
// that holds it, or -1.
int holdUpdateLock(const std::string& file) {
  // The lock covers the single byte at 1 << 32, or 4294967296. A lock may lie past the end of a
  // file, so it covers none of the bytes of these small files. F_OFD_SETLK does not wait; it fails
  // at once when someone else holds the byte.
  int fd = open(file.c_str(), O_RDWR);
  // The braces set the other members to zero, which open file description locks require of l_pid.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 1LL << 32;
  lock.l_len = 1;
  if (fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    close(fd);
    return -1;
  }
  // The lock belongs to the open file, not to the process, so it conflicts even with a descriptor
  // opened elsewhere in this process and lasts until the last copy of this one is closed.
  return fd;
}

TEST_F(Update, LockHeldElsewhereGivesUpAfterAFewSecondsAndReadersGoOn) {
  const std::string before = makeSample();
  int fd = holdUpdateLock(path());
  ASSERT_GE(fd, 0);

  // Showing a field must not wait for the update lock, so it succeeds while the lock is held.
  Ran list = edit({{"config", "port"}, {}, {}});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "Contents of PORT: 23165\n");

  auto t0 = std::chrono::steady_clock::now();
  Ran r = edit({{"config", "port", "1"}, {}, {}});
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  close(fd);
  EXPECT_EQ(r.out,
            "Error:   'CONFIG.DBF' is being updated by another program. Gave up after\n"
            "         3 seconds of waiting; nothing was changed.\n");
  EXPECT_EQ(r.status, 1);
  // A little less than the announced 3 seconds leaves room for rounding in timers. There is no
  // tight upper bound; finish() ends a run that takes far too long.
  EXPECT_GE(waited, 2.9);
  EXPECT_EQ(readFile(path()), before);
}

TEST_F(Update, FileInUseByAnotherProgramIsSaidSo) {
  makeSample();
  int fd = open(path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);  // as an exclusive opener holds it
  Ran r = edit({{"config"}, {}, {}});
  close(fd);
  EXPECT_NE(r.out.find("Opening File\r\nFile Name:\r\nCONFIG.DBF\r\n"
                       "The file is in use by another program.\r\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.status, 1);
}

TEST_F(Update, SymbolicLinkLoopIsSaidSo) {
  // Each link's target is relative to the link's own folder, so A.DBF leads to B.DBF and back
  // again, and opening either fails with ELOOP.
  ASSERT_EQ(symlink("B.DBF", path("A.DBF").c_str()), 0);
  ASSERT_EQ(symlink("A.DBF", path("B.DBF").c_str()), 0);
  Ran r = edit({{"a"}, {}, {}});
  EXPECT_EQ(r.out,
            "Error:   Cannot locate data file 'A.DBF'.\n"
            "         The name leads into a loop of symbolic links.\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(Update, SymbolicLinkKeepsPointingAtItsUpdatedTarget) {
  makeSample();
  ASSERT_EQ(chmod(path().c_str(), 0640), 0);
  fs::create_directory(path("real"));
  fs::rename(path(), path("real/SRV.DBF"));
  ASSERT_EQ(symlink("real/SRV.DBF", path().c_str()), 0);
  Ran r = edit({{"config", "port", "77"}, {}, {}});
  ASSERT_EQ(r.status, 0) << r.out;
  // An update that renamed a finished copy over the path would turn the link into an ordinary file
  // and leave the real one with its old value.
  EXPECT_TRUE(fs::is_symlink(path()));
  EXPECT_EQ(fieldOf(readFile(path("real/SRV.DBF")), "PORT"), "   77");
  struct stat st;
  ASSERT_EQ(stat(path("real/SRV.DBF").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The inode and, through `getfacl` and the extended attributes, what a
// replacement would drop.
struct Kept {
  ino_t inode = 0;
  nlink_t links = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  std::string acl;
  std::string xattr;
};

Kept keptOf(const std::string& file) {
  Kept k;
  struct stat st;
  EXPECT_EQ(stat(file.c_str(), &st), 0);
  k.inode = st.st_ino;
  k.links = st.st_nlink;
  k.mode = st.st_mode;
  k.owner = st.st_uid;
  // The option -c leaves out the heading with the file's name and owner. Without getfacl the text
  // is empty both before and after, so the comparison still holds.
  FILE* p = popen(("getfacl -c " + file + " 2>/dev/null").c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) k.acl.append(buf, n);
  if (p) pclose(p);
  char value[256];
  ssize_t got = getxattr(file.c_str(), "user.q4test", value, sizeof value);
  if (got > 0) k.xattr.assign(value, size_t(got));
  return k;
}

TEST_F(Update, FileKeepsItsInodeRightsAttributesAndNames) {
  makeSample();
  ASSERT_EQ(chmod(path().c_str(), 0640), 0);
  // Access lists and user attributes depend on the file system and the tools. Where one cannot be
  // set, the case goes on with the rest and prints at its end what was not checked.
  bool acl = system(("setfacl -m u:nobody:rw " + path() + " 2>/dev/null").c_str()) == 0;
  bool xattr = setxattr(path().c_str(), "user.q4test", "kept", 4, 0) == 0;
  ASSERT_EQ(link(path().c_str(), path("OTHER.DBF").c_str()), 0);
  ASSERT_EQ(symlink("CONFIG.DBF", path("LINKED.DBF").c_str()), 0);
  // Taken after the hard link is made, so the expected link count already includes OTHER.DBF.
  const Kept before = keptOf(path());
  if (acl) {
    EXPECT_NE(before.acl.find("user:nobody:rw-"), std::string::npos) << before.acl;
  }
  for (const char* name : {"config", "other", "linked"}) {
    // The first letters give 199, 211 and 208. All have three digits, so two blanks fill the field
    // of five, and all differ, so each pass proves its own write.
    std::string value = std::to_string(100 + name[0]);
    Ran r = edit({{name, "port", value}, {}, {}});
    ASSERT_EQ(r.status, 0) << name << r.out;
    EXPECT_EQ(r.out, "Field 'PORT' updated.\n");
    const Kept now = keptOf(path());
    EXPECT_EQ(now.inode, before.inode) << name;
    EXPECT_EQ(now.links, before.links) << name;
    EXPECT_EQ(now.mode, before.mode) << name;
    EXPECT_EQ(now.acl, before.acl) << name;
    EXPECT_EQ(now.xattr, before.xattr) << name;
    // Every name reads the one file.
    for (const char* other : {"CONFIG.DBF", "OTHER.DBF", "LINKED.DBF"})
      EXPECT_EQ(fieldOf(readFile(path(other)), "PORT"), "  " + value) << name << " " << other;
    // The last pass writes through this link, which must not be replaced by a file of its own.
    EXPECT_TRUE(fs::is_symlink(path("LINKED.DBF")));
    EXPECT_FALSE(journalLeft());
  }
  if (!acl) printf("setfacl did not work here: the ACL was not checked\n");
  if (!xattr) printf("user.* attributes do not work here: they were not checked\n");
}

TEST_F(Update, SingleFileBindMountIsUpdatedThroughTheMount) {
  makeSample();
  if (geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  fs::create_directory(path("mnt"));
  // A file can only be mounted onto an existing file, so an empty one is made as the mount point.
  writeFile(path("mnt/CONFIG.DBF"), "");
  if (system(("mount --bind " + path() + " " + path("mnt/CONFIG.DBF") + " 2>/dev/null").c_str()) !=
      0)
    GTEST_SKIP() << "mount --bind does not work here";
  Ran r = edit({{"mnt/config", "port", "4321"}, {}, {}});
  // Both runs come before the unmounting, and the source file is read after it. A mount point
  // cannot be renamed over, so an update that swaps in a new file would fail here.
  Ran list = edit({{"mnt/config", "port"}, {}, {}});
  EXPECT_EQ(system(("umount " + path("mnt/CONFIG.DBF")).c_str()), 0);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Field 'PORT' updated.\n");
  EXPECT_EQ(list.out, "Contents of PORT:  4321\n");
  EXPECT_EQ(fieldOf(readFile(path()), "PORT"), " 4321");
  EXPECT_FALSE(journalLeft());
  EXPECT_FALSE(journalLeft("mnt/CONFIG.DBF"));
}

TEST_F(Update, FolderWithoutRoomForAJournalIsUpdatedInPlaceAndSaysSo) {
  fs::create_directory(path("ro"));
  std::string sample = makeSample();
  // The file has to be in place before the folder is closed. Neither way of closing it stops
  // writes to a file already inside; what is blocked is creating the journal.
  writeFile(path("ro/CONFIG.DBF"), sample);
  // Root may write any folder, but not one that is immutable.
  std::string lock = geteuid() == 0 ? "chattr +i " + path("ro") : "chmod 555 " + path("ro");
  std::string unlock = geteuid() == 0 ? "chattr -i " + path("ro") : "chmod 755 " + path("ro");
  if (system((lock + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "the folder cannot be made unwritable here";
  Ran r = edit({{"ro/config", "port", "99"}, {}, {}});
  // The folder is opened again before any result is checked, so a failed check does not leave
  // behind a folder that cannot be removed.
  ASSERT_EQ(system(unlock.c_str()), 0);
  EXPECT_EQ(r.status, 0) << r.out;
  // The message shows the path in capitals although the folder is called "ro" on disk.
  EXPECT_EQ(r.out,
            "Note:    No journal could be kept beside 'RO/CONFIG.DBF' (its folder is not "
            "writable).\nField 'PORT' updated.\n");
  EXPECT_EQ(fieldOf(readFile(path("ro/CONFIG.DBF")), "PORT"), "   99");
  EXPECT_FALSE(journalLeft("ro/CONFIG.DBF"));
}

TEST_F(Update, AppendOnlyFileIsListedAndShown) {
  const std::string before = makeSample();
  if (geteuid() != 0) GTEST_SKIP() << "chattr +a needs root";
  if (system(("chattr +a " + path() + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "chattr +a does not work on this file system";
  // Linux refuses to open an append-only file for ordinary writing, so listing and showing have to
  // manage without write access. All three runs are made before the attribute is taken off again.
  Ran list = edit({{"config"}, {}, {}});
  Ran show = edit({{"config", "port"}, {}, {}});
  Ran update = edit({{"config", "port", "5"}, {}, {}});
  ASSERT_EQ(system(("chattr -a " + path()).c_str()), 0);
  EXPECT_EQ(list.status, 0) << list.out;
  EXPECT_NE(list.out.find("      PORT: 23165\n"), std::string::npos) << list.out;
  EXPECT_EQ(show.status, 0) << show.out;
  EXPECT_EQ(show.out, "Contents of PORT: 23165\n");
  EXPECT_NE(update.status, 0) << update.out;
  EXPECT_EQ(readFile(path()), before);
}

// ---- The key wait under a terminal ---------------------------------------------

TEST_F(Update, SignalAtTheKeyWaitRestoresTheTerminal) {
  std::string cmd = kPython + " " + kTestDir + "/../../tools/mkconfig/mkconfig.py " + kTestDir +
                    "/fields/fields23.fields " + path();
  ASSERT_EQ(system(cmd.c_str()), 0);
  // Every signal whose default action ends the program and that a sanitizer
  // does not take for its own reports.
  const int signals[] = {SIGTERM, SIGHUP,  SIGINT,    SIGQUIT,  SIGUSR1,      SIGUSR2,
                         SIGALRM, SIGPROF, SIGVTALRM, SIGXCPU,  SIGIO,        SIGPWR,
                         SIGSYS,  SIGTRAP, SIGABRT,   SIGRTMIN, SIGRTMIN + 5, SIGRTMAX};
  for (int sig : signals) {
    int master = -1, slave = -1;
    // The pseudo-terminal gives the editor a real terminal to switch to raw mode, while the test
    // reads its output at the master end. The parent keeps the slave open so that it can inspect
    // the settings after the editor has died.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ECHO);
    pid_t pid = fork();
    if (pid == 0) {
      // A new session has no controlling terminal, and only then can the next call make the slave
      // the controlling one.
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
      close(master);
      if (chdir(dir_.c_str()) != 0) _exit(126);
      // The argument list is variadic, so the closing null needs its pointer type spelled out.
      execl(kEditor.c_str(), kEditor.c_str(), "config", static_cast<char*>(nullptr));
      _exit(127);
    }
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRunSeconds);
    while (seen.find("Press a key to continue ...") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      char buf[1024];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, size_t(n));
    }
    ASSERT_NE(seen.find("Press a key to continue ..."), std::string::npos) << seen;
    // The prompt is out before the terminal is raw: wait until it is.
    struct termios during;
    // Waits about two seconds at most. A signal sent before echo is off would find nothing to
    // restore, and the case would pass without testing anything.
    for (int i = 0; i < 2000; ++i) {
      tcgetattr(slave, &during);
      if (!(during.c_lflag & ECHO)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(during.c_lflag & ECHO) << "the key wait never made the terminal raw";
    kill(pid, sig);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // The editor must die of the signal itself and not merely exit, so that whoever started it
    // learns the real cause.
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == sig) << strsignal(sig);
    struct termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag & (ECHO | ICANON | ISIG), before.c_lflag & (ECHO | ICANON | ISIG))
        << "signal " << strsignal(sig);
    close(master);
    close(slave);
  }
}

// ---- A report at the key wait holds no lock --------------------------------------

TEST_F(Update, ReportAfterAFailedUpdateLetsASecondEditorIn) {
  const std::string before = makeSample();
  // The pipe stands for the keyboard: the first editor's read blocks until the test writes a byte,
  // so it stays in its report for as long as the test needs.
  int key[2];
  ASSERT_EQ(pipe(key), 0);
  EditRun first{
      {"config", "port", "1234"}, {{"LD_PRELOAD", kShim}, {"Q4SHIM_FAIL_FSYNC", "1"}}, {}, key[0]};
  std::string out = dir_ + "/.first";
  pid_t pid = start(dir_, first, out);
  close(key[0]);
  // Its journal's commit fails: the report waits for a key.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRunSeconds);
  while (readFile(out).find("Press a key") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_NE(readFile(out).find("Press a key"), std::string::npos) << readFile(out);
  // Runs while the first editor still waits for its key. If that one kept the update lock, this
  // run would give up after 3 seconds and fail.
  Ran second = edit({{"config", "timeout", "55"}, {}, {}});
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(second.out, "Field 'TIMEOUT' updated.\n");
  ASSERT_EQ(write(key[1], "k", 1), 1);
  close(key[1]);
  Ran r = finish(pid, out);
  // Only the low eight bits of an exit code reach the parent, so -630 arrives as 138: -630 + 3 *
  // 256.
  EXPECT_EQ(r.status, -630 & 0xFF) << r.out;
  EXPECT_NE(r.out.find("Error:   'PORT' could not be stored. Value unchanged.\n"),
            std::string::npos)
      << r.out;
  std::string now = readFile(path());
  // The first editor ends after the second has written. Its own value must not be stored, and its
  // clean-up must not take the second editor's TIMEOUT back.
  EXPECT_EQ(fieldOf(now, "PORT"), fieldOf(before, "PORT"));
  EXPECT_EQ(fieldOf(now, "TIMEOUT"), "   55");
  EXPECT_FALSE(journalLeft());
}

// ---- A journal that a reader cannot undo -------------------------------------------

TEST_F(Update, HotJournalIsUndoneByAnyRunAndRefusedToAReaderWhoMayNotWrite) {
  const std::string before = makeSample();
  // Killed inside its data write, after the first byte: a hot journal.
  Ran killed = edit({{"config", "serverid", "halfway"},
                     {{"LD_PRELOAD", kShim}, {"Q4SHIM_CUT_WRITE", "2"}, {"Q4SHIM_CUT_SEED", "40"}},
                     {}});
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out;
  ASSERT_TRUE(journalLeft());
  const std::string half = readFile(path());
  ASSERT_NE(half, before);
  // With the write permission gone, a run can read the half-written file but cannot put it right.
  ASSERT_EQ(chmod(path().c_str(), 0444), 0);
  // Listing and showing one field are both tried, since either would otherwise present
  // half-updated data as real.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"config"}, std::vector<std::string>{"config", "serverid"}}) {
    Ran r = edit({args, {}, {}});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out,
              "Error:   An update of 'CONFIG.DBF' was stopped half way, and only a user who may\n"
              "         write the file can put its old values back: run Q4EDIT on it as\n"
              "         such a user (listing it will do). Nothing is shown.\n");
    // A refused reader must leave both files as they are, because the journal is what the old
    // values can still be restored from.
    EXPECT_EQ(readFile(path()), half);
    EXPECT_TRUE(journalLeft());
  }
  ASSERT_EQ(chmod(path().c_str(), 0644), 0);
  Ran show = edit({{"config", "serverid"}, {}, {}});
  EXPECT_EQ(show.status, 0) << show.out;
  EXPECT_EQ(show.out,
            "Note:    An update of 'CONFIG.DBF' was stopped half way; its old values are back.\n"
            "Contents of SERVERID: TOLLGATE\n");
  // Compared whole, date stamp included: the undo restores the file and not only the field.
  EXPECT_EQ(readFile(path()), before);
  EXPECT_FALSE(journalLeft());
}

// ---- The header changed while the editor waits for the lock -------------------------

TEST_F(Update, DescriptorsSwappedWhileWaitingForTheLockAreReadAgain) {
  makeSample();
  int fd = holdUpdateLock(path());
  ASSERT_GE(fd, 0);
  std::string out = dir_ + "/.waiting";
  pid_t pid = start(dir_, {{"config", "port", "4242"}, {}, {}}, out);
  // Gives the editor time to start and to come to the lock, while staying well inside the 3
  // seconds after which it would give up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The lock is advisory, so this write goes through although the lock is held, as it would for a
  // program that knows nothing of it.
  swapPortAndTimeout(path());
  close(fd);
  Ran r = finish(pid, out);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Field 'PORT' updated.\n");
  // In the field that is PORT now, where TIMEOUT was.
  std::string now = readFile(path());
  // The new value lies in the bytes that were TIMEOUT's, and the untouched 23165 now bears that
  // name. Offsets taken from the header as it was before the wait would give the opposite.
  EXPECT_EQ(fieldOf(now, "PORT"), " 4242");
  EXPECT_EQ(fieldOf(now, "TIMEOUT"), "23165");
}

// ---- Another program holding the file open -------------------------------------------

TEST_F(Update, ProgramHoldingTheFileOpenLosesNoWriteAndSeesTheUpdate) {
  makeSample({"--records 2"});
  const std::string script = dir_ + "/hold.py";
  // The script prints "ready", then changes record 2 until the stop file appears, and at last
  // prints its loop count and record 1's PORT and TIMEOUT. It reads those through `fd`, opened
  // before any update: had an editor put a new file in place, this descriptor would still show the
  // old one.
  writeFile(script,
            "import os, sys, time\n"
            "try:\n"
            "    import dbf\n"
            "except ImportError:\n"
            "    sys.exit(77)\n"
            "t = dbf.Table(sys.argv[1])\n"
            "t.open(dbf.READ_WRITE)\n"
            "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
            "with t[0] as r:\n"
            "    r.timeout = 777\n"
            "t.close()\n"  // python3-dbf writes a record at its close
            "t.open(dbf.READ_WRITE)\n"
            "print('ready', flush=True)\n"
            "n = 0\n"
            "while not os.path.exists(sys.argv[2]):\n"
            "    n += 1\n"
            "    with t[1] as r:\n"
            "        r.timeout = n\n"
            "    time.sleep(0.03)\n"
            "head = os.pread(fd, 32, 0)\n"
            "start = int.from_bytes(head[8:10], 'little')\n"
            "record = os.pread(fd, int.from_bytes(head[10:12], 'little'), start)\n"
            "at = int(sys.argv[3])\n"
            "print(n, int(record[at:at + 5]), int(record[at + 9:at + 14]), flush=True)\n"
            "t.close()\n");
  const std::string stop = dir_ + "/stop";
  // Record 1 as it reads it through a handle it holds open: PORT, and
  // TIMEOUT after MAXCLIENTS.
  std::string fresh = readFile(path());
  size_t headerLen = uint8_t(fresh[8]) | (uint8_t(fresh[9]) << 8);
  // The offset is counted from the start of the record with its deletion mark, as the script
  // slices the record it has read.
  size_t portAt = layoutOf(fresh).at("PORT").first - headerLen;
  // The script has the distance of 9 built in: PORT takes 5 bytes and MAXCLIENTS 4. If the
  // sample's fields change, this stops the case before the script reads the wrong bytes.
  ASSERT_EQ(layoutOf(fresh).at("TIMEOUT").first - headerLen, portAt + 9);
  FILE* py = popen(
      (kPython + " " + script + " " + path() + " " + stop + " " + std::to_string(portAt)).c_str(),
      "r");
  ASSERT_NE(py, nullptr);
  char line[256] = {};
  // No line at all means that the script ended before "ready", as it does with status 77 when the
  // module is missing.
  if (!fgets(line, sizeof line, py)) {
    pclose(py);
    GTEST_SKIP() << "python3-dbf is not installed";
  }
  ASSERT_STREQ(line, "ready\n");
  int stored = 0, refused = 0, last = 0;
  for (int round = 0; round < 12; ++round) {
    std::vector<pid_t> pids;
    std::vector<std::string> outs;
    for (int e = 0; e < 2; ++e) {
      outs.push_back(dir_ + "/.loop" + std::to_string(e));
      // The values run from 1000 to 1023, one for each run, so the stored number tells which
      // editor wrote it.
      pids.push_back(start(dir_, {{"config", "port", std::to_string(1000 + round * 2 + e)}, {}, {}},
                           outs.back()));
    }
    for (int e = 0; e < 2; ++e) {
      Ran r = finish(pids[e], outs[e]);
      // A refusal is a correct outcome too, since the other program may write between an editor's
      // read and its write. What counts is that the message matches the status.
      if (r.status == 0) {
        ++stored;
        EXPECT_EQ(r.out, "Field 'PORT' updated.\n");
      } else {
        ++refused;
        EXPECT_EQ(r.out, std::string(kChanged) +
                             "Error:   'PORT' could not be stored. Value unchanged.\n");
      }
    }
    // Two editors may finish in either order, so the value to expect is read from the file and not
    // worked out from the round.
    last = std::stoi(fieldOf(readFile(path()), "PORT"));
  }
  writeFile(stop, "");
  ASSERT_NE(fgets(line, sizeof line, py), nullptr);
  EXPECT_EQ(pclose(py), 0);
  int writes = 0, seenPort = 0, seenTimeout = 0;
  ASSERT_EQ(sscanf(line, "%d %d %d", &writes, &seenPort, &seenTimeout), 3) << line;
  printf(
      "%d updates stored, %d refused as changed by another program; the other program "
      "wrote record 2 %d times\n",
      stored, refused, writes);
  std::string now = readFile(path());
  // Its write to record 1 before the editors, and its last write to record
  // 2 (made at its close, after them), are in the file beside the last
  // update, which it saw through its own handle.
  EXPECT_EQ(fieldOf(now, "TIMEOUT"), "  777");
  EXPECT_EQ(std::stoi(fieldOf(now, "PORT")), last);
  auto second = layoutOf(now).at("TIMEOUT");
  // Bytes 10 and 11 hold the record's length, low byte first. Added to an offset in record 1 it
  // gives the same field in record 2.
  size_t width = now.size() > 11 ? (uint8_t(now[10]) | (uint8_t(now[11]) << 8)) : 0;
  EXPECT_EQ(std::stoi(now.substr(second.first + width, second.second)), writes);
  EXPECT_EQ(seenPort, last);
  EXPECT_EQ(seenTimeout, 777);
  // Without this an editor that refused every update would pass.
  EXPECT_GT(stored, 0);
}

// ---- Values at the edges of their fields ----------------------------------------

struct EdgeCase {
  const char* field;
  const char* value;
  bool stored;
  // Refused cases expect the original bytes here, which shows that nothing was written, not even
  // in part.
  const char* bytes;  // the field's bytes after the run
};

TEST_F(Update, ValuesAtTheEdgesOfTheirFields) {
  writeFile(path("edges.fields"),
            "SERVERID C 10 0 S\nN5 N 5 0 1\nWIDE N 12 0 1\nDEC N 8 2 1\nC5 C 5 0 A\n");
  std::string cmd = kPython + " " + kTestDir + "/../../tools/mkconfig/mkconfig.py " +
                    path("edges.fields") + " " + path();
  ASSERT_EQ(system(cmd.c_str()), 0);
  const std::string fresh = readFile(path());
  // WIDE has room for twelve digits, yet its limit is 2147483647, the largest signed 32-bit
  // number. DEC is 8 wide with 2 decimals, leaving five digits before the point: 12345.00 fills it
  // exactly, while 123456.00 would need nine. Leading zeros do not count towards that, so 00012345
  // fits. Text is stored in capitals, and text that is too long is refused, not cut.
  const EdgeCase cases[] = {
      {"N5", "12345", true, "12345"},
      {"N5", "123456", false, "    1"},
      {"WIDE", "2147483647", true, "  2147483647"},
      {"WIDE", "2147483648", false, "           1"},
      {"DEC", "00042", true, "   42.00"},
      {"DEC", "00000000", true, "    0.00"},
      {"DEC", "00012345", true, "12345.00"},
      {"DEC", "000123456", false, "       1"},
      {"DEC", "123456", false, "       1"},
      {"C5", "abcde", true, "ABCDE"},
      {"C5", "abcdef", false, "A    "},
  };
  for (const EdgeCase& c : cases) {
    // Each case starts from the untouched file, so a refused value is compared with the original 1
    // or A and not with an earlier case's result.
    writeFile(path(), fresh);
    Ran r = edit({{"config", c.field, c.value}, {}, {}});
    EXPECT_EQ(r.status, c.stored ? 0 : 1) << c.field << " " << c.value << "\n" << r.out;
    EXPECT_EQ(r.out.find("updated.") != std::string::npos, c.stored) << c.field << " " << c.value;
    EXPECT_EQ(fieldOf(readFile(path()), c.field), c.bytes) << c.field << " " << c.value;
  }
}

// ---- Exit statuses ---------------------------------------------------------------

struct StatusCase {
  const char* name;
  std::vector<std::string> args;
  int status;
};

TEST_F(Update, ExitStatusSaysWhetherEveryValueWasStored) {
  const std::string fresh = makeSample();
  // Several failing rows pair a good value with a bad one, in both orders, since one failure must
  // be enough for status 1 wherever it stands.
  const StatusCase cases[] = {
      {"every value stored", {"config", "port", "1", "serverid", "x"}, 0},
      {"listing", {"config"}, 0},
      {"showing", {"config", "port"}, 0},
      {"an invalid value", {"config", "port", "1", "timeout", "x"}, 1},
      {"an unknown field", {"config", "nosuch", "1", "port", "1"}, 1},
      {"a value missing", {"config", "port", "1", "timeout"}, 1},
      {"an invalid date", {"config", "startdate", "2"}, 1},
  };
  for (const StatusCase& c : cases) {
    // Restoring the file keeps a row's status from depending on what the rows before it stored.
    writeFile(path(), fresh);
    Ran r = edit({c.args, {}, {}});
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
  }
}

}  // namespace
