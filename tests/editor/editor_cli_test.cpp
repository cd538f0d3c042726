// Q4EDIT run as a whole program, the way an administrator runs it: every
// message and exit status against the expected bytes in golden/, the data
// file's bytes after an update, and files written by other programs' DBF
// code, edited here and read back by python3-dbfread.
//
// Set Q4_GOLDEN_UPDATE=1 to write the current output into golden/ instead
// of comparing (then read the diff before keeping it).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/dbf/fixture.h"

namespace fs = std::filesystem;

namespace {

const std::string kEditor = Q4EDIT_PATH;
const std::string kMkconfig = MKCONFIG_PATH;
const std::string kSample = SAMPLE_FIELDS;
const std::string kTestDir = EDITOR_TEST_DIR;
const std::string kPython = "/usr/bin/python3";
const std::string kPerl = "/usr/bin/perl";
// Exit status of the oracle scripts when their module is missing.
constexpr int kOracleMissing = 77;
// The longest a child may run before it is killed and the test fails.
constexpr int kRunSeconds = 30;
// The user a root test run drops to, so that file permissions count.
constexpr uid_t kNobody = 65534;

// A copy of the editor and the libraries beside it, in a folder of its own
// that every user can enter: the unprivileged user of the read-only cases
// cannot reach a build tree inside a private folder (a checkout in a
// mkdtemp folder, mode 0700). Made once per process, removed at exit.
struct StagedEditor {
  std::string program;  // the copy of the editor; empty when none could be made
  std::string libDir;   // its libraries, given to the child's dynamic loader
  std::string why;      // why there is no copy
};

const StagedEditor& stagedEditor() {
  static StagedEditor staged = [] {
    StagedEditor s;
    // Removed at exit, with the other statics.
    static std::unique_ptr<fixture::TempDir> folder;
    try {
      folder = std::make_unique<fixture::TempDir>();
    } catch (const std::exception& e) {
      s.why = std::string("cannot make a folder for the editor's copy: ") + e.what();
      return s;
    }
    const std::string root = folder->path();
    std::error_code ec;
    fs::path bin = fs::path(root) / "bin", lib = fs::path(root) / "lib";
    fs::create_directories(bin, ec);
    fs::create_directories(lib, ec);
    fs::copy_file(kEditor, bin / "q4edit", ec);
    fs::path built = fs::path(kEditor).parent_path().parent_path() / "lib";
    for (const auto& entry : fs::directory_iterator(built, ec)) {
      if (entry.path().filename().string().rfind("lib", 0) == 0) {
        fs::copy_file(entry.path(), lib / entry.path().filename(), ec);
      }
    }
    for (const auto& p : {fs::path(root), bin, lib}) chmod(p.c_str(), 0755);
    chmod((bin / "q4edit").c_str(), 0755);
    // Prove that the unprivileged user can run the copy.
    pid_t pid = fork();
    if (pid == 0) {
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
      _exit(access((bin / "q4edit").c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      s.why = "user " + std::to_string(kNobody) + " cannot reach " + root +
              " (set TMPDIR to a folder every user can enter)";
      return s;
    }
    s.program = (bin / "q4edit").string();
    s.libDir = lib.string();
    return s;
  }();
  return staged;
}

struct RunOptions {
  std::string cwd;            // working directory of the child
  std::string input;          // bytes on its standard input, then end of input
  bool unprivileged = false;  // drop root, so that a file's mode bits count
  long fileSizeLimit = -1;    // RLIMIT_FSIZE for the child, -1 for none
};

RunOptions inDir(const std::string& dir) {
  RunOptions opt;
  opt.cwd = dir;
  return opt;
}

struct RunResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status; 128 + signal when killed
};

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& opt) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
  // The input is small: the pipe holds it before the child starts.
  if (!opt.input.empty() &&
      write(in[1], opt.input.data(), opt.input.size()) != ssize_t(opt.input.size()))
    return {};
  close(in[1]);
  std::vector<std::string> storage;
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Without root the mode bits count already; as root the editor runs as
  // the unprivileged user, from a copy that user can reach.
  bool dropRoot = opt.unprivileged && geteuid() == 0;
  std::string image = dropRoot ? stagedEditor().program : program;

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(in[0]);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
    if (opt.fileSizeLimit >= 0) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {rlim_t(opt.fileSizeLimit), rlim_t(opt.fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (dropRoot) {
      setenv("LD_LIBRARY_PATH", stagedEditor().libDir.c_str(), 1);
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
    }
    execv(image.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRunSeconds);
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 2, int(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.status = 128 + WTERMSIG(wstatus);
  EXPECT_FALSE(killed) << program << " ran longer than " << kRunSeconds << " s";
  return result;
}

using fixture::readFile;
using fixture::writeFile;

// Where a field lies in each record of a DBF file, from its header.
struct FieldPlace {
  size_t offset;  // from the start of the record
  size_t width;
};

struct DbfLayout {
  size_t headerLength = 0;
  size_t recordWidth = 0;
  std::map<std::string, FieldPlace> fields;
};

DbfLayout layoutOf(const std::string& bytes) {
  DbfLayout layout;
  auto u16 = [&](size_t at) {
    return size_t(uint8_t(bytes[at])) | size_t(uint8_t(bytes[at + 1])) << 8;
  };
  layout.headerLength = u16(8);
  layout.recordWidth = u16(10);
  size_t offset = 1;
  for (size_t slot = 32; slot + 32 <= layout.headerLength && bytes[slot] != '\r'; slot += 32) {
    std::string name(bytes.data() + slot, strnlen(bytes.data() + slot, 10));
    char type = bytes[slot + 11];
    size_t width = uint8_t(bytes[slot + 16]);
    if (type != 'N' && type != 'F' && type != 'L' && type != 'D' && type != 'M' && type != 'G' &&
        type != 'B')
      width += size_t(uint8_t(bytes[slot + 17])) << 8;
    layout.fields[name] = {offset, width};
    offset += width;
  }
  return layout;
}

// The bytes of field `name` in record `n` (from 1).
std::string fieldBytes(const std::string& bytes, const std::string& name, size_t n = 1) {
  DbfLayout layout = layoutOf(bytes);
  FieldPlace place = layout.fields.at(name);
  return bytes.substr(layout.headerLength + (n - 1) * layout.recordWidth + place.offset,
                      place.width);
}

// Header bytes 1-3 for today: year - 1900, month, day.
std::string todayStamp() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  return std::string{char(local.tm_year), char(local.tm_mon + 1), char(local.tm_mday)};
}

// The header date is the day the run began or, past midnight, ended on.
bool stampedToday(const std::string& stamp, const std::string& dayBefore) {
  return stamp == dayBefore || stamp == todayStamp();
}

// The oracle's module, or its interpreter (exec fails with 127), is missing.
bool oracleMissing(const RunResult& r) {
  return r.status == kOracleMissing || r.status == 127;
}

// One scratch folder per test, removed afterwards.
class EditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
    // Readable by the unprivileged user of the read-only cases.
    chmod(dir_.c_str(), 0755);
  }

