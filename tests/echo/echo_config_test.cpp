// The echo engine's settings: the server name and the port come from record 1
// of the configuration data file named on the command line (CONFIG.DBF in
// the working directory by default), and a port word on the command line
// overrides the file's port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "engine/engine.h"
#include <winsock.h>

#include <q4/fault.h>

#include "echo/echo.h"
#include "tests/dbf/fixture.h"

namespace {

// A port that was free a moment ago.
uint16_t freePort() {
  WSADATA data;
  WSAStartup(0x0101, &data);
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) a.sin_port = 0;
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  closesocket(s);
  WSACleanup();
  return ntohs(a.sin_port);
}

// A configuration file: SERVERID first, PORT among the other settings.
std::string configBytes(const std::string& id, const std::string& port) {
  fixture::Dbf dbf;
  dbf.fields = {{"SERVERID", 'C', 20}, {"LOGGING", 'L', 1}, {"PORT", 'N', 5}};
  char portText[8];
  snprintf(portText, sizeof portText, "%5s", port.c_str());
  dbf.add({id, "T", portText});
  return dbf.bytes();
}

// One engine context and server, initialised with a command line.
class EchoConfig : public ::testing::Test {
 protected:
  void SetUp() override { blocks_ = echo4liveBlocks(); }
  void TearDown() override {
    if (server_) {
      engine4serverInitUndo(server_);
      engine4serverFree(server_);
    }
    if (context_) engine4free(context_);
    EXPECT_EQ(echo4liveBlocks(), blocks_);
  }
  int32_t init(const std::string& commandLine) {
    context_ = engine4contextInit(nullptr, nullptr, ENGINE4VERSION);
    server_ = engine4serverAlloc();
    return engine4serverInit(server_, context_, commandLine.c_str());
  }

  fixture::TempDir dir_;
  EngineContext* context_ = nullptr;
  EngineServer* server_ = nullptr;
  int32_t blocks_ = 0;
};

TEST_F(EchoConfig, NameAndPortComeFromTheNamedFile) {
  uint16_t port = freePort();
  fixture::writeFile(dir_.file("server.dbf"), configBytes("DEMO01", std::to_string(port)));
  // Named without extension, as the host's users do; found without regard to case.
  ASSERT_EQ(init(dir_.file("server")), 0);
  EXPECT_STREQ(engine4serverName(server_), "DEMO01");
  EXPECT_STREQ(engine4serverProtocol(server_), "TCP/IP");
  EXPECT_EQ(echo4port(server_), port);
}

TEST_F(EchoConfig, PortWordOverridesTheFile) {
  uint16_t filePort = freePort();
  fixture::writeFile(dir_.file("server.dbf"), configBytes("DEMO02", std::to_string(filePort)));
  ASSERT_EQ(init(dir_.file("server.dbf") + " 0"), 0);
  EXPECT_STREQ(engine4serverName(server_), "DEMO02");
  EXPECT_NE(echo4port(server_), 0);
  EXPECT_NE(echo4port(server_), filePort);
}

TEST_F(EchoConfig, DefaultFileInTheWorkingDirectory) {
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  fixture::writeFile(dir_.file("config.dbf"), configBytes("FROMCWD", "0"));
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  int32_t rc = init("");
  EXPECT_EQ(chdir(here), 0);
  ASSERT_EQ(rc, 0);
  EXPECT_STREQ(engine4serverName(server_), "FROMCWD");
  EXPECT_NE(echo4port(server_), 0);
}

TEST_F(EchoConfig, WithoutAFileTheDefaultsStay) {
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  int32_t rc = init("0");
  EXPECT_EQ(chdir(here), 0);
  ASSERT_EQ(rc, 0);
  EXPECT_STREQ(engine4serverName(server_), "ECHO");
}

