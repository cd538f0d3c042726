// Standard handles on Windows: a C run-time handle 0, 1 or 2 with no file
// behind it is opened onto the NUL device, so that no later _open receives
// its number.
#include <fcntl.h>
#include <io.h>
#include <q4/stdhandles.h>

namespace q4 {

void openStandardHandles() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (_get_osfhandle(fd) != -1) continue;  // open (-2: open without a console)
    int opened = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (opened < 0) continue;
    if (opened != fd) {
      _dup2(opened, fd);
      _close(opened);
    }
  }
}

}  // namespace q4
