// Q4EDIT's update against what happens around it: the program killed at
// every file call it makes, other editors at the same time, another program
// writing, cutting, replacing or deleting the file between the editor's read
// and its write, a file only appended to, the lock held elsewhere, signals at
// the key wait under a terminal, and the value checks at the exact edges of
// a field. Each case runs the real program on a real file; a shim loaded
// with LD_PRELOAD kills it inside a call or holds it before its write.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/dbf/fixture.h"

namespace fs = std::filesystem;

namespace {

// The editor and shim paths come from build macros and must be absolute: start() changes into the
// test's directory before execv, so a relative path would be looked up there and not where the
// tests were started.
const std::string kEditor = Q4EDIT_PATH;
const std::string kShim = UPDATE_SHIM_PATH;
const std::string kTestDir = EDITOR_TEST_DIR;
const std::string kPython = "/usr/bin/python3";
// Exit status by which a helper script says its Python module is not installed. Callers then skip
// the check that needs the module instead of failing.
constexpr int kOracleMissing = 77;
// The longest one run may take before it is killed and the case fails.
constexpr int kRunSeconds = 20;

using fixture::Dbf;
using fixture::readFile;
using fixture::writeFile;

// First part of the expected output when the file changed under the editor. Tests append the line
// naming the field and compare the whole text, so wording, spacing and line ends all count.
const char kChanged[] =
    "Error:   'CONFIG.DBF' was changed, replaced or removed by another program\n"
    "         while Q4EDIT was updating it. Nothing was written.\n";

// Tests fill this by position as {args, env, keep}; reordering the members would break those
// initialisers.
struct EditRun {
  std::vector<std::string> args;           // after the program name
  std::map<std::string, std::string> env;  // added to the environment
  // Numbers, not copies: a descriptor has the same number after fork and exec, so the number can
  // also be handed over as text in env.
  std::vector<int> keep;                   // descriptors the child keeps
};

struct Ran {
  // Stays -1 unless the process exited or died by a signal. A run killed with SIGKILL gives 128 +
  // 9 = 137.
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output and standard error
};

// Launches the editor without waiting, so that several can run at once or one can be held; each
// pid must then go to finish() once. The child never returns from here: it ends with 126 when its
// set-up fails and 127 when the exec fails, which a test sees as an unexpected status.
pid_t start(const std::string& dir, const EditRun& r, const std::string& outPath) {
  // Owns the characters that argv points to, so it must stay alive and unchanged until execv.
  std::vector<std::string> storage = {kEditor};
  storage.insert(storage.end(), r.args.begin(), r.args.end());
  pid_t pid = fork();
  if (pid == 0) {
    // From here on relative names resolve in dir, outPath among them.
    if (chdir(dir.c_str()) != 0) _exit(126);
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    // Standard output and standard error share one open file and so one write position. Neither
    // overwrites the other, and the text appears in the order it was written.
    dup2(out, 1);
    dup2(out, 2);
    // Drops what the child inherited from the test: the far ends of editHeld's pipes and files the
    // test has open or locked. With an inherited pipe end left open, a reader would not see end of
    // file when the other side goes away.
    for (int fd = 3; fd < 64; ++fd) {
      bool kept = false;
      for (int k : r.keep) kept = kept || k == fd;
      if (!kept) close(fd);
    }
    for (const auto& [k, v] : r.env) setenv(k.c_str(), v.c_str(), 1);
    if (r.env.count("LD_PRELOAD")) {
      // Under AddressSanitizer the shim comes before its run-time.
      const char* asan = getenv("ASAN_OPTIONS");
      // Options are separated by colons, so existing settings are kept: "a=1" becomes
      // "a=1:verify_asan_link_order=0".
      std::string options = asan ? std::string(asan) + ":" : "";
      setenv("ASAN_OPTIONS", (options + "verify_asan_link_order=0").c_str(), 1);
    }
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    execv(kEditor.c_str(), argv.data());
    // Reached only when execv failed. _exit, unlike exit, does not flush stdio buffers copied from
    // the test process or run its exit handlers.
    _exit(127);
  }
  return pid;
}

// Polls with WNOHANG because waitpid has no time limit of its own. The output is read only after
// the process has ended, so it is complete.
Ran finish(pid_t pid, const std::string& outPath) {
  Ran ran;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRunSeconds);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The blocking wait reaps the killed child and fills wstatus, so the status below reads 137
      // and no zombie is left.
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
  // Files shorter than four bytes pass through unchanged, so a truncated file can still be
  // compared.
  if (bytes.size() >= 4) bytes.replace(1, 3, 3, '\0');
  return bytes;
}

