// The log writer's POSIX side: the journal test, local time, and writes to
// descriptor 2.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "common/log.h"

namespace q4log::platform {

void writerStarts() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

bool toJournal() {
  // systemd sets JOURNAL_STREAM to "DEVICE:INODE" of the stream it connects
  // to standard output and error; a standard error redirected elsewhere since
  // (a shell's 2>file) no longer matches.
  const char* stream = getenv("JOURNAL_STREAM");
  if (!stream) return false;
  unsigned long long device = 0, inode = 0;
  if (sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st;
  if (fstat(2, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

void stamp(char* out, size_t size) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm local;
  localtime_r(&now.tv_sec, &local);
  snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, now.tv_nsec / 1000000);
}

unsigned long processId() {
  return static_cast<unsigned long>(getpid());
}

bool writeAll(const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(2, bytes, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace q4log::platform
