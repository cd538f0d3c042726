// Q4EDIT handed what a careless operator or a hostile caller hands it:
// closed standard handles, a file size limit, a reader that goes away, a
// FIFO or another non-regular file under a data file's name, two files
// whose names differ only in case, values other readers would refuse, and
// files the library cannot open. Each case runs the real program on a real
// file and compares the file's bytes before and after; updated files are
// read back by python3-dbfread.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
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
// Exit status of the oracle script when python3-dbfread is missing.
constexpr int kOracleMissing = 77;
// The longest a child may run before it is killed and the test fails.
constexpr int kRunSeconds = 20;

const char kUsage[] =
    "\n\n   Usage: Q4EDIT <config_data_file> [<field_name>] [<field_value>]\n"
    "\t\t\t\t\t [field_name field_value] ...\n";

// The library's report of `code` with its text and detail lines.
std::string report(const std::string& code, const std::string& text,
                   const std::vector<std::string>& lines) {
  std::string r = "\r\n\r\nError Number" + std::string(6 - code.size(), ' ') + code + "\r\n" + text;
  for (const std::string& line : lines) r += "\r\n" + line;
  return r + "\r\nPress a key ...";
}

using fixture::readFile;
using fixture::writeFile;

struct Child {
  std::vector<std::string> args;  // after the program name
  std::vector<int> closed;        // standard handles closed before the exec
  long fileSizeLimit = -1;        // RLIMIT_FSIZE, SIGXFSZ left at its default
  bool noReader = false;          // standard output a pipe whose reader has gone
};

struct Ran {
  std::string out;  // standard output (empty when it was closed or a pipe)
  std::string err;  // standard error
  int status = -1;  // exit status; 128 + signal when killed
};