// Offset and width of each field of record 1 in a file's bytes.
std::map<std::string, std::pair<size_t, size_t>> layoutOf(const std::string& b) {
  std::map<std::string, std::pair<size_t, size_t>> out;
  // The header length is stored low byte first. For two fields it is typically 32 + 2 * 32 + 1 =
  // 97: the loop below takes the slots at 32 and 64 and stops at 96, because 96 + 32 > 97. The
  // bytes passed in must hold the whole header.
  size_t headerLen = uint8_t(b[8]) | (uint8_t(b[9]) << 8);
  // Each record starts with a one-byte deletion mark, so the first field lies one past the header.
  size_t offset = headerLen + 1;
  for (size_t slot = 32; slot + 32 <= headerLen && b[slot] != '\r'; slot += 32) {
    // Reads up to the zero byte that ends the name within its slot.
    std::string name(b.c_str() + slot);
    char type = b[slot + 11];
    size_t width = uint8_t(b[slot + 16]);
    // Only character fields use byte 17 as the high byte of the width: 4000 is 160 + 256 * 15. In
    // a numeric field that byte is the number of decimals, and adding it would shift each later
    // field.
    if (type == 'C') width += 256 * uint8_t(b[slot + 17]);
    out[name] = {offset, width};
    offset += width;
  }
  return out;
}

// Returns the field with its padding, so expected values must include the spaces. An unknown name
// throws from at(); a file that ends before the field does gives "<cut>", which matches no
// expected value.
std::string fieldOf(const std::string& bytes, const std::string& name) {
  auto place = layoutOf(bytes).at(name);
  if (bytes.size() < place.first + place.second) return "<cut>";
  return bytes.substr(place.first, place.second);
}

// GoogleTest builds a new fixture for each test, so each has its own directory and run counter.
// edit() runs the editor from start to end; editHeld() stops it halfway to let a test interfere.
class Update : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = scratch_.path(); }

  std::string path(const std::string& name = "CONFIG.DBF") const { return dir_ + "/" + name; }

  // The sample configuration file; returns its bytes.
  std::string makeSample(const std::vector<std::string>& extra = {}) {
    std::string cmd = kPython + " " + kTestDir + "/../../tools/mkconfig/mkconfig.py " + kTestDir +
                      "/../../tools/mkconfig/server.fields " + path() + " --date 20000101";
    for (const std::string& e : extra) cmd += " " + e;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(system(cmd.c_str()), 0);
    return readFile(path());
  }

  Ran edit(const EditRun& r) {
    // A numbered output file for each run keeps earlier results intact; editHeld() draws from the
    // same counter.
    std::string out = dir_ + "/.out" + std::to_string(runs_++);
    return finish(start(dir_, r, out), out);
  }

  // New copies a killed editor left beside the file.
  int leftovers() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().find(".q4edit-") != std::string::npos) ++n;
    }
    return n;
  }

  // An editor held at the creation of its new copy (after its read, before
  // its checks and its write), with `meanwhile` run while it waits.
  Ran editHeld(const std::vector<std::string>& args, const std::function<void()>& meanwhile) {
    // Two pipes make the handshake: the editor's side writes to notify when it is held, then waits
    // on resume until the test lets it go.
    int notify[2], resume[2];
    EXPECT_EQ(pipe(notify), 0);
    EXPECT_EQ(pipe(resume), 0);
    EditRun r;
    r.args = args;
    r.env = {{"LD_PRELOAD", kShim},
             {"Q4SHIM_HOLD", ".q4edit-"},
             {"Q4SHIM_NOTIFY_FD", std::to_string(notify[1])},
             {"Q4SHIM_RESUME_FD", std::to_string(resume[0])}};
    r.keep = {notify[1], resume[0]};
    std::string out = dir_ + "/.out" + std::to_string(runs_++);
    pid_t pid = start(dir_, r, out);
    // The parent must give up its copy of the write end. Otherwise, if the editor ended before the
    // hold, the read below would wait forever instead of returning 0.
    close(notify[1]);
    close(resume[0]);
    char c = 0;
    bool held = read(notify[0], &c, 1) == 1;
    EXPECT_TRUE(held) << "the editor never reached its write";
    // The change is made only while the editor is known to be waiting; made at another moment it
    // would test something else.
    if (held) meanwhile();
    EXPECT_EQ(write(resume[1], "g", 1), 1);
    close(resume[1]);
    close(notify[0]);
    // The time limit starts only now, so time spent in meanwhile does not count against the
    // editor.
    return finish(pid, out);
  }

  fixture::TempDir scratch_;
  std::string dir_;
  int runs_ = 0;
};

