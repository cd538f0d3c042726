// Console services of the DOS layer on POSIX: unbuffered handle output,
// one key without echo, and the free stack of the calling thread.
#include <conio.h>
#include <errno.h>
#include <io.h>
#include <limits.h>
#include <signal.h>
#include <q4/dosrt.h>

#include "platform/posix/dos/calls.h"
#include "platform/posix/dos/files.h"

extern "C" int _write(int handle, const void* buf, unsigned int count) {
  int written = 0;
  if (q4dos::fileWrite(handle, buf, count, &written)) return written;  // a file handle
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < count) {
    if (q4fault::hitErrno(q4fault::dos_write) != 0) return done > 0 ? static_cast<int>(done) : -1;
    size_t want = count - done;
    size_t len = q4fault::cap(q4fault::dos_write, want);
    ssize_t r = q4dos::dosCalls.write(handle, p + done, len);
    if (r < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<int>(done) : -1;
    }
    if (r == 0) {  // a device that takes nothing: report what went
      if (done > 0) return static_cast<int>(done);
      errno = ENOSPC;
      return -1;
    }
    done += static_cast<size_t>(r);
    if (len < want && static_cast<size_t>(r) == len) break;  // short transfer asked for
  }
  return static_cast<int>(done);
}

extern "C" int _setmode(int, int) {
  return _O_BINARY;
}

namespace {

// One byte from standard input: the byte, or -1 at end of input or error.
int readOneByte() {
  for (;;) {
    if (q4fault::hitErrno(q4fault::dos_getch) != 0) return -1;
    unsigned char c = 0;
    ssize_t r = q4dos::dosCalls.read(0, &c, 1);
    if (r == 1) return c;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
}

// The terminal's settings while a key is awaited in raw mode, for the
// signal handlers below to put back.
termios savedTerminal;

// Every signal whose default action ends the program, and which a handler
// may catch: while a key is awaited in raw mode each of them puts the
// terminal back first (Ctrl-C is a key there, so these come from another
// program, or from a fault of this one).
const int endingSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
    SIGFPE,    SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
    SIGXCPU,   SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
constexpr size_t kEndingCount = sizeof endingSignals / sizeof endingSignals[0];
// Real-time signals end the program by default too; their numbers are
// known only at run time.
constexpr size_t kRealTimeMax = 64;
constexpr size_t kSignalSlots = kEndingCount + kRealTimeMax;

// The signal of each slot: the fixed list, then SIGRTMIN to SIGRTMAX; 0 for
// a slot without one.
int signalAt(size_t i) {
  if (i < kEndingCount) return endingSignals[i];
  int rt = SIGRTMIN + static_cast<int>(i - kEndingCount);
  return rt <= SIGRTMAX ? rt : 0;
}

// Puts the terminal back as it was and ends the program as the signal
// would have: the default action, raised again. tcsetattr may be called
// from a signal handler.
void restoreTerminalAndEnd(int signo) {
  q4dos::dosCalls.tcsetattr(0, TCSANOW, &savedTerminal);
  signal(signo, SIG_DFL);
  raise(signo);
}

}  // namespace

extern "C" int _getch(void) {
  if (!q4dos::dosCalls.isatty(0)) return readOneByte();

  bool raw = false;
  struct sigaction before[kSignalSlots];
  bool caught[kSignalSlots] = {};
  if (q4fault::hitErrno(q4fault::dos_termios) == 0 &&
      q4dos::dosCalls.tcgetattr(0, &savedTerminal) == 0) {
    termios t = savedTerminal;
    // Ctrl-C is a key here, as with the Windows run-time's _getch; it also
    // cannot end the program while the terminal is raw.
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    // A signal that ends the program during the wait must not leave the
    // terminal without echo: the handlers are in place before it is raw.
    struct sigaction restore {};
    restore.sa_handler = restoreTerminalAndEnd;
    sigfillset(&restore.sa_mask);
    for (size_t i = 0; i < kSignalSlots; ++i) {
      int sig = signalAt(i);
      if (sig == 0 || sigaction(sig, nullptr, &before[i]) != 0) continue;
      // A signal the program ignores or handles itself is left to it.
      if ((before[i].sa_flags & SA_SIGINFO) || before[i].sa_handler != SIG_DFL) continue;
      caught[i] = sigaction(sig, &restore, nullptr) == 0;
    }
    raw = q4dos::dosCalls.tcsetattr(0, TCSANOW, &t) == 0;
    if (!raw) {
      for (size_t i = 0; i < kSignalSlots; ++i)
        if (caught[i]) sigaction(signalAt(i), &before[i], nullptr);
    }
  }
  int key = readOneByte();
  if (raw) {
    q4dos::dosCalls.tcsetattr(0, TCSANOW, &savedTerminal);
    for (size_t i = 0; i < kSignalSlots; ++i)
      if (caught[i]) sigaction(signalAt(i), &before[i], nullptr);
  }
  return key;
}

namespace q4dos {

void keepRunningOnFailedWrites() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

long freeStack() {
  volatile char here = 0;
  const char* sp = const_cast<const char*>(&here);

  if (q4fault::hitErrno(q4fault::dos_stack) != 0) return LONG_MAX;
  pthread_attr_t attr;
  if (dosCalls.getattr(pthread_self(), &attr) != 0) return LONG_MAX;
  void* base = nullptr;
  size_t size = 0;
  int r = pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  if (r != 0 || base == nullptr) return LONG_MAX;

  // The stack grows down from base + size towards base.
  const char* low = static_cast<const char*>(base);
  if (sp <= low) return 0;
  if (sp >= low + size) return LONG_MAX;
  size_t free = static_cast<size_t>(sp - low);
  return free > static_cast<size_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(free);
}

}  // namespace q4dos
