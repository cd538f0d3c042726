// A Windows program started by CreateProcess as a user would start it, its
// standard output and error going to files of its own, bounded in time: what
// the Windows tests of the programs share.
#pragma once

#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>

namespace q4win {

// The folder of this test program, where the programs are built too.
inline std::string binDir() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string dir(path, n);
  return dir.substr(0, dir.find_last_of("\\/") + 1);
}

inline std::string windowsPath(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One program started with `"PROGRAM" text` in `dir`, its standard output
// and error going to files of its own there (a launch never reopens the
// files an earlier program may still hold while it ends).
class Launch {
 public:
  Launch(const std::string& program, const std::string& text, const std::string& dir)
      : out_(dir + "/run" + std::to_string(++count_) + ".out"),
        err_(dir + "/run" + std::to_string(count_) + ".err") {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileA(out_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE err = CreateFileA(err_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = out;
    si.hStdError = err;
    std::string line = "\"" + binDir() + program + "\" " + text;
    started_ = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                              windowsPath(dir).c_str(), &si, &pi_) != 0;
    if (!started_) error_ = GetLastError();
    CloseHandle(out);
    CloseHandle(err);
  }
  ~Launch() {
    if (!started_) return;
    if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) {
      TerminateProcess(pi_.hProcess, 99);
      WaitForSingleObject(pi_.hProcess, 5000);
    }
    CloseHandle(pi_.hThread);
    CloseHandle(pi_.hProcess);
  }
  bool started() const { return started_; }
  // Ends it at once, as a crash or a kill would.
  void kill() {
    if (started_) TerminateProcess(pi_.hProcess, 137);
  }
  // Why CreateProcess failed (GetLastError), 0 when it started.
  DWORD error() const { return error_; }
  // The exit code once it has ended within ms, or -1.
  long exitCode(DWORD ms) {
    if (!started_ || WaitForSingleObject(pi_.hProcess, ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(pi_.hProcess, &code);
    return static_cast<long>(code);
  }
  // Waits up to ms for `text` on standard output.
  bool waitOutput(const std::string& text, DWORD ms) {
    DWORD begin = GetTickCount();
    while (out().find(text) == std::string::npos) {
      if (GetTickCount() - begin >= ms) return false;
      Sleep(50);
    }
    return true;
  }
  // What it wrote, carriage returns dropped.
  std::string out() const { return text(out_); }
  std::string err() const { return text(err_); }

 private:
  static std::string text(const std::string& path) {
    std::string s = slurp(path), t;
    for (char c : s) {
      if (c != '\r') t += c;
    }
    return t;
  }
  static inline int count_ = 0;  // launches so far, for the files' names
  std::string out_, err_;
  PROCESS_INFORMATION pi_{};
  bool started_ = false;
  DWORD error_ = 0;
};

}  // namespace q4win