  // Writes a DBF file at `rel` (relative to the scratch folder) from a field
  // list, with extra generator options.
  void makeDbf(const std::string& fields, const std::string& rel,
               const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {kMkconfig, fields, rel};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = run(kPython, args, inDir(dir_));
    ASSERT_EQ(r.status, 0) << r.err;
  }

  RunResult edit(const std::vector<std::string>& args, RunOptions opt = {}) {
    opt.cwd = dir_;
    return run(kEditor, args, opt);
  }

  fs::path path(const std::string& rel) const { return fs::path(dir_) / rel; }

  fixture::TempDir scratch_;  // removed with the fixture
  std::string dir_;
};

std::string golden(const std::string& name, const std::string& actual) {
  fs::path file = fs::path(kTestDir) / "golden" / (name + ".out");
  if (getenv("Q4_GOLDEN_UPDATE") != nullptr) writeFile(file, actual);
  return readFile(file);
}

// ---- Messages and exit statuses ---------------------------------------------

enum class Setup {
  none,        // no data file
  file,        // the field list written as `file`
  readOnly,    // as file, mode 0444, editor run without root
  noRecords,   // as file, with no records
  lowerDir,    // as file, but inside the lower-case folder configs/
  writeFails,  // as file; the editor may not write past the header
};

struct GoldenCase {
  const char* name;    // test name
  const char* golden;  // expected output, golden/<golden>.out
  const char* fields;  // field list: a file in fields/, or "sample"
  const char* file;    // data file name in the scratch folder
  Setup setup;
  std::vector<std::string> args;
  int status;
  const char* input = "";  // standard input
};

