// The Windows programs' command lines, each started by CreateProcess with
// the text a user would type: --help, --version and unknown options of
// Q4SERVER.EXE, Q4ECHO.EXE, Q4EDIT.EXE and Q4PING.EXE, and how Q4SERVER.EXE
// splits its command line (a quoted file name with blanks is one word, a
// word too many is refused). Output goes to files, every run is bounded and
// a program that outlives its case is ended.
#include <gtest/gtest.h>
#include <q4/version.h>
#include <stdlib.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/dbf/fixture.h"
#include "tests/windows/launch.h"

namespace {

using q4win::Launch;

std::string anyPortConfig() {
  fixture::Dbf dbf;
  dbf.fields = {{"SERVERID", 'C', 20}, {"PORT", 'N', 5}};
  dbf.add({"CLI", "    0"});
  return dbf.bytes();
}

// Q4SERVER.EXE is a GUI program: it needs a display to make its window.
bool haveDisplay() {
  return getenv("DISPLAY") != nullptr;
}

TEST(WindowsCli, HelpVersionAndUnknownOptionsOfEveryProgram) {
  fixture::TempDir dir;
  struct Program {
    const char* file;
    const char* name;
    const char* usage;
  };
  const Program programs[] = {
      {"Q4SERVER.EXE", "q4server", "usage: q4server [FILE] [PORT]\n"},
      {"Q4ECHO.EXE", "q4echo", "usage: q4echo [FILE] [PORT]\n"},
      {"Q4EDIT.EXE", "q4edit", "\n   Use Q4EDIT.EXE to display"},
      {"Q4PING.EXE", "q4ping", "usage: q4ping [-c CONNECTIONS]"},
  };
  for (const Program& p : programs) {
    if (std::string(p.file) == "Q4SERVER.EXE" && !haveDisplay()) continue;
    {
      SCOPED_TRACE(std::string(p.file) + " --help");
      Launch run(p.file, "--help", dir.path());
      ASSERT_TRUE(run.started()) << "CreateProcess failed: error " << run.error();
      EXPECT_EQ(run.exitCode(30000), 0);
      EXPECT_EQ(run.out().rfind(p.usage, 0), 0u) << run.out();
      EXPECT_EQ(run.err(), "");
    }
    {
      SCOPED_TRACE(std::string(p.file) + " --version");
      Launch run(p.file, "--version", dir.path());
      ASSERT_TRUE(run.started()) << "CreateProcess failed: error " << run.error();
      EXPECT_EQ(run.exitCode(30000), 0);
      EXPECT_EQ(run.out(), std::string(p.name) + " " + Q4_VERSION_TEXT + "\n");
    }
    {
      SCOPED_TRACE(std::string(p.file) + " --frobnicate");
      Launch run(p.file, "--frobnicate", dir.path());
      ASSERT_TRUE(run.started()) << "CreateProcess failed: error " << run.error();
      EXPECT_EQ(run.exitCode(30000), 2);
      EXPECT_EQ(run.out(), "");
      EXPECT_EQ(run.err(), std::string(p.name) + ": unknown option '--frobnicate'\nTry '" + p.name +
                               " --help' for more information.\n");
    }
  }
}

// The command line as typed: a quoted name with blanks is one file word,
// two unquoted halves are two words (refused), and a word beyond the file
// and the port is refused without listening.
TEST(WindowsCli, ServerSplitsItsCommandLineAsWindowsDoes) {
  if (!haveDisplay()) GTEST_SKIP() << "no DISPLAY for Q4SERVER.EXE's window";
  fixture::TempDir dir;
  std::filesystem::create_directory(dir.file("my dir"));
  fixture::writeFile(dir.file("my dir/c.dbf"), anyPortConfig());
  struct Case {
    const char* text;
    bool listens;
    const char* refusal;
  };
  const Case cases[] = {
      {"\"my dir\\c.dbf\"", true, nullptr},
      {"\"my dir\\c.dbf\" 0", true, nullptr},
      {"\"my dir\"\\c.dbf", true, nullptr},
      {"\"my dir\\c.dbf\" 0 2", false,
       "one word too many: the command line takes [FILE] [PORT]: 2 (error -930, detail 70200)"},
      {"my dir\\c.dbf", false,
       "one word too many: the command line takes [FILE] [PORT]: dir\\c.dbf (error -930, "
       "detail 70200)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("Q4SERVER.EXE ") + c.text);
    Launch server("Q4SERVER.EXE", c.text, dir.path());
    ASSERT_TRUE(server.started()) << "CreateProcess failed: error " << server.error();
    if (c.listens) {
      EXPECT_TRUE(server.waitOutput("listening on port", 30000)) << server.err();
    } else {
      EXPECT_EQ(server.exitCode(30000), 78);  // EX_CONFIG
      EXPECT_EQ(server.out().find("listening"), std::string::npos) << server.out();
      EXPECT_NE(server.err().find(c.refusal), std::string::npos) << server.err();
    }
  }
}

}  // namespace
