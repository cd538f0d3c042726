// System side of our POSIX Win32 layer: the system call table, last error,
// memory status, message boxes, formatted text, and the routing of SIGINT
// and SIGTERM to the main window.
#include "platform/posix/win32/calls.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <q4/fault_points.h>
#include <q4/posix_win32_hooks.h>

namespace q4win32 {
namespace {

// The table's entries: each asks the fault points first.
int sysPthreadCreate(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
  // pthread_create reports failure through its return value, not errno, so the armed code is
  // returned directly.
  if (int e = q4fault::hit(q4fault::win32_pthread_create)) return e;
  return ::pthread_create(t, a, f, arg);
}
int sysPthreadDetach(pthread_t t) {
  return ::pthread_detach(t);
}
int sysOpen(const char* path, int flags) {
  return q4fault::hitErrno(q4fault::win32_open) ? -1 : ::open(path, flags);
}
ssize_t sysRead(int fd, void* buffer, size_t size) {
  if (q4fault::hitErrno(q4fault::win32_read)) return -1;
  // The cap is applied to the size asked for, so bytes left out stay for the next read. Callers
  // therefore have to accept short reads.
  return ::read(fd, buffer, q4fault::cap(q4fault::win32_read, size));
}
ssize_t sysWrite(int fd, const void* buffer, size_t size) {
  if (q4fault::hitErrno(q4fault::win32_write)) return -1;
  return ::write(fd, buffer, q4fault::cap(q4fault::win32_write, size));
}
int sysClose(int fd) {
  return ::close(fd);
}
int sysPipe(int fds[2]) {
  return q4fault::hitErrno(q4fault::win32_pipe) ? -1 : ::pipe(fds);
}
int sysSigaction(int sig, const struct sigaction* sa, struct sigaction* old) {
  return q4fault::hitErrno(q4fault::win32_sigaction) ? -1 : ::sigaction(sig, sa, old);
}

// Each thread has its own value: an error set on the watcher thread does not show in another
// thread's GetLastError.
thread_local DWORD lastError = 0;

// Memory source of GlobalMemoryStatus, replaceable by tests.
std::atomic<bool (*)(PhysicalMemory*)> memorySource{nullptr};

bool meminfoSource(PhysicalMemory* out) {
  int fd = win32Calls.open("/proc/meminfo", O_RDONLY);
  if (fd < 0) return false;
  char text[8192];
  size_t used = 0;
  for (;;) {
    // One byte is kept back for the terminator. A read error ends the loop as end of file does,
    // and parseMeminfo decides whether the text so far is enough.
    ssize_t n = win32Calls.read(fd, text + used, sizeof text - 1 - used);
    if (n <= 0) break;
    used += static_cast<size_t>(n);
    if (used == sizeof text - 1) break;
  }
  win32Calls.close(fd);
  text[used] = '\0';
  return parseMeminfo(text, out);
}

// Signal routing: the handler writes one byte to a pipe; a watcher thread
// turns each byte into WM_CLOSE for the main window. SIGINT and SIGTERM
// stand for closing the window, SIGHUP for the console going away.
std::mutex signalLock;
// Write end of the pipe, -1 until the watcher runs. The handler reads it without a lock, hence the
// type.
volatile sig_atomic_t wakeFd = -1;
// Never cleared: the pipe and its thread outlive signalsRestore, and later routing only installs
// the handlers again.
bool watcherRunning = false;
bool routed = false;
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// previous[i] belongs to kStopSignals[i], so both arrays must keep the same length and order.
struct sigaction previous[3];

// The first signal that asked for the window to close, 0 for none: a
// second one during the stop changes nothing.
volatile sig_atomic_t firstStop = 0;

void onSignal(int signal) {
  if (firstStop == 0) firstStop = signal;
  // write may change errno, and the interrupted code may be about to test it, as MessageBox does
  // after its own write.
  int saved = errno;
  int fd = wakeFd;
  if (fd >= 0) {
    char b = 1;
    // Calls write directly, since it may be used in a signal handler; the table's entry would run
    // fault point code here.
    ssize_t r = ::write(fd, &b, 1);
    (void)r;
  }
  errno = saved;
}

// Posting takes the window lock, which a signal handler must not do, so it happens on this thread.
// The main window is looked up anew for each byte; with none, the byte is dropped.
void* watch(void* arg) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  char b;
  for (;;) {
    ssize_t n = win32Calls.read(fd, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    HWND main = static_cast<HWND>(mainWindow());
    if (main) PostMessage(main, WM_CLOSE, 0, 0);
  }
}

}  // namespace

// The initialisers are positional and must follow the member order of Win32Calls.
Win32Calls win32Calls = {
    sysPthreadCreate, sysPthreadDetach, sysOpen, sysRead, sysWrite, sysClose, sysPipe, sysSigaction,
};

DWORD errorFromErrno(int error) {
  switch (error) {
    case 0:
      return ERROR_SUCCESS;
    case ENOMEM:
    case EAGAIN:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF:
    case ESRCH:
      return ERROR_INVALID_HANDLE;
    case ENOENT:
      return ERROR_RESOURCE_NAME_NOT_FOUND;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

// Sets both errno and the last error: an armed ENOMEM also gives ERROR_NOT_ENOUGH_MEMORY. With
// nothing armed, neither changes.
bool injected(q4fault::Point call) {
  int e = q4fault::hit(call);
  if (e == 0) return false;
  lastError = errorFromErrno(e);
  errno = e;
  return true;
}

// Takes the lines in any order and leaves *out untouched on failure. Values are in kB: "MemTotal:
// 1000 kB" gives 1024000 bytes.
bool parseMeminfo(const char* text, PhysicalMemory* out) {
  uint64_t total = 0, available = 0, freeKb = 0;
  bool haveTotal = false, haveAvailable = false, haveFree = false;
  for (const char* line = text; line && *line;) {
    const char* end = strchr(line, '\n');
    // Each line is copied out because white space in a sscanf format also matches newlines, so a
    // match could run into the next line.
    std::string l(line, end ? static_cast<size_t>(end - line) : strlen(line));
    unsigned long long kb = 0;
    if (sscanf(l.c_str(), "MemTotal: %llu kB", &kb) == 1) {
      total = kb, haveTotal = true;
    } else if (sscanf(l.c_str(), "MemAvailable: %llu kB", &kb) == 1) {
      available = kb, haveAvailable = true;
    } else if (sscanf(l.c_str(), "MemFree: %llu kB", &kb) == 1) {
      freeKb = kb, haveFree = true;
    }
    line = end ? end + 1 : nullptr;
  }
  if (!haveTotal) return false;
  if (!haveAvailable) available = haveFree ? freeKb : 0;
  out->total = total * 1024;
  out->available = available * 1024;
  return true;
}

int stopSignal() {
  return firstStop;
}

// Null brings back meminfoSource.
void setMemorySource(bool (*source)(PhysicalMemory*)) {
  memorySource.store(source);
}

void signalsToMainWindow() {
  std::lock_guard<std::mutex> g(signalLock);
  if (routed) return;
  if (!watcherRunning) {
    int fds[2];
    if (win32Calls.pipe(fds) != 0) return;
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    pthread_t t;
    if (win32Calls.pthread_create(&t, nullptr, watch, reinterpret_cast<void*>(intptr_t{fds[0]})) !=
        0) {
      win32Calls.close(fds[0]);
      win32Calls.close(fds[1]);
      return;
    }
    win32Calls.pthread_detach(t);
    // Must be set before the handlers go in; a signal arriving earlier would be recorded but wake
    // nobody.
    wakeFd = fds[1];
    watcherRunning = true;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < sizeof kStopSignals / sizeof kStopSignals[0]; i++) {
    // On failure the handlers already installed are undone: if i is 2, entries 1 and 0 are put
    // back. The watcher stays for a later attempt.
    if (win32Calls.sigaction(kStopSignals[i], &sa, &previous[i]) != 0) {
      while (i-- > 0) win32Calls.sigaction(kStopSignals[i], &previous[i], nullptr);
      return;
    }
  }
  routed = true;
}

void signalsRestore() {
  std::lock_guard<std::mutex> g(signalLock);
  // Cleared even when nothing is routed, so stopSignal starts again from 0.
  firstStop = 0;
  if (!routed) return;
  for (size_t i = 0; i < sizeof kStopSignals / sizeof kStopSignals[0]; i++) {
    win32Calls.sigaction(kStopSignals[i], &previous[i], nullptr);
  }
  routed = false;
}

}  // namespace q4win32

using q4win32::win32Calls;

extern "C" {

DWORD WINAPI GetLastError(void) {
  return q4win32::lastError;
}

void WINAPI SetLastError(DWORD error) {
  q4win32::lastError = error;
}

void WINAPI GlobalMemoryStatus(LPMEMORYSTATUS status) {
  if (!status) return;
  q4win32::PhysicalMemory m{0, 0};
  bool (*source)(q4win32::PhysicalMemory*) = q4win32::memorySource.load();
  if (!(source ? source : q4win32::meminfoSource)(&m)) m = {0, 0};
  // Keeps the unsigned subtraction below from wrapping.
  if (m.available > m.total) m.available = m.total;
  memset(status, 0, sizeof *status);
  status->dwLength = sizeof *status;
  status->dwTotalPhys = static_cast<SIZE_T>(m.total);
  status->dwAvailPhys = static_cast<SIZE_T>(m.available);
  // Percentage in use, rounded down: total 1000 and available 250 give 75. A total of 0 gives 0
  // instead of a division by zero.
  status->dwMemoryLoad = m.total ? static_cast<DWORD>(static_cast<double>(m.total - m.available) *
                                                      100.0 / static_cast<double>(m.total))
                                 : 0;
  status->dwTotalPageFile = status->dwTotalPhys;
  status->dwAvailPageFile = status->dwAvailPhys;
  status->dwTotalVirtual = static_cast<SIZE_T>(1) << 47;
  status->dwAvailVirtual = status->dwTotalVirtual;
}

// Prints "caption: text" to standard error and returns without waiting for anyone; a null string
// counts as empty.
int WINAPI MessageBox(HWND, LPCSTR text, LPCSTR caption, UINT) {
  std::string line = std::string(caption ? caption : "") + ": " + (text ? text : "") + "\n";
  // Written whole: a write that takes part of the line (a pipe, a signal)
  // is followed by the rest. A standard error that fails costs the line.
  for (size_t done = 0; done < line.size();) {
    ssize_t n = win32Calls.write(2, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return IDOK;
}

int wsprintf(LPSTR out, LPCSTR format, ...) {
  if (!out || !format) return 0;
  va_list ap;
  va_start(ap, format);
  // The caller's buffer must have room for 1024 bytes, whatever the text's length.
  int n = vsnprintf(out, 1024, format, ap);
  va_end(ap);
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  // vsnprintf returns the length before cutting: for 3000 characters, 1023 were stored and 1023 is
  // returned.
  return n < 1024 ? n : 1023;
}

void WINAPI Sleep(DWORD milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

DWORD WINAPI GetTickCount(void) {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  // The cast keeps only the low bits, so the count wraps (after about 49.7 days at 32 bits).
  // Compare ticks by unsigned subtraction.
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // extern "C"