// clang-format off
const GoldenCase kCases[] = {
    // name, golden, field list, data file, set-up, arguments, exit status[, input]
    {"NoArguments", "no_arguments", nullptr, nullptr, Setup::none, {}, 1},
    {"MissingFileGetsExtension", "missing_config", nullptr, nullptr, Setup::none, {"config"}, 1},
    {"MissingFileKeepsExtension", "missing_config_old", nullptr, nullptr, Setup::none, {"config.old"}, 1},
    {"ListSample", "list_sample", "sample", "server.dbf", Setup::file, {"server"}, 0},
    {"ListSampleWithExtension", "list_sample", "sample", "server.dbf", Setup::file, {"Server.Dbf"}, 0},
    {"ShowField", "show_port", "sample", "server.dbf", Setup::file, {"server", "port"}, 0},
    {"ShowUnknownField", "show_unknown", "sample", "server.dbf", Setup::file, {"server", "ports"}, 0},
    {"ShowLowerCaseStoredName", "show_lower", "types.fields", "types.dbf", Setup::file, {"types", "LOWER"}, 0},
    {"NotConfiguration", "not_config", "notconfig.fields", "other.dbf", Setup::file, {"other"}, 1},
    {"NotConfigurationLongerName", "not_config_serveridx9", "serveridx9.fields", "other.dbf", Setup::file, {"other"}, 1},
    {"ShortFirstFieldPasses", "list_serv4", "serv4.fields", "serv4.dbf", Setup::file, {"serv4"}, 0},
    {"NameComparedWithinWidth", "list_serveridx8", "serveridx8.fields", "idx8.dbf", Setup::file, {"idx8"}, 0},
    {"LowerCaseFirstFieldPasses", "list_lowerid", "lowerid.fields", "lowerid.dbf", Setup::file, {"lowerid"}, 0},
    {"TwentyTwoFieldsOnePage", "list_22", "fields22.fields", "page.dbf", Setup::file, {"page"}, 0},
    {"TwentyThreeFieldsTwoPages", "list_23", "fields23.fields", "page.dbf", Setup::file, {"page"}, 0, "x"},
    {"TwentyThreeFieldsEndOfInput", "list_23", "fields23.fields", "page.dbf", Setup::file, {"page"}, 0},
    {"UpdatePairs", "update_pairs", "sample", "server.dbf", Setup::file, {"server", "port", "8080", "serverid", "myserver"}, 0},
    {"OddArgumentLeftOver", "odd_argument", "sample", "server.dbf", Setup::file, {"server", "port", "8080", "serverid"}, 1},
    {"UnknownFieldSkipsPair", "unknown_update", "sample", "server.dbf", Setup::file, {"server", "nosuch", "1", "port", "2"}, 1},
    {"Validation", "validation", "types.fields", "types.dbf", Setup::file,
     {"types", "num3", "42", "num3", "4200", "num3", "-1", "num3", "1.5", "num3", "4 2",
      "flag", "y", "flag", "yes", "flag", "", "text", "abcdef", "text", "ab",
      "price", "123", "price", "1234", "wide", "99999999999", "wide", "2147483647",
      "rate", "12345", "when", "20261222"}, 1},
    {"MemoFieldNotStored", "memo_refused", "types.fields", "types.dbf", Setup::file, {"types", "flag", "t", "notes", "hello", "text", "xy"}, 4},
    {"TypesTheEditorCannotAssign", "cannot_edit", "types.fields", "types.dbf", Setup::file, {"types", "picture", "x", "stamp", "x", "num3", "5"}, 1},
    {"ReadOnlyList", "list_sample", "sample", "server.dbf", Setup::readOnly, {"server"}, 0},
    {"ReadOnlyShow", "show_port", "sample", "server.dbf", Setup::readOnly, {"server", "port"}, 0},
    {"ReadOnlyUpdateRefused", "read_only", "sample", "server.dbf", Setup::readOnly, {"server", "port", "1"}, 1},
    {"NoRecordsList", "no_records_list", "sample", "server.dbf", Setup::noRecords, {"server"}, 186},
    {"NoRecordsUpdate", "no_records_update", "sample", "server.dbf", Setup::noRecords, {"server", "port", "1"}, 186},
    {"LowerCasePath", "list_sample", "sample", "configs/server.dbf", Setup::lowerDir, {"./configs/server"}, 0},
    {"LowerCasePathMissing", "missing_lower_path", "sample", "configs/server.dbf", Setup::lowerDir, {"./configs/nosuch"}, 1},
    {"LowerCasePathNotConfiguration", "not_config_lower_path", "notconfig.fields", "configs/other.dbf", Setup::lowerDir, {"./configs/other"}, 1},
    {"WriteFailsAtShutdown", "write_fails", "sample", "server.dbf", Setup::writeFails, {"server", "port", "1"}, 136},
};
// clang-format on

