// The four programs' command lines, each run as a real process: --help,
// --version and unknown options for q4server, q4echo, q4edit and q4ping as
// one table; then how q4server takes its words (a file name with blanks or
// quotes is one word, a word too many is refused) and how q4edit keeps its
// values apart from options. Every child is bounded in time and killed if it
// outlives its case.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <q4/version.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/dbf/fixture.h"
#include "tests/support/piped_child.h"

namespace {

using namespace std::chrono_literals;

// A configuration file on which the echo engine listens on a port of the
// system's choosing.
std::string anyPortConfig() {
  fixture::Dbf dbf;
  dbf.fields = {{"SERVERID", 'C', 20}, {"PORT", 'N', 5}};
  dbf.add({"CLI", "    0"});
  return dbf.bytes();
}

// One program run in `dir` with the given arguments; standard input is the
// null device, standard output a pipe (or /dev/full), standard error a pipe.
class Child : public testproc::PipedChild {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
        bool fullStdout = false) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      if (fullStdout) {
        int full = open("/dev/full", O_WRONLY);
        dup2(full, 1);
      } else {
        dup2(out[1], 1);
      }
      dup2(err[1], 2);
      if (chdir(dir.c_str()) != 0) _exit(126);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    adopt(pid, out[0], err[0]);
  }

  // Reads until `text` is on standard output, the child ends, or `limit`.
  bool waitOutput(const std::string& text, std::chrono::milliseconds limit) {
    return readUntil([&] { return out().find(text) != std::string::npos; }, limit);
  }

  // The exit status once the child has ended within `limit`, -1 if it has
  // not (or did not end by exit).
  int exitStatus(std::chrono::milliseconds limit) {
    readUntil([&] { return exited() && drained(); }, limit);
    return exited() && WIFEXITED(status()) ? WEXITSTATUS(status()) : -1;
  }
};

const std::string kServer = Q4SERVER_PATH;
const std::string kEcho = Q4ECHO_PATH;
const std::string kEdit = Q4EDIT_PATH;
const std::string kPing = Q4PING_PATH;

struct Program {
  const char* name;
  std::string path;
  const char* usage;  // what --help's text begins with
};

const Program kPrograms[] = {
    {"q4server", kServer, "usage: q4server [FILE] [PORT]\n"},
    {"q4echo", kEcho, "usage: q4echo [FILE] [PORT]\n"},
    {"q4edit", kEdit, "\n   Use Q4EDIT.EXE to display or edit field values"},
    {"q4ping", kPing, "usage: q4ping [-c CONNECTIONS]"},
};

class Cli : public ::testing::Test {
 protected:
  void SetUp() override { fixture::writeFile(dir_.file("serve.dbf"), anyPortConfig()); }
  fixture::TempDir dir_;
};

// --help and --version answer on standard output with status 0; an unknown
// option is refused on standard error with status 2 before anything starts,
// even beside words with which the program would otherwise run (the servers
// would listen on serve.dbf's port, q4ping would connect); an answer that
// cannot be written is a failure.
TEST_F(Cli, HelpVersionAndUnknownOptionsOfEveryProgram) {
  enum Answer { help, version, unknown, unwritable };
  struct Case {
    std::vector<std::string> args;
    Answer answer;
  };
  const Case cases[] = {
      {{"--help"}, help}, {{"--version"}, version}, {{"--frobnicate"}, unknown},
      {{"-z"}, unknown},  {{"--help"}, unwritable}, {{"--version"}, unwritable},
  };
  for (const Program& p : kPrograms) {
    // Words with which the program would start working.
    std::vector<std::string> working;
    if (std::string(p.name) == "q4server") working = {"serve.dbf"};
    if (std::string(p.name) == "q4echo") working = {"serve.dbf", "0"};
    if (std::string(p.name) == "q4edit") working = {"serve.dbf"};
    if (std::string(p.name) == "q4ping") working = {"127.0.0.1", "9"};
    for (const Case& c : cases) {
      for (bool withWork : {false, true}) {
        if (withWork && c.answer == unwritable) continue;
        std::vector<std::string> args = c.args;
        // q4edit looks for options before its file only.
        if (withWork) {
          if (std::string(p.name) == "q4edit") {
            args.insert(args.end(), working.begin(), working.end());
          } else {
            args.insert(args.begin(), working.begin(), working.end());
          }
        }
        std::string line = p.name;
        for (const std::string& a : args) line += " " + a;
        SCOPED_TRACE(line + (c.answer == unwritable ? " >/dev/full" : ""));
        Child child(p.path, args, dir_.path(), c.answer == unwritable);
        int status = child.exitStatus(10s);
        switch (c.answer) {
          case help:
            EXPECT_EQ(status, 0);
            EXPECT_EQ(child.out().rfind(p.usage, 0), 0u) << child.out();
            EXPECT_NE(child.out().find("--version"), std::string::npos) << child.out();
            EXPECT_EQ(child.err(), "");
            break;
          case version:
            EXPECT_EQ(status, 0);
            EXPECT_EQ(child.out(), std::string(p.name) + " " + Q4_VERSION_TEXT + "\n");
            EXPECT_EQ(child.err(), "");
            break;
          case unknown:
            EXPECT_EQ(status, 2);
            EXPECT_EQ(child.out(), "");
            EXPECT_EQ(child.err(), std::string(p.name) + ": unknown option '" + c.args[0] +
                                       "'\nTry '" + p.name + " --help' for more information.\n");
            break;
          case unwritable:
            EXPECT_EQ(status, 1);
            break;
        }
      }
    }
  }
}

