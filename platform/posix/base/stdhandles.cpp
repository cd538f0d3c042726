// Standard handles on POSIX: a closed descriptor 0, 1 or 2 is opened onto
// /dev/null, so that no later open receives it.
#include <errno.h>
#include <fcntl.h>
#include <q4/stdhandles.h>
#include <unistd.h>

namespace q4 {

void openStandardHandles() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) continue;
    // The lowest free descriptor is `fd` itself, the ones below being open.
    if (opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

}  // namespace q4