// gtest names a failing case by this rather than by its bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) {
  *os << c.name;
}

class GoldenTest : public EditorTest, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(GoldenTest, OutputAndStatus) {
  const GoldenCase& c = GetParam();
  RunOptions opt;
  opt.input = c.input;
  if (c.setup != Setup::none) {
    std::string fields = std::string(c.fields) == "sample"
                             ? kSample
                             : (fs::path(kTestDir) / "fields" / c.fields).string();
    if (c.setup == Setup::lowerDir) fs::create_directory(path("configs"));
    std::vector<std::string> extra;
    if (c.setup == Setup::noRecords) extra = {"--records", "0"};
    makeDbf(fields, c.file, extra);
    if (c.setup == Setup::readOnly) {
      if (geteuid() == 0 && stagedEditor().program.empty()) GTEST_SKIP() << stagedEditor().why;
      chmod(path(c.file).c_str(), 0444);
      opt.unprivileged = true;
    }
    if (c.setup == Setup::writeFails)
      opt.fileSizeLimit = long(layoutOf(readFile(path(c.file))).headerLength);
  }
  std::string before = c.file != nullptr ? readFile(path(c.file)) : "";
  RunResult r = edit(c.args, opt);
  EXPECT_EQ(r.out, golden(c.golden, r.out));
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, "");
  // Only a run that stores a value may change the file.
  bool mayWrite = c.setup == Setup::file && c.args.size() >= 3;
  if (c.file != nullptr && !mayWrite) {
    EXPECT_EQ(readFile(path(c.file)), before) << "file changed";
  }
}

