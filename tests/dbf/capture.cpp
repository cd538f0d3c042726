/*
 * Points descriptors 0 and 1 at unlinked temporary files while the body runs, restores the saved
 * ones, then takes the results from those files.
 */
#include "tests/dbf/capture.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

int tempFile(const std::string& content) {
  char path[] = "/tmp/q4capXXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) abort();
  unlink(path);
  if (!content.empty() &&
      write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    abort();
  lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace

Captured capture(const std::function<void()>& body, const std::string& input) {
  // Text buffered earlier would otherwise land in the capture.
  fflush(stdout);
  int out = tempFile("");
  int in = tempFile(input);
  int saved1 = dup(1);
  int saved0 = dup(0);
  dup2(out, 1);
  dup2(in, 0);
  body();
  fflush(stdout);
  dup2(saved1, 1);
  dup2(saved0, 0);
  close(saved1);
  close(saved0);

  Captured c;
  // dup2 shares the file offset, so this position counts the bytes consumed through descriptor 0.
  c.keysRead = lseek(in, 0, SEEK_CUR);
  off_t len = lseek(out, 0, SEEK_END);
  c.out.resize(static_cast<size_t>(len));
  if (len > 0 && pread(out, c.out.data(), c.out.size(), 0) != len) abort();
  close(out);
  close(in);
  return c;
}
