/* Loaded into q4edit with LD_PRELOAD by editor_update_test: it counts the
 * file calls the program makes and, on demand, kills the program inside
 * one of them, or holds it at the creation of its new copy until the test
 * lets it go.
 *
 *   Q4SHIM_KILL_AT=N     the N-th counted call sends SIGKILL to the process
 *   Q4SHIM_DELAY_US=D    ... D microseconds into the call (0: before it);
 *                        the process then waits to die
 *   Q4SHIM_CUT_WRITE=K   the K-th pwrite writes only its first
 *                        Q4SHIM_CUT_SEED modulo its length bytes, then the
 *                        process is killed (a write cut by a power cut)
 *   Q4SHIM_FAIL_FSYNC=N  the N-th fsync fails with EIO
 *   Q4SHIM_HOLD=TEXT     an open() whose path holds TEXT first writes one
 *                        byte to descriptor Q4SHIM_NOTIFY_FD, then waits for
 *                        one byte on descriptor Q4SHIM_RESUME_FD
 *
 * Counted: open, close, pread, pwrite, write to a descriptor above 2,
 * ftruncate, fsync, fdatasync, rename, renameat2, unlink. */
#define _GNU_SOURCE  // NOLINT(bugprone-reserved-identifier): glibc's switch for RTLD_NEXT
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static long calls;

static void* killer(void* arg) {
  long us = (long)arg;
  struct timespec t = {us / 1000000, (us % 1000000) * 1000};
  nanosleep(&t, NULL);
  kill(getpid(), SIGKILL);
  return NULL;
}

/* Counts one call; kills the process when it is the one asked for. */
static void counted(void) {
  static long at = -1;
  static long delay = 0;
  if (at < 0) {
    const char* a = getenv("Q4SHIM_KILL_AT");
    const char* d = getenv("Q4SHIM_DELAY_US");
    at = a ? atol(a) : 0;
    delay = d ? atol(d) : 0;
  }
  if (at <= 0 || ++calls != at) return;
  if (delay <= 0) {
    kill(getpid(), SIGKILL);
    return;
  }
  pthread_t t;
  pthread_create(&t, NULL, killer, (void*)delay);
}

/* After the call the killer was started in: wait for it. */
static void dieIfKilling(void) {
  const char* a = getenv("Q4SHIM_KILL_AT");
  if (a && calls == atol(a) && calls > 0) {
    for (;;) pause();
  }
}

static void holdAt(const char* path) {
  const char* text = getenv("Q4SHIM_HOLD");
  if (!text || !path || !strstr(path, text)) return;
  int notify = atoi(getenv("Q4SHIM_NOTIFY_FD") ? getenv("Q4SHIM_NOTIFY_FD") : "-1");
  int resume = atoi(getenv("Q4SHIM_RESUME_FD") ? getenv("Q4SHIM_RESUME_FD") : "-1");
  char c = 'h';
  ssize_t (*realWrite)(int, const void*, size_t) = dlsym(RTLD_NEXT, "write");
  ssize_t (*realRead)(int, void*, size_t) = dlsym(RTLD_NEXT, "read");
  if (realWrite(notify, &c, 1) != 1) return;
  (void)realRead(resume, &c, 1);
}

#define REAL(name)                      \
  static __typeof__(name)* real_##name; \
  if (!real_##name) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

static int openWith(const char* which, const char* path, int flags, mode_t mode) {
  int (*real)(const char*, int, ...) = dlsym(RTLD_NEXT, which);
  holdAt(path);
  counted();
  int r = real(path, flags, mode);
  dieIfKilling();
  return r;
}

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  va_list ap;
  va_start(ap, flags);
  if (flags & (O_CREAT | O_TMPFILE)) mode = va_arg(ap, mode_t);
  va_end(ap);
  return openWith("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  va_list ap;
  va_start(ap, flags);
  if (flags & (O_CREAT | O_TMPFILE)) mode = va_arg(ap, mode_t);
  va_end(ap);
  return openWith("open64", path, flags, mode);
}

#define WRAP(ret, name, params, args) \
  ret name params {                   \
    REAL(name);                       \
    counted();                        \
    ret r = real_##name args;         \
    dieIfKilling();                   \
    return r;                         \
  }

WRAP(int, close, (int fd), (fd))
WRAP(ssize_t, pread, (int fd, void* b, size_t n, off_t at), (fd, b, n, at))
WRAP(ssize_t, pread64, (int fd, void* b, size_t n, off_t at), (fd, b, n, at))
/* A pwrite cut short and the process killed, when it is the one asked for. */
static void cutWrite(ssize_t (*real)(int, const void*, size_t, off_t), int fd, const void* b,
                     size_t n, off_t at) {
  static long writes;
  const char* k = getenv("Q4SHIM_CUT_WRITE");
  if (!k || ++writes != atol(k) || n == 0) return;
  const char* seed = getenv("Q4SHIM_CUT_SEED");
  size_t part = (size_t)(seed ? strtoull(seed, NULL, 10) : 0) % n;
  if (part > 0) real(fd, b, part, at);
  kill(getpid(), SIGKILL);
  for (;;) pause();
}

#define WRAP_PWRITE(name)                                   \
  ssize_t name(int fd, const void* b, size_t n, off_t at) { \
    REAL(name);                                             \
    cutWrite(real_##name, fd, b, n, at);                    \
    counted();                                              \
    ssize_t r = real_##name(fd, b, n, at);                  \
    dieIfKilling();                                         \
    return r;                                               \
  }
WRAP_PWRITE(pwrite)
WRAP_PWRITE(pwrite64)
WRAP(int, ftruncate, (int fd, off_t n), (fd, n))

int fsync(int fd) {
  REAL(fsync);
  static long syncs;
  const char* f = getenv("Q4SHIM_FAIL_FSYNC");
  if (f && ++syncs == atol(f)) {
    errno = EIO;
    return -1;
  }
  counted();
  int r = real_fsync(fd);
  dieIfKilling();
  return r;
}
WRAP(int, fdatasync, (int fd), (fd))
WRAP(int, rename, (const char* a, const char* b), (a, b))
WRAP(int, renameat2, (int da, const char* a, int db, const char* b, unsigned f), (da, a, db, b, f))
WRAP(int, unlink, (const char* a), (a))

ssize_t write(int fd, const void* b, size_t n) {
  REAL(write);
  if (fd <= 2) return real_write(fd, b, n);
  counted();
  ssize_t r = real_write(fd, b, n);
  dieIfKilling();
  return r;
}