INSTANTIATE_TEST_SUITE_P(Editor, GoldenTest, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- The file name's work area ------------------------------------------------

TEST_F(EditorTest, LongestNameThatFitsIsLookedUp) {
  // 123 characters and ".DBF" fill the 128-byte area with its terminator.
  std::string name(123, 'a');
  RunResult r = edit({name});
  EXPECT_EQ(r.out, "Error:   Cannot locate data file '" + std::string(123, 'A') + ".DBF'.\n");
  EXPECT_EQ(r.status, 1);
  std::string withExt(123, 'b');
  withExt += ".dbf";
  r = edit({withExt});
  EXPECT_EQ(r.out, "Error:   Cannot locate data file '" + std::string(123, 'B') + ".DBF'.\n");
}

TEST_F(EditorTest, NameTooLongForWorkAreaRefused) {
  makeDbf(kSample, "server.dbf");
  // One character too many, with and without an extension, and a name far
  // beyond the area; each even names an existing file through "./" prefixes.
  std::string prefix;
  while (prefix.size() + strlen("server") < 124) prefix += "./";
  const std::vector<std::string> names = {std::string(124, 'a'), std::string(124, 'a') + ".dbf",
                                          std::string(128, 'a'), std::string(20000, 'a'),
                                          prefix + "server",     prefix + "server.dbf"};
  for (const std::string& name : names) {
    RunResult r = edit({name, "port", "1"});
    EXPECT_EQ(r.out, golden("name_too_long", r.out)) << name.size();
    EXPECT_EQ(r.status, 1) << name.size();
  }
  EXPECT_EQ(fieldBytes(readFile(path("server.dbf")), "PORT"), "23165");
  // The longest such name that fits is opened and updated.
  RunResult r = edit({prefix.substr(2) + "server", "port", "1"});
  EXPECT_EQ(r.out, "Field 'PORT' updated.\n");
  EXPECT_EQ(fieldBytes(readFile(path("server.dbf")), "PORT"), "    1");
}

// ---- The data file after an update ----------------------------------------

TEST_F(EditorTest, UpdateChangesOnlyRecordOneFieldsAndStampsToday) {
  makeDbf(kSample, "server.dbf", {"--records", "3", "--date", "20000101"});
  std::string before = readFile(path("server.dbf"));
  std::string day = todayStamp();
  RunResult r = edit({"server", "port", "8080", "serverid", "myserver", "logging", "n"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::string after = readFile(path("server.dbf"));
  ASSERT_EQ(after.size(), before.size());

  DbfLayout layout = layoutOf(before);
  EXPECT_EQ(after[0], before[0]) << "version byte";
  EXPECT_TRUE(stampedToday(after.substr(1, 3), day)) << "header date";
  // Everything but the date and record 1's three fields is unchanged.
  std::string expected = before;
  expected.replace(1, 3, after.substr(1, 3));
  auto put = [&](const std::string& name, const std::string& value) {
    FieldPlace place = layout.fields.at(name);
    expected.replace(layout.headerLength + place.offset, place.width, value);
  };
  put("PORT", " 8080");
  put("SERVERID", "MYSERVER" + std::string(22, ' '));
  put("LOGGING", "N");
  EXPECT_EQ(after, expected);
  EXPECT_EQ(after.substr(4, 4), before.substr(4, 4)) << "record count";
}

TEST_F(EditorTest, ValidatedValuesStoredInFieldForm) {
  makeDbf((fs::path(kTestDir) / "fields" / "types.fields").string(), "types.dbf");
  std::string before = readFile(path("types.dbf"));
  RunResult r =
      edit({"types", "num3", "42", "flag", "y", "text", "ab", "price", "123", "wide", "2147483647",
            "rate", "7", "when", "20261222", "num3", "4200", "text", "abcdef"});
  // Two values were refused: the run fails although the rest are stored.
  ASSERT_EQ(r.status, 1) << r.out;
  std::string after = readFile(path("types.dbf"));
  const std::map<std::string, std::string> stored = {{"NUM3", " 42"},
                                                     {"FLAG", "Y"},
                                                     {"TEXT", "AB   "},
                                                     {"PRICE", "123.00"},
                                                     {"WIDE", "  2147483647"},
                                                     {"RATE", "    7.00"},
                                                     {"WHEN", "20261222"},
                                                     {"SERVERID", "TYPES     "},
                                                     {"NOTES", std::string(10, ' ')},
                                                     {"lower", "low   "}};
  for (const auto& [name, value] : stored) EXPECT_EQ(fieldBytes(after, name), value) << name;
}

TEST_F(EditorTest, ListingAndShowingLeaveFileAlone) {
  makeDbf(kSample, "server.dbf", {"--date", "20000101"});
  std::string before = readFile(path("server.dbf"));
  EXPECT_EQ(edit({"server"}).status, 0);
  EXPECT_EQ(edit({"server", "serverid"}).status, 0);
  // A refused value fails the run (status 1) and changes nothing.
  EXPECT_EQ(edit({"server", "nosuch", "1"}).status, 1);
  EXPECT_EQ(edit({"server", "port", "x1"}).status, 1);
  EXPECT_EQ(readFile(path("server.dbf")), before);
}

TEST_F(EditorTest, FieldNamedTwiceKeepsLaterValue) {
  makeDbf(kSample, "server.dbf");
  RunResult r = edit({"server", "port", "1", "port", "2"});
  EXPECT_EQ(r.out, "Field 'PORT' updated.\nField 'PORT' updated.\n");
  EXPECT_EQ(fieldBytes(readFile(path("server.dbf")), "PORT"), "    2");
}

// ---- Files written by other programs -----------------------------------------

class OracleTest : public EditorTest {
 protected:
  // Writes `file` with the oracle script, edits it, reads it back.
  void editAndReadBack(const std::string& interpreter, const std::string& script) {
    RunResult w = run(interpreter, {(fs::path(kTestDir) / "oracles" / script).string(), "conf.dbf"},
                      inDir(dir_));
    if (oracleMissing(w))
      GTEST_SKIP() << script
                   << ": its DBF module (python3-dbf, libdbd-xbase-perl) or "
                      "its interpreter is not installed";
    ASSERT_EQ(w.status, 0) << w.err;
    std::string before = readFile(path("conf.dbf"));
    std::string day = todayStamp();

    RunResult e = edit({"conf", "serverid", "edited", "port", "8080", "logging", "f", "startdate",
                        "20261222", "logdir", "e:\\new\\log", "rate", "3"});
    EXPECT_EQ(e.out,
              "Field 'SERVERID' updated.\nField 'PORT' updated.\nField 'LOGGING' updated.\n"
              "Field 'STARTDATE' updated.\nField 'LOGDIR' updated.\nField 'RATE' updated.\n");
    EXPECT_EQ(e.status, 0);
    std::string after = readFile(path("conf.dbf"));
    EXPECT_EQ(after.size(), before.size());
    EXPECT_TRUE(stampedToday(after.substr(1, 3), day)) << "header date";
    EXPECT_EQ(after.substr(4, 4), before.substr(4, 4));
    DbfLayout layout = layoutOf(before);
    EXPECT_EQ(after.substr(layout.headerLength + layout.recordWidth),
              before.substr(layout.headerLength + layout.recordWidth))
        << "record 2 and what follows";

    RunResult rd = run(
        kPython,
        {(fs::path(kTestDir) / "oracles" / "read_dbfread.py").string(), path("conf.dbf").string()},
        inDir(dir_));
    if (oracleMissing(rd)) GTEST_SKIP() << "python3-dbfread is not installed";
    ASSERT_EQ(rd.status, 0) << rd.err;
    EXPECT_EQ(rd.out,
              "SERVERID=EDITED\tPORT=8080\tMAXCLIENTS=16\tLOGGING=False\tSTARTDATE=2026-12-22\t"
              "LOGDIR=E:\\NEW\\LOG\tRATE=3.0\n"
              "SERVERID=SECOND\tPORT=4321\tMAXCLIENTS=8\tLOGGING=False\tSTARTDATE=2021-03-01\t"
              "LOGDIR=D:\\LOG\tRATE=2.25\n");
  }
};

TEST_F(OracleTest, PythonDbfFileEditedAndReadBack) {
  editAndReadBack(kPython, "write_pydbf.py");
}

TEST_F(OracleTest, PerlXBaseFileEditedAndReadBack) {
  editAndReadBack(kPerl, "write_xbase.pl");
}

TEST_F(OracleTest, SampleReadBackByDbfread) {
  makeDbf(kSample, "server.dbf");
  ASSERT_EQ(edit({"server", "port", "9000", "serverid", "srv-2"}).status, 0);
  RunResult rd = run(
      kPython,
      {(fs::path(kTestDir) / "oracles" / "read_dbfread.py").string(), path("server.dbf").string()},
      inDir(dir_));
  if (oracleMissing(rd)) GTEST_SKIP() << "python3-dbfread is not installed";
  ASSERT_EQ(rd.status, 0) << rd.err;
  EXPECT_NE(rd.out.find("SERVERID=SRV-2\tSERVERNAME=TOLLGATE DATABASE SERVER\t"), std::string::npos)
      << rd.out;
  EXPECT_NE(rd.out.find("\tPORT=9000\t"), std::string::npos) << rd.out;
}

}  // namespace
