// EchoProcess on Windows (under Wine in the Windows stage): Q4ECHO.EXE
// started with CreateProcess, its standard output and error on pipes, its
// CPU time from GetProcessTimes. No descriptor count: Windows has no cheap
// equivalent of /proc/PID/fd for another process.
#include <windows.h>

#include "tests/transport/echo_process.h"

namespace loop {

namespace {

// The Windows form of a path: a POSIX path (the build's, under Wine) is
// reached through drive Z:.
std::string windowsPath(const char* path) {
  std::string p = path;
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

}  // namespace

struct EchoProcess::Side {
  PROCESS_INFORMATION process{};
  HANDLE errRead = nullptr;
};

EchoProcess::EchoProcess(const char* program, long, Clock) : side_(new Side) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE outRead, outWrite, errRead, errWrite;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) return;
  if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) {
    CloseHandle(outRead);
    CloseHandle(outWrite);
    return;
  }
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  start.hStdOutput = outWrite;
  start.hStdError = errWrite;
  std::string command = "\"" + windowsPath(program) + "\" 0";
  BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                nullptr, &start, &side_->process);
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  if (!started) {
    side_->process = PROCESS_INFORMATION{};
    CloseHandle(outRead);
    CloseHandle(errRead);
    return;
  }
  side_->errRead = errRead;
  reader_ = std::thread([this, errRead] {
    readErrors([errRead](char* buffer, size_t size) {
      DWORD got = 0;
      if (!ReadFile(errRead, buffer, static_cast<DWORD>(size), &got, nullptr)) return 0L;
      return static_cast<long>(got);
    });
  });
  // The first line on standard output names the port.
  std::string line;
  char ch;
  DWORD got = 0;
  while (ReadFile(outRead, &ch, 1, &got, nullptr) && got == 1 && ch != '\n') {
    if (ch != '\r') line += ch;
  }
  CloseHandle(outRead);
  readPort(line);
}

EchoProcess::~EchoProcess() {
  if (side_->process.hProcess) {
    if (!stopped_) {
      TerminateProcess(side_->process.hProcess, 1);
      WaitForSingleObject(side_->process.hProcess, 15000);
    }
    CloseHandle(side_->process.hThread);
    CloseHandle(side_->process.hProcess);
  }
  if (reader_.joinable()) reader_.join();
  if (side_->errRead) CloseHandle(side_->errRead);
  delete side_;
}

bool EchoProcess::countsDescriptors() {
  return false;
}

int EchoProcess::descriptors() const {
  return -1;
}

double EchoProcess::cpuSeconds() const {
  FILETIME created, ended, kernel, user;
  if (!side_->process.hProcess ||
      !GetProcessTimes(side_->process.hProcess, &created, &ended, &kernel, &user)) {
    return -1;
  }
  auto ticks = [](const FILETIME& t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

bool EchoProcess::signal(int) {
  return false;
}

int EchoProcess::stop(int) {
  stopped_ = true;
  if (!side_->process.hProcess) return -1;
  // Ended by itself before it was asked: a crash or a failure, never a stop.
  if (WaitForSingleObject(side_->process.hProcess, 0) != WAIT_TIMEOUT) return -1;
  TerminateProcess(side_->process.hProcess, 0);
  if (WaitForSingleObject(side_->process.hProcess, 15000) != WAIT_OBJECT_0) return -1;
  if (reader_.joinable()) reader_.join();
  return 0;
}

}  // namespace loop