// python3-dbfread's view of record 1: NAME=VALUE pairs, or empty when the
// module is missing.
std::string dbfreadView(const std::string& file) {
  std::string cmd = kPython + " " + kTestDir + "/oracles/read_dbfread.py " + file + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  // An empty result means "cannot tell", and callers leave out their checks on it. Other failures
  // of the script are reported below.
  if (WIFEXITED(status) && WEXITSTATUS(status) == kOracleMissing) return "";
  EXPECT_EQ(status, 0) << out;
  // Keeps the first line only; when there is no line end, find gives npos and the whole output is
  // returned.
  return out.substr(0, out.find('\n'));
}

// ---- Killed at every call ----------------------------------------------------

TEST_F(Update, KilledInsideAnyFileCallLeavesTheOldFileOrTheNew) {
  // Record 1 crosses the first 4 KiB page: its first field lies before the
  // page's end, its last one after it.
  writeFile(path("wide.fields"), "SERVERID C 30 0 OLDSERVER\nFILLER C 4000 0 X\nPORT N 5 0 1111\n");
  std::string cmd = kPython + " " + kTestDir + "/../../tools/mkconfig/mkconfig.py " +
                    path("wide.fields") + " " + path() + " --date 20000101 --records 2";
  ASSERT_EQ(system(cmd.c_str()), 0);
  const std::string before = readFile(path());
  // With a header of 32 + 3 * 32 + 1 = 129 bytes, SERVERID starts at 130 and PORT at 130 + 30 +
  // 4000 = 4160. The two changed fields then lie on different pages, so a write that got only
  // partly through would show as one new value beside one old.
  auto port = layoutOf(before).at("PORT");
  ASSERT_GT(port.first, 4096u);
  ASSERT_LT(layoutOf(before).at("SERVERID").first, 4096u);
  const std::vector<std::string> args = {"config", "serverid", "newserver", "port", "2222"};

  // A run without the shim supplies the bytes a completed update must give. The date stamp is
  // blanked since it may differ from one run to the next.
  Ran clean = edit({args, {}, {}});
  ASSERT_EQ(clean.status, 0) << clean.out;
  const std::string after = undated(readFile(path()));

  int oldSeen = 0, newSeen = 0;
  std::string oldView, newView;
  for (long delayUs : {0L, 5L, 40L}) {
    // Moves the kill one call further each time. The first run that outlives its kill point has
    // passed the last call, which ends the sweep for this delay; the limit of 500 only stops a
    // sweep that would not end.
    for (int n = 1;; ++n) {
      ASSERT_LT(n, 500) << "the kill loop did not end";
      // Restores the data file but leaves the copies of killed runs in place: the last run of the
      // sweep has to clear them.
      writeFile(path(), before);
      Ran r = edit({args,
                    {{"LD_PRELOAD", kShim},
                     {"Q4SHIM_KILL_AT", std::to_string(n)},
                     {"Q4SHIM_DELAY_US", std::to_string(delayUs)}},
                    {}});
      std::string now = readFile(path());
      // The old file must match to the byte, date included; only the new one is compared without
      // its date.
      bool isOld = now == before;
      bool isNew = undated(now) == after;
      EXPECT_TRUE(isOld || isNew) << "call " << n << " delay " << delayUs << " us: torn\n" << r.out;
      // Success may be announced only once the new file is in place. The reverse is not required:
      // a kill can fall after the replacement and before the message.
      if (r.out.find("updated.") != std::string::npos) {
        EXPECT_TRUE(isNew) << n;
      }
      if (isOld && oldView.empty()) oldView = dbfreadView(path());
      // The status check keeps this view to a killed run, so that it is not taken from the one
      // that ended normally.
      if (isNew && newView.empty() && r.status != 0) newView = dbfreadView(path());
      if (r.status != 128 + SIGKILL) {
        EXPECT_EQ(r.status, 0) << r.out;
        // The copies that killed runs left beside the file went with the
        // next update that made one.
        EXPECT_EQ(leftovers(), 0) << "delay " << delayUs;
        break;
      }
      (isOld ? oldSeen : newSeen) += 1;
    }
  }
  // Kills must have landed on both sides of the replacement; otherwise the loop could pass without
  // ever having tried one of them.
  EXPECT_GT(oldSeen, 0);
  EXPECT_GT(newSeen, 0);
  // A plain reader sees one record or the other, never a mix.
  if (!oldView.empty()) {
    EXPECT_NE(oldView.find("SERVERID=OLDSERVER\t"), std::string::npos) << oldView;
    EXPECT_NE(oldView.find("PORT=1111"), std::string::npos) << oldView;
  }
  if (!newView.empty()) {
    // The argument was "newserver": character values are stored in capitals.
    EXPECT_NE(newView.find("SERVERID=NEWSERVER\t"), std::string::npos) << newView;
    EXPECT_NE(newView.find("PORT=2222"), std::string::npos) << newView;
  }
}

