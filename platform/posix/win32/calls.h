// The system calls of our POSIX Win32 layer, in one table so that a test
// can see every one of them and fail it (q4fault names "win32.<call>", the
// rows of Q4FAULT_WIN32_POINTS in q4/fault_points.h).
#pragma once

#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <sys/types.h>

#include <q4/fault_points.h>
#include <windows.h>

namespace q4win32 {

struct Win32Calls {
  int (*pthread_create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  int (*pthread_detach)(pthread_t);
  int (*open)(const char*, int);
  ssize_t (*read)(int, void*, size_t);
  ssize_t (*write)(int, const void*, size_t);
  int (*close)(int);
  int (*pipe)(int[2]);
  int (*sigaction)(int, const struct sigaction*, struct sigaction*);
};

// The table every call of the layer goes through.
extern Win32Calls win32Calls;

// errno values to Windows error codes, in one place.
DWORD errorFromErrno(int error);

// Fails the named API call when a test armed a fault for it: sets the last
// error from the armed errno value and returns true.
bool injected(q4fault::Point call);

// Called by the window part when the main window appears: routes SIGINT,
// SIGTERM and SIGHUP to it (to nothing once it has gone). signalsRestore
// (the layer's reset) puts the earlier dispositions back and forgets the
// first stop signal.
void signalsToMainWindow();
void signalsRestore();

}  // namespace q4win32