// q4edit's --help is the text it prints when no file is given, then its
// options.
TEST_F(Cli, EditorHelpIsItsUsageText) {
  Child bare(kEdit, {}, dir_.path());
  ASSERT_EQ(bare.exitStatus(10s), 1);
  Child help(kEdit, {"--help"}, dir_.path());
  ASSERT_EQ(help.exitStatus(10s), 0);
  EXPECT_EQ(help.out().substr(0, bare.out().size()), bare.out());
  EXPECT_NE(help.out().find("--help", bare.out().size()), std::string::npos);
}

// Only q4edit's first argument can be an option: a value such as -1 is a
// value (and fails as one), and after "--" a data file may begin with '-'.
TEST_F(Cli, EditorValuesThatBeginWithADashAreValues) {
  fixture::writeFile(dir_.file("-dash.dbf"), anyPortConfig());
  struct Case {
    std::vector<std::string> args;
    const char* out;  // on standard output
  };
  const Case cases[] = {
      {{"serve.dbf", "port", "-1"}, "Error.   '-1' is invalid information for NUMERIC field PORT."},
      {{"serve.dbf", "--help"}, "Error:   '--HELP' unrecognized field name."},
      {{"--", "-dash.dbf", "serverid"}, "Contents of SERVERID: CLI\n"},
  };
  for (const Case& c : cases) {
    std::string line = "q4edit";
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    Child child(kEdit, c.args, dir_.path());
    child.exitStatus(10s);
    EXPECT_NE(child.out().find(c.out), std::string::npos) << child.out();
    EXPECT_EQ(child.err().find("unknown option"), std::string::npos) << child.err();
  }
}

// q4server's words reach the engine whole: a file name with blanks or
// quotes is one word, and one that begins with '-' is named as ./NAME. A
// word beyond the file and the port is refused with the form of
// the command line, and nothing listens.
TEST_F(Cli, ServerTakesItsFileAsOneWordAndRefusesAWordTooMany) {
  ASSERT_EQ(mkdir(dir_.file("my dir").c_str(), 0755), 0);
  // (The data file library reads a backslash as a folder separator, as DOS
  // does, so no name here has one; the splitting rows cover them.)
  for (const char* name : {"my dir/c.dbf", "quo\"te.dbf", "-dash.dbf"}) {
    fixture::writeFile(dir_.file(name), anyPortConfig());
  }
  struct Case {
    std::vector<std::string> args;
    bool listens;
    const char* refusal;  // on standard error when it does not listen
  };
  const Case cases[] = {
      {{"my dir/c.dbf"}, true, nullptr},
      {{"my dir/c.dbf", "0"}, true, nullptr},
      {{"quo\"te.dbf"}, true, nullptr},
      {{"./-dash.dbf"}, true, nullptr},
      {{"my dir/c.dbf", "0", "2"},
       false,
       "one word too many: the command line takes [FILE] [PORT]: 2 (error -930, detail 70200)"},
      {{"my", "dir/c.dbf"},
       false,
       "one word too many: the command line takes [FILE] [PORT]: dir/c.dbf (error -930, detail "
       "70200)"},
      {{""}, false, "cannot open the configuration file"},
  };
  for (const Case& c : cases) {
    std::string line = "q4server";
    for (const std::string& a : c.args) line += " [" + a + "]";
    SCOPED_TRACE(line);
    Child server(kServer, c.args, dir_.path());
    if (c.listens) {
      ASSERT_TRUE(server.waitOutput("listening on port", 10s)) << server.err();
      kill(server.pid(), SIGTERM);
      EXPECT_EQ(server.exitStatus(15s), 0) << server.err();
    } else {
      EXPECT_EQ(server.exitStatus(10s), 78) << server.err();  // EX_CONFIG
      EXPECT_EQ(server.out().find("listening"), std::string::npos) << server.out();
      EXPECT_NE(server.err().find(c.refusal), std::string::npos) << server.err();
    }
  }
}

}  // namespace