// ---- Editors at the same time ------------------------------------------------

TEST_F(Update, EditorsAtOnceLoseNoUpdate) {
  makeSample();
  // Each editor changes a field of its own. If one wrote back a file it had read before another's
  // update, that other field would fall back to its earlier value.
  const char* fields[] = {"TIMEOUT", "MAXCLIENTS", "MEMORYKB", "LOGMAXKB"};
  for (int editors : {2, 4}) {
    for (int round = 0; round < 6; ++round) {
      std::vector<pid_t> pids;
      std::vector<std::string> outs;
      for (int e = 0; e < editors; ++e) {
        // The value depends on round and editor, so a value left by the round before cannot pass:
        // round 3, editor 2 gives 100 + 30 + 2 = 132.
        std::string value = std::to_string(100 + round * 10 + e);
        outs.push_back(dir_ + "/.par" + std::to_string(e));
        pids.push_back(start(dir_, {{"config", fields[e], value}, {}, {}}, outs.back()));
      }
      std::vector<Ran> ran;
      // Waiting starts only after all editors of the round were launched, so that their runs can
      // overlap.
      for (int e = 0; e < editors; ++e) ran.push_back(finish(pids[e], outs[e]));
      std::string now = readFile(path());
      for (int e = 0; e < editors; ++e) {
        std::string value = std::to_string(100 + round * 10 + e);
        ASSERT_EQ(ran[e].status, 0) << ran[e].out;
        ASSERT_EQ(ran[e].out, "Field '" + std::string(fields[e]) + "' updated.\n");
        std::string stored = fieldOf(now, fields[e]);
        // Numbers are right-aligned in their field, so leading spaces are removed before
        // comparing.
        EXPECT_EQ(stored.substr(stored.find_first_not_of(' ')), value)
            << editors << " editors, round " << round << ": " << fields[e];
      }
    }
  }
}

TEST_F(Update, PythonDbfWritingBetweenReadAndWriteIsNotOverwritten) {
  const std::string before = makeSample();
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
  // Stays -1 if the editor was never held and the script never ran; the assertion below then fails
  // instead of passing by accident.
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
  // The other program's value has survived, and the editor's own change is absent rather than
  // merged in.
  EXPECT_EQ(fieldOf(now, "TIMEOUT"), "  777");
  EXPECT_EQ(fieldOf(now, "PORT"), fieldOf(before, "PORT"));
}

// ---- A file changed under the editor ------------------------------------------

struct ChangeCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  void (*change)(const std::string& file);
};

// The change functions return void so that ASSERT can be used in them. A failed ASSERT leaves only
// the function, not the test that called it.
void truncateFile(const std::string& file) {
  ASSERT_EQ(truncate(file.c_str(), 0), 0);
}

void rewriteFile(const std::string& file) {
  // The new table has no PORT field and another layout, so an offset worked out from the earlier
  // read would no longer fit.
  Dbf d;
  d.fields = {{"SERVERID", 'C', 10}, {"A", 'C', 3}, {"B", 'N', 4}};
  d.add({"OTHER", "abc", "  12"});
  writeFile(file, d.bytes());  // in place: same file, new contents
}

