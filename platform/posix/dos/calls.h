// The DOS layer's one gate to the system. Every system call of the layer's
// POSIX side goes through the table `dosCalls`, and every entry point first
// asks q4fault::hitErrno (and, for transfers, q4fault::cap) under its fault
// point, so a test can fail the n-th call with a chosen errno or move fewer bytes
// (platform/include/q4/fault.h). A test may also replace an entry of
// `dosCalls` and put the table back with resetDosCalls.
//
// The fault points are those of Q4FAULT_DOS_POINTS (q4/fault_points.h): the
// console's "dos.write", "dos.getch" and "dos.termios", "dos.stack",
// "dos.alloc", the file services' "dos.<call>", and the in-place
// update's "dos.stamp", "dos.lock", "dos.journal" and "dos.commitdir"
// (q4/dosrt.h).
#pragma once

#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <sys/types.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>

#include <q4/fault_points.h>

namespace q4dos {

struct DosCalls {
  // ---- Console ----
  ssize_t (*write)(int fd, const void* buf, size_t n);
  ssize_t (*read)(int fd, void* buf, size_t n);
  int (*isatty)(int fd);
  int (*tcgetattr)(int fd, struct termios* t);
  int (*tcsetattr)(int fd, int when, const struct termios* t);
  // ---- Heap ----
  void* (*calloc)(size_t count, size_t size);
  void (*free)(void* block);
  // ---- Stack ----
  int (*getattr)(pthread_t thread, pthread_attr_t* attr);  // pthread_getattr_np
  // ---- Files ----
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*pread)(int fd, void* buf, size_t n, off_t at);
  ssize_t (*pwrite)(int fd, const void* buf, size_t n, off_t at);
  int (*fstat)(int fd, struct stat* st);
  int (*fcntl)(int fd, int cmd, int arg);
  int (*stat)(const char* path, struct stat* st);
  int (*flock)(int fd, int op);
  int (*ftruncate)(int fd, off_t size);
  int (*fsync)(int fd);
  int (*fileSizeLimit)(struct rlimit* limit);  // getrlimit(RLIMIT_FSIZE)
  int (*access)(const char* path, int mode);
  int (*unlink)(const char* path);
  int (*renameat2)(int oldDir, const char* oldPath, int newDir, const char* newPath,
                   unsigned flags);
  int (*fcntlLock)(int fd, int cmd, struct flock* lock);  // fcntl with a lock record
  int (*fchmod)(int fd, mode_t mode);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  DIR* (*opendir)(const char* path);
  struct dirent* (*readdir)(DIR* dir);
  int (*closedir)(DIR* dir);
  // ---- Mapped reads of shared handles ----
  void* (*mmap)(void* at, size_t n, int prot, int flags, int fd, off_t offset);
  int (*munmap)(void* at, size_t n);
  int (*sigaction)(int sig, const struct sigaction* act, struct sigaction* old);
};

// The table every call of the layer goes through.
extern DosCalls dosCalls;

// Puts every entry of `dosCalls` back to the real system call.
void resetDosCalls();

}  // namespace q4dos