TEST_F(EchoConfig, UnreadableNamedFileFailsTheInitWithAReport) {
  fixture::Dbf empty;
  empty.fields = {{"SERVERID", 'C', 8}, {"PORT", 'N', 5}};
  fixture::writeFile(dir_.file("norecord.dbf"), empty.bytes());
  fixture::writeFile(dir_.file("garbage.dbf"), "not a data file");
  const std::string names[] = {dir_.file("missing.dbf"), dir_.file("norecord.dbf"),
                               dir_.file("garbage.dbf")};
  for (const std::string& name : names) {
    int32_t reports = echo4reportCount();
    EXPECT_LT(init(name + " 0"), 0) << name;
    EXPECT_GT(echo4reportCount(), reports) << name;
    engine4serverInitUndo(server_);
    engine4serverFree(server_);
    engine4free(context_);
    server_ = nullptr;
    context_ = nullptr;
  }
}

// The listening socket's address cannot be read back: the start fails with
// a report and leaves nothing open.
TEST_F(EchoConfig, ListenerWhoseAddressCannotBeReadFailsTheInitWithAReport) {
  auto descriptors = [] {
    int n = 0;
    for (int fd = 0; fd < 1024; fd++) n += fcntl(fd, F_GETFD) != -1;
    return n;
  };
  int before = descriptors();
  int32_t reports = echo4reportCount();
  q4fault::arm("winsock.getsockname", 1, WSAENETDOWN);
  EXPECT_LT(init("0"), 0);
  EXPECT_TRUE(q4fault::fired());
  q4fault::disarm();
  EXPECT_EQ(echo4reportCount(), reports + 1);
  EXPECT_EQ(echo4port(server_), 0);
  engine4serverInitUndo(server_);
  engine4serverFree(server_);
  engine4free(context_);
  server_ = nullptr;
  context_ = nullptr;
  EXPECT_EQ(descriptors(), before) << "left open";
}

// A port the transport would read otherwise than written ("80x" as 80,
// "65616" cut to 80, "abc" as 0: a port of the system's choosing), or a
// TIMEOUT that is not a number of seconds, stops the start with a report
// instead of a server on the wrong port.
TEST_F(EchoConfig, SettingsTheEngineCannotUseFailTheInitWithAReport) {
  struct Case {
    const char* what;
    const char* port;     // PORT's text in the file
    const char* timeout;  // TIMEOUT's text in the file
    const char* words;    // after the file name on the command line
  };
  const Case cases[] = {
      {"letters", "  abc", "    1", ""},
      {"digits then a letter", "  80x", "    1", ""},
      {"a sign", "  -80", "    1", ""},
      {"above 16 bits in the file", "65616", "    1", ""},
      {"above 16 bits on the command line", "    0", "    1", " 99999"},
      {"a word of digits longer than any port", "    0", "    1", " 0000000000000080"},
      {"TIMEOUT with letters", "    0", "  1x0", ""},
      {"TIMEOUT negative", "    0", "   -5", ""},
  };
  for (const Case& c : cases) {
    fixture::Dbf dbf;
    dbf.fields = {{"SERVERID", 'C', 20}, {"PORT", 'N', 5}, {"TIMEOUT", 'N', 5}};
    dbf.add({"BADSET", c.port, c.timeout});
    fixture::writeFile(dir_.file("bad.dbf"), dbf.bytes());
    int32_t reports = echo4reportCount();
    EXPECT_EQ(init(dir_.file("bad.dbf") + c.words), -930) << c.what;
    EXPECT_EQ(echo4reportCount(), reports + 1) << c.what;
    EXPECT_EQ(echo4port(server_), 0) << c.what;
    engine4serverInitUndo(server_);
    engine4serverFree(server_);
    engine4free(context_);
    server_ = nullptr;
    context_ = nullptr;
  }
}

TEST_F(EchoConfig, UsableEdgesOfThePort) {
  // Leading zeros are still the port; 0 lets the system pick one.
  fixture::Dbf dbf;
  dbf.fields = {{"SERVERID", 'C', 20}, {"PORT", 'N', 5}, {"TIMEOUT", 'N', 5}};
  dbf.add({"EDGES", "00000", "00300"});
  fixture::writeFile(dir_.file("edges.dbf"), dbf.bytes());
  ASSERT_EQ(init(dir_.file("edges.dbf")), 0);
  EXPECT_NE(echo4port(server_), 0);
}

}  // namespace