// The replacement has the same length, so a comparison of sizes would miss it: the name now leads
// to another file, and one byte differs.
void renameOver(const std::string& file) {
  std::string other = file + ".new";
  std::string bytes = readFile(file);
  bytes[bytes.size() - 2] = 'Z';  // a changed last byte of record 1
  writeFile(other, bytes);
  ASSERT_EQ(rename(other.c_str(), file.c_str()), 0);
}

void deleteFile(const std::string& file) {
  ASSERT_EQ(unlink(file.c_str()), 0);
}

class ChangedUnderTheEditor : public Update, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangedUnderTheEditor, IsRefusedAndNothingWritten) {
  makeSample();
  std::string left;
  Ran r = editHeld({"config", "port", "4242"}, [&] {
    GetParam().change(path());
    left = fs::exists(path()) ? readFile(path()) : "<none>";
  });
  EXPECT_EQ(r.out,
            std::string(kChanged) + "Error:   'PORT' could not be stored. Value unchanged.\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(fs::exists(path()) ? readFile(path()) : "<none>", left);
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find(".q4edit-"), std::string::npos) << e.path();
}

const ChangeCase kChanges[] = {
    {"Truncated", truncateFile},
    {"RewrittenByAnotherProgram", rewriteFile},
    {"RenamedOver", renameOver},
    {"Deleted", deleteFile},
};

// Gives names such as Editor/ChangedUnderTheEditor.IsRefusedAndNothingWritten/Truncated, so one
// case can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Editor, ChangedUnderTheEditor, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The lock, sharing, links -------------------------------------------------

TEST_F(Update, LockHeldElsewhereGivesUpAfterAFewSecondsAndReadersGoOn) {
  const std::string before = makeSample();
  int fd = open(path().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // Cleared to zero because F_OFD_SETLK requires l_pid to be 0. Such a lock belongs to the open
  // file, not to the process.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // One byte at offset 4294967296 (4 GiB), far past the data. It must overlap what the editor
  // locks for an update; otherwise the update below would go through at once.
  lock.l_start = 1LL << 32;
  lock.l_len = 1;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);

  // Showing a field must not wait for the update lock.
  Ran list = edit({{"config", "port"}, {}, {}});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "Contents of PORT: 23165\n");

  auto t0 = std::chrono::steady_clock::now();
  Ran r = edit({{"config", "port", "1"}, {}, {}});
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Closing the last descriptor releases the lock, so this has to come after the run that is meant
  // to find it held.
  close(fd);
  EXPECT_EQ(r.out,
            "Error:   'CONFIG.DBF' is being updated by another program. Gave up after\n"
            "         3 seconds of waiting; nothing was changed.\n");
  EXPECT_EQ(r.status, 1);
  // Slightly under the announced 3 seconds to allow for timer rounding. The only upper limit is
  // the one in finish().
  EXPECT_GE(waited, 2.9);
  EXPECT_EQ(readFile(path()), before);
}

