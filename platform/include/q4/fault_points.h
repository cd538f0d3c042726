// The fault points of our POSIX platform layers, one list per layer.
//
// Each list is an X-macro of rows X(layer, call); the point's name is
// "layer.call" ("dos.write", "winsock.recv"), and the layer passes it as the
// constant layer_call (q4fault::dos_write, q4fault::winsock_recv) of type
// Point, never as a string of its own: a point misspelt in a layer does not
// compile. q4fault::arm and armShort accept only the names of these lists,
// so a test that arms a misspelt point fails at once instead of arming
// nothing (platform/include/q4/fault.h).
//
// A new fault point is a row here and a q4fault::hit (or cap) of its
// constant in the layer. Only the POSIX build has these.
#pragma once

#include <errno.h>
#include <stddef.h>

#include <q4/fault.h>

// The DOS run-time layer (platform/posix/dos): the console, the stack and
// the heap, the file services ("dos.<function>" without the underscore), and
// the in-place update's of q4/dosrt.h.
#define Q4FAULT_DOS_POINTS(X)                                              \
  X(dos, write)      /* _write, files and console; also short transfers */ \
  X(dos, getch)      /* the key read of _getch */                          \
  X(dos, termios)    /* raw mode for the key read */                       \
  X(dos, stack)      /* freeStack's query of the stack */                  \
  X(dos, alloc)      /* heapAlloc */                                       \
  X(dos, sopen)      /* _sopen_s, _sopen */                                \
  X(dos, close)      /* _close */                                          \
  X(dos, lseek)      /* _lseek */                                          \
  X(dos, read)       /* _read; also short transfers */                     \
  X(dos, map)        /* the mapping of a shared handle's file for reads */ \
  X(dos, filelength) /* _filelength */                                     \
  X(dos, chsize)     /* _chsize_s */                                       \
  X(dos, commit)     /* _commit */                                         \
  X(dos, access)     /* _access */                                         \
  X(dos, unlink)     /* _unlink */                                         \
  X(dos, rename)     /* rename */                                          \
  X(dos, stamp)      /* stampHandle, stampName */                          \
  X(dos, lock)       /* lockForUpdate, unlockUpdate, updateLockHeld */     \
  X(dos, journal)    /* findJournal, createJournal */                      \
  X(dos, commitdir)  /* commitFolder */

// The Windows Sockets layer (platform/posix/winsock): each call under its
// own name; the armed error is a WSAE* code. The epoll points stand for the
// epoll set that select keeps (an armed one fails with ENOMEM).
#define Q4FAULT_WINSOCK_POINTS(X)             \
  X(winsock, WSAStartup)                      \
  X(winsock, WSACleanup)                      \
  X(winsock, socket)                          \
  X(winsock, bind)                            \
  X(winsock, listen)                          \
  X(winsock, accept)                          \
  X(winsock, connect)                         \
  X(winsock, select)                          \
  X(winsock, send) /* also short transfers */ \
  X(winsock, recv) /* also short transfers */ \
  X(winsock, shutdown)                        \
  X(winsock, closesocket)                     \
  X(winsock, ioctlsocket)                     \
  X(winsock, setsockopt)                      \
  X(winsock, getsockopt)                      \
  X(winsock, getpeername)                     \
  X(winsock, getsockname)                     \
  X(winsock, epoll_create)                    \
  X(winsock, epoll_ctl)                       \
  X(winsock, epoll_wait)

// The Win32 layer (platform/posix/win32): API calls by their names, and the
// entries of its system call table (q4win32::win32Calls) by the system
// call's; the armed error is an errno value.
#define Q4FAULT_WIN32_POINTS(X)                                              \
  X(win32, beginthreadex)       /* _beginthreadex, before the thread */      \
  X(win32, WaitForSingleObject) /* on a thread handle */                     \
  X(win32, GetExitCodeThread)   /* on a thread handle */                     \
  X(win32, CloseHandle)         /* on a thread handle */                     \
  X(win32, RegisterClass)       /* a window class */                         \
  X(win32, CreateWindowEx)      /* a window */                               \
  X(win32, CreateDialogParam)   /* a dialog */                               \
  X(win32, pthread_create)      /* a started thread, the signal watcher */   \
  X(win32, open)                /* /proc/meminfo for GlobalMemoryStatus */   \
  X(win32, read)                /* it, and the watcher's pipe; also short */ \
  X(win32, write)               /* MessageBox's line; also short */          \
  X(win32, pipe)                /* the signal watcher's pipe */              \
  X(win32, sigaction)           /* SIGINT and SIGTERM to the main window */

// Every layer's list, as X(layer, LIST).
#define Q4FAULT_LISTS(X)             \
  X(dos, Q4FAULT_DOS_POINTS)         \
  X(winsock, Q4FAULT_WINSOCK_POINTS) \
  X(win32, Q4FAULT_WIN32_POINTS)

namespace q4fault {

// A fault point of a layer, one of the constants below.
struct Point {
  const char* name;  // "layer.call"
};

// The constant layer_call of each row, named "layer.call". Pasted and
// quoted directly, never passed on to another macro first: a call that
// some header defines as a macro (io.h's rename) keeps its own name and
// constant in every file.
#define Q4FAULT_CONSTANT(layer, call) inline constexpr Point layer##_##call{#layer "." #call};
#define Q4FAULT_CONSTANTS(layer, LIST) LIST(Q4FAULT_CONSTANT)
Q4FAULT_LISTS(Q4FAULT_CONSTANTS)
#undef Q4FAULT_CONSTANTS
#undef Q4FAULT_CONSTANT

// hit and cap of fault.h for a listed point.
inline int hit(Point point) {
  return hit(point.name);
}
// hit for a layer that fails as the system call would: the armed error is
// also left in errno.
inline int hitErrno(Point point) {
  int e = hit(point);
  if (e != 0) errno = e;
  return e;
}
inline size_t cap(Point point, size_t len) {
  return cap(point.name, len);
}

}  // namespace q4fault