// Runs `program` in `dir` with SIGPIPE and SIGXFSZ at their default actions,
// as a shell starts it; standard input is the null device unless closed.
Ran runIn(const std::string& dir, const std::string& program, const Child& c) {
  std::string outPath = dir + "/.stdout";
  std::string errPath = dir + "/.stderr";
  int pipeFds[2] = {-1, -1};
  if (c.noReader && pipe(pipeFds) != 0) return {};
  std::vector<std::string> storage = {program};
  storage.insert(storage.end(), c.args.begin(), c.args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    if (chdir(dir.c_str()) != 0) _exit(126);
    int in = open("/dev/null", O_RDONLY);
    int out = c.noReader ? pipeFds[1] : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (int fd = 3; fd < 64; ++fd) close(fd);
    for (int fd : c.closed) close(fd);
    if (c.fileSizeLimit >= 0) {
      struct rlimit limit = {rlim_t(c.fileSizeLimit), rlim_t(c.fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  if (c.noReader) {
    close(pipeFds[0]);
    close(pipeFds[1]);
  }
  Ran r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRunSeconds);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      ADD_FAILURE() << program << " ran longer than " << kRunSeconds << " s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) r.status = 128 + WTERMSIG(wstatus);
  if (!c.noReader) r.out = readFile(outPath);
  r.err = readFile(errPath);
  fs::remove(outPath);
  fs::remove(errPath);
  return r;
}

// Where a field lies in record 1, from the header.
struct Place {
  size_t offset;  // in the file
  size_t width;
};

std::map<std::string, Place> placesOf(const std::string& bytes) {
  std::map<std::string, Place> places;
  size_t headerLength = uint8_t(bytes[8]) | size_t(uint8_t(bytes[9])) << 8;
  size_t offset = headerLength + 1;
  for (size_t slot = 32; slot + 32 <= headerLength && bytes[slot] != '\r'; slot += 32) {
    std::string name(bytes.data() + slot, strnlen(bytes.data() + slot, 10));
    size_t width = uint8_t(bytes[slot + 16]);
    places[name] = {offset, width};
    offset += width;
  }
  return places;
}

size_t headerLengthOf(const std::string& bytes) {
  return uint8_t(bytes[8]) | size_t(uint8_t(bytes[9])) << 8;
}

// `bytes` with field `name` of record 1 set to `value` and the header's
// date bytes taken from `dated`.
std::string withField(std::string bytes, const std::string& name, const std::string& value,
                      const std::string& dated) {
  Place p = placesOf(bytes).at(name);
  EXPECT_EQ(value.size(), p.width) << name;
  bytes.replace(p.offset, p.width, value);
  if (dated.size() >= 4) bytes.replace(1, 3, dated.substr(1, 3));
  return bytes;
}

std::string fieldOf(const std::string& bytes, const std::string& name) {
  Place p = placesOf(bytes).at(name);
  return bytes.substr(p.offset, p.width);
}

// One scratch folder per test, removed afterwards.
class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
    // Only the test's user may enter it.
    fs::permissions(dir_, fs::perms::owner_all);
  }

  // The sample configuration file at `rel`, dated 1 January 2000.
  std::string makeSample(const std::string& rel, const std::string& fields = kSample) {
    Child c;
    c.args = {kMkconfig, fields, rel, "--date", "20000101"};
    Ran r = runIn(dir_, kPython, c);
    EXPECT_EQ(r.status, 0) << r.err;
    return readFile(path(rel));
  }

  Ran edit(const std::vector<std::string>& args, Child c = {}) {
    c.args = args;
    return runIn(dir_, kEditor, c);
  }

  // Record 1 as python3-dbfread reads it; empty when the module is missing.
  std::string readBack(const std::string& rel) {
    Child c;
    c.args = {(fs::path(kTestDir) / "oracles" / "read_dbfread.py").string(), path(rel).string()};
    Ran r = runIn(dir_, kPython, c);
    if (r.status == kOracleMissing) return "";
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }

  fs::path path(const std::string& rel) const { return fs::path(dir_) / rel; }

  fixture::TempDir scratch_;  // removed with the fixture
  std::string dir_;
};

// ---- Closed standard handles ----------------------------------------------------

struct ClosedCase {
  const char* name;
  std::vector<int> closed;
  bool update;
};

// gtest names a failing case by this rather than by its bytes.
void PrintTo(const ClosedCase& c, std::ostream* os) {
  *os << c.name;
}

class ClosedHandles : public Hostile, public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(ClosedHandles, DataFileNeverReceivesConsoleOutput) {
  const ClosedCase& c = GetParam();
  std::string before = makeSample("CONFIG.DBF");
  Child child;
  child.closed = c.closed;
  Ran r = edit(c.update ? std::vector<std::string>{"config", "port", "9"}
                        : std::vector<std::string>{"config"},
               child);
  EXPECT_EQ(r.status, 0) << r.out;
  std::string after = readFile(path("CONFIG.DBF"));
  if (!c.update) {
    EXPECT_EQ(after, before);
  } else {
    EXPECT_EQ(after, withField(before, "PORT", "    9", after));
    EXPECT_NE(readBack("CONFIG.DBF").find("\tPORT=9\t"), std::string::npos);
  }
  bool outOpen = std::find(c.closed.begin(), c.closed.end(), 1) == c.closed.end();
  if (outOpen && c.update) {
    EXPECT_EQ(r.out, "Field 'PORT' updated.\n");
  } else if (outOpen) {
    EXPECT_NE(r.out.find("      PORT: 23165\n"), std::string::npos);
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Editor, ClosedHandles, ::testing::Values(
    ClosedCase{"OutputList", {1}, false},
    ClosedCase{"OutputUpdate", {1}, true},
    ClosedCase{"InputList", {0}, false},
    ClosedCase{"InputUpdate", {0}, true},
    ClosedCase{"ErrorUpdate", {2}, true},
    ClosedCase{"AllList", {0, 1, 2}, false},
    ClosedCase{"AllUpdate", {0, 1, 2}, true}),
    [](const auto& row) { return std::string(row.param.name); });
// clang-format on

// ---- Writes that cannot complete ----------------------------------------------

TEST_F(Hostile, FileSizeLimitInsideRecordLeavesRecordWhole) {
  std::string before = makeSample("CONFIG.DBF");
  size_t header = headerLengthOf(before);
  // The limit falls inside record 1, before ADMINNAME, the last field.
  for (long limit : {long(header) + 40, long(header) + 1, long(header)}) {
    writeFile(path("CONFIG.DBF"), before);
    Child c;
    c.fileSizeLimit = limit;
    Ran r = edit({"config", "serverid", "new", "adminname", "bob"}, c);
    EXPECT_EQ(r.status, 136) << limit;
    // The journal, written first, meets the limit: the file is not touched.
    EXPECT_EQ(r.out, report("-120", "Writing to File",
                            {"CONFIG.DBF",
                             "The journal of the update could not be written:", "File too large"}) +
                         "Error:   'SERVERID' could not be stored. Value unchanged.\n"
                         "Error:   'ADMINNAME' could not be stored. Value unchanged.\n")
        << limit;
    std::string after = readFile(path("CONFIG.DBF"));
    // Only the date stamp of the header, inside the limit, may change.
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.substr(4), before.substr(4)) << limit;
    EXPECT_EQ(fieldOf(after, "ADMINNAME"), "SYSADMIN" + std::string(22, ' '));
  }
}

TEST_F(Hostile, BrokenPipeStillStoresTheUpdate) {
  std::string before = makeSample("CONFIG.DBF");
  Child c;
  c.noReader = true;
  Ran r = edit({"config", "port", "5"}, c);
  EXPECT_EQ(r.status, 0);
  std::string after = readFile(path("CONFIG.DBF"));
  EXPECT_EQ(after, withField(before, "PORT", "    5", after));
  // A report that cannot be shown still ends the run with its status.
  Child none;
  none.noReader = true;
  r = edit({"config", "port", "5", "logging", "x"}, none);
  EXPECT_EQ(r.status, 1);  // the refused value
  writeFile(path("EMPTY.DBF"), "");
  r = edit({"empty"}, none);
  EXPECT_EQ(r.status, 1);
}

// ---- Files that are not regular files --------------------------------------

struct OddCase {
  const char* name;
  const char* file;  // the entry made in the scratch folder
  const char* kind;  // fifo, rofifo, dir, device, socket
  bool update;
};

void PrintTo(const OddCase& c, std::ostream* os) {
  *os << c.name;
}

class OddFile : public Hostile, public ::testing::WithParamInterface<OddCase> {};

TEST_P(OddFile, RefusedAsTheFileCannotBeOpened) {
  const OddCase& c = GetParam();
  std::string entry = path(c.file).string();
  std::string kind = c.kind;
  int listener = -1;
  if (kind == "fifo" || kind == "rofifo") {
    ASSERT_EQ(mkfifo(entry.c_str(), kind == "fifo" ? 0666 : 0444), 0);
  } else if (kind == "dir") {
    ASSERT_TRUE(fs::create_directory(entry));
  } else if (kind == "device") {
    fs::create_symlink("/dev/zero", entry);
  } else {
    listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(entry.size(), sizeof address.sun_path);
    strcpy(address.sun_path, entry.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  std::string stem = fs::path(c.file).stem().string();
  std::vector<std::string> args = {stem};
  if (c.update) args.insert(args.end(), {"port", "1"});
  Ran r = edit(args);
  if (listener >= 0) close(listener);
  std::string name = fs::path(c.file).filename().string();
  for (char& ch : name) ch = char(toupper(ch));
  EXPECT_EQ(r.out, report("-60", "Opening File", {"File Name:", name}) + kUsage);
  EXPECT_EQ(r.status, 1);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Editor, OddFile, ::testing::Values(
    OddCase{"ReadOnlyFifoList", "ROFIFO.DBF", "rofifo", false},
    OddCase{"FifoList", "FIFO.DBF", "fifo", false},
    OddCase{"FifoUpdate", "FIFO.DBF", "fifo", true},
    OddCase{"Directory", "DIR.DBF", "dir", false},
    OddCase{"Device", "DEV.DBF", "device", true},
    OddCase{"Socket", "SOCK.DBF", "socket", false}),
    [](const auto& row) { return std::string(row.param.name); });
// clang-format on

// ---- Files the library refuses, and files it opens with nothing to show -------

TEST_F(Hostile, LibraryRefusalsShowReportThenUsage) {
  std::string sample = makeSample("SAMPLE.DBF");
  std::string shortHeader = sample;
  shortHeader[8] = 32;  // header length 32: no room for a field
  shortHeader[9] = 0;
  const struct {
    const char* name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"header cut short", sample.substr(0, 20),
       report("-70", "Reading File", {"File Name:", "CONFIG.DBF"})},
      {"header length 32", shortHeader, report("-200", "File is not a Data File", {"CONFIG.DBF"})},
  };
  for (const auto& c : cases) {
    writeFile(path("CONFIG.DBF"), c.bytes);
    Ran r = edit({"config"});
    EXPECT_EQ(r.out, c.expected + kUsage) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(readFile(path("CONFIG.DBF")), c.bytes) << c.name;
  }
}

TEST_F(Hostile, FileWithoutFieldsIsNoConfiguration) {
  // A header, its terminator and one record of the deletion mark alone.
  std::string bytes(33, '\0');
  bytes[0] = 3;
  bytes[4] = 1;
  bytes[8] = 33;
  bytes[10] = 1;
  bytes[32] = '\r';
  bytes += " \x1a";
  writeFile(path("NOFIELDS.DBF"), bytes);
  for (const auto& args : {std::vector<std::string>{"nofields"},
                           std::vector<std::string>{"nofields", "serverid", "x"}}) {
    Ran r = edit(args);
    EXPECT_EQ(r.out,
              std::string("Error:   'NOFIELDS.DBF' is not a Tollgate configuration data file\n") +
                  kUsage);
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_EQ(readFile(path("NOFIELDS.DBF")), bytes);
}

TEST_F(Hostile, ShowingFieldOfFileWithoutRecords) {
  Child c;
  c.args = {kMkconfig, kSample, "CONFIG.DBF", "--records", "0"};
  ASSERT_EQ(runIn(dir_, kPython, c).status, 0);
  std::string before = readFile(path("CONFIG.DBF"));
  Ran r = edit({"config", "port"});
  EXPECT_EQ(r.out, report("-70", "Reading File", {"CONFIG.DBF"}) + "Contents of PORT: \n");
  EXPECT_EQ(r.status, 186);
  EXPECT_EQ(readFile(path("CONFIG.DBF")), before);
}

// ---- Names that differ only in case ------------------------------------------

TEST_F(Hostile, FileNamedIsTheFileEdited) {
  std::string lower = makeSample("config.dbf");
  std::string upper = makeSample("CONFIG.DBF");
  Ran r = edit({"config.dbf", "port", "9"});
  EXPECT_EQ(r.out, "Field 'PORT' updated.\n");
  EXPECT_EQ(r.status, 0);
  std::string lowerAfter = readFile(path("config.dbf"));
  EXPECT_EQ(lowerAfter, withField(lower, "PORT", "    9", lowerAfter));
  EXPECT_EQ(readFile(path("CONFIG.DBF")), upper);

  r = edit({"CONFIG.DBF", "port", "8"});
  EXPECT_EQ(r.status, 0);
  std::string upperAfter = readFile(path("CONFIG.DBF"));
  EXPECT_EQ(upperAfter, withField(upper, "PORT", "    8", upperAfter));
  EXPECT_EQ(readFile(path("config.dbf")), lowerAfter);
}

TEST_F(Hostile, NameMatchingSeveralOnlyIgnoringCaseIsRefused) {
  std::string lower = makeSample("config.dbf");
  std::string upper = makeSample("CONFIG.DBF");
  for (const char* typed : {"config", "Config.Dbf", "CONFIG"}) {
    bool exact = std::string(typed) == "CONFIG";  // CONFIG.DBF as typed
    Ran r = edit({typed, "port", "7"});
    if (exact) {
      EXPECT_EQ(r.status, 0) << typed;
      continue;
    }
    EXPECT_EQ(r.out,
              "Error:   'CONFIG.DBF' matches several files whose names differ only in case.\n"
              "         Give the name exactly as the file is named.\n")
        << typed;
    EXPECT_EQ(r.status, 1) << typed;
    EXPECT_EQ(readFile(path("config.dbf")), lower) << typed;
  }
  // A name that one file matches without regard to case still finds it.
  fs::remove(path("CONFIG.DBF"));
  EXPECT_EQ(edit({"Config", "port", "6"}).status, 0);
  EXPECT_EQ(fieldOf(readFile(path("config.dbf")), "PORT"), "    6");
}

// ---- Values ------------------------------------------------------------------

TEST_F(Hostile, DateFieldTakesOnlyRealDates) {
  std::string before = makeSample("CONFIG.DBF");
  const char* refused[] = {"hello",     "20241301", "20240230", "20230229", "00000101", "2024011",
                           "202401011", " 2024010", "2024-1-1", "19960100", "+2024010", "2024010 "};
  for (const char* value : refused) {
    Ran r = edit({"config", "startdate", value});
    std::string shown = value;
    for (char& ch : shown) ch = char(toupper(ch));
    EXPECT_EQ(r.out, "Error.   '" + shown +
                         "' is invalid information for DATE field STARTDATE.\n"
                         "  Data may be wrong type, or may exceed field length of8.\n")
        << value;
    EXPECT_EQ(r.status, 1) << value;
    EXPECT_EQ(readFile(path("CONFIG.DBF")), before) << value;
  }
  const struct {
    const char* value;
    const char* stored;
    const char* read;  // as python3-dbfread gives it
  } accepted[] = {
      {"20240229", "20240229", "2024-02-29"}, {"00010101", "00010101", "0001-01-01"},
      {"99991231", "99991231", "9999-12-31"}, {"", "        ", "None"},
      {"        ", "        ", "None"},
  };
  for (const auto& a : accepted) {
    Ran r = edit({"config", "startdate", a.value});
    EXPECT_EQ(r.out, "Field 'STARTDATE' updated.\n") << a.value;
    std::string after = readFile(path("CONFIG.DBF"));
    EXPECT_EQ(fieldOf(after, "STARTDATE"), a.stored);
    std::string line = readBack("CONFIG.DBF");
    if (!line.empty()) {
      EXPECT_NE(line.find(std::string("\tSTARTDATE=") + a.read + "\t"), std::string::npos) << line;
    }
  }
}

TEST_F(Hostile, LogicalLettersAndEmptyNumber) {
  std::string before = makeSample("CONFIG.DBF");
  const struct {
    const char* value;
    const char* stored;
    const char* read;
  } cases[] = {{"t", "T", "True"}, {"f", "F", "False"}, {"n", "N", "False"}, {"Y", "Y", "True"}};
  for (const auto& c : cases) {
    Ran r = edit({"config", "autostart", c.value});
    EXPECT_EQ(r.out, "Field 'AUTOSTART' updated.\n");
    EXPECT_EQ(fieldOf(readFile(path("CONFIG.DBF")), "AUTOSTART"), c.stored);
    std::string line = readBack("CONFIG.DBF");
    if (!line.empty()) {
      EXPECT_NE(line.find(std::string("\tAUTOSTART=") + c.read + "\t"), std::string::npos) << line;
    }
  }
  // An empty value passes as digits and stores zero.
  Ran r = edit({"config", "port", ""});
  EXPECT_EQ(r.out, "Field 'PORT' updated.\n");
  EXPECT_EQ(fieldOf(readFile(path("CONFIG.DBF")), "PORT"), "    0");
}

}  // namespace