TEST_F(Update, FileInUseByAnotherProgramIsSaidSo) {
  makeSample();
  int fd = open(path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Unlike the byte lock above, this one covers the file as a whole, and even a plain listing is
  // refused. flock needs no write access, so a read-only descriptor is enough.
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
  // The links point at each other, so resolving either name never reaches a file. The argument "a"
  // also shows that the name is put in capitals and given its extension.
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
  // A relative target is resolved from the directory holding the link, not from the working
  // directory.
  ASSERT_EQ(symlink("real/SRV.DBF", path().c_str()), 0);
  Ran r = edit({{"config", "port", "77"}, {}, {}});
  ASSERT_EQ(r.status, 0) << r.out;
  // Replacing the link's own name would have left a regular file here and the old data in real/.
  EXPECT_TRUE(fs::is_symlink(path()));
  EXPECT_EQ(fieldOf(readFile(path("real/SRV.DBF")), "PORT"), "   77");
  struct stat st;
  ASSERT_EQ(stat(path("real/SRV.DBF").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits: a replacement file has to take
  // over the mode 0640 set above.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(Update, HardLinkedFileIsRefusedWhole) {
  const std::string before = makeSample();
  ASSERT_EQ(link(path().c_str(), path("OTHER.DBF").c_str()), 0);
  Ran r = edit({{"config", "port", "77"}, {}, {}});
  EXPECT_EQ(r.out,
            "Error:   'CONFIG.DBF' has 2 names (hard links). Q4EDIT replaces the file\n"
            "         whole, which would part it from its other names. Nothing was written.\n"
            "Error:   'PORT' could not be stored. Value unchanged.\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile(path()), before);
}

TEST_F(Update, AppendOnlyFileIsListedAndShown) {
  const std::string before = makeSample();
  if (geteuid() != 0) GTEST_SKIP() << "chattr +a needs root";
  if (system(("chattr +a " + path() + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "chattr +a does not work on this file system";
  // All three runs finish before the first assertion, so the attribute is cleared even if one of
  // them went wrong. While it is set, the file cannot be deleted.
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
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    int master = -1, slave = -1;
    // A new terminal for each signal, so settings left by one round cannot affect the next. The
    // test keeps its slave end open to read the settings after the editor has died.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ECHO);
    pid_t pid = fork();
    if (pid == 0) {
      // A process can take a controlling terminal only as the leader of a session that has none,
      // so setsid must come before TIOCSCTTY.
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
      close(master);
      if (chdir(dir_.c_str()) != 0) _exit(126);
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
      // The prompt may arrive in pieces, so the search runs over everything read so far.
      seen.append(buf, size_t(n));
    }
    ASSERT_NE(seen.find("Press a key to continue ..."), std::string::npos) << seen;
    // The prompt is out before the terminal is raw: wait until it is.
    struct termios during;
    // Checks about once a millisecond, for some two seconds at least. A signal sent before echo is
    // off would prove nothing about restoring it.
    for (int i = 0; i < 2000; ++i) {
      tcgetattr(slave, &during);
      if (!(during.c_lflag & ECHO)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(during.c_lflag & ECHO) << "the key wait never made the terminal raw";
    kill(pid, sig);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // The editor must die by the signal itself; an ordinary exit after restoring the terminal
    // would not pass.
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == sig) << sig;
    struct termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    // Compares only echo, line mode and signal keys; other settings are not checked.
    EXPECT_EQ(after.c_lflag & (ECHO | ICANON | ISIG), before.c_lflag & (ECHO | ICANON | ISIG))
        << "signal " << sig;
    close(master);
    close(slave);
  }
}

// ---- Values at the edges of their fields ----------------------------------------

struct EdgeCase {
  const char* field;
  const char* value;
  // When false, the run must exit with 1, must not print "updated." and must leave the bytes as
  // they were.
  bool stored;
  const char* bytes;  // the field's bytes after the run
};

TEST_F(Update, ValuesAtTheEdgesOfTheirFields) {
  writeFile(path("edges.fields"),
            "SERVERID C 10 0 S\nN5 N 5 0 1\nWIDE N 12 0 1\nDEC N 8 2 1\nC5 C 5 0 A\n");
  std::string cmd = kPython + " " + kTestDir + "/../../tools/mkconfig/mkconfig.py " +
                    path("edges.fields") + " " + path();
  ASSERT_EQ(system(cmd.c_str()), 0);
  const std::string fresh = readFile(path());
  // WIDE has room for 12 digits, but the limit is 2147483647, the largest signed 32-bit number.
  // DEC is 8 wide with 2 decimals, leaving 8 - 3 = 5 digits before the point. Leading zeros do not
  // count: "00012345" fits as 12345.00, while "000123456" has six digits and is refused.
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
    // Each case starts from the same file, so a refused value must leave the original bytes and
    // the order of cases does not matter.
    writeFile(path(), fresh);
    Ran r = edit({{"config", c.field, c.value}, {}, {}});
    EXPECT_EQ(r.status, c.stored ? 0 : 1) << c.field << " " << c.value << "\n" << r.out;
    EXPECT_EQ(r.out.find("updated.") != std::string::npos, c.stored) << c.field << " " << c.value;
    EXPECT_EQ(fieldOf(readFile(path()), c.field), c.bytes) << c.field << " " << c.value;
  }
}

// ---- Exit statuses ---------------------------------------------------------------

struct StatusCase {
  // Used only in the failure message.
  const char* name;
  std::vector<std::string> args;
  int status;
};

TEST_F(Update, ExitStatusSaysWhetherEveryValueWasStored) {
  const std::string fresh = makeSample();
  // One bad value or field is enough for status 1, whether it comes after a good one (timeout) or
  // before it (nosuch). Listing and showing store nothing and still give 0.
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
    writeFile(path(), fresh);
    Ran r = edit({c.args, {}, {}});
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
  }
}

}  // namespace
