// The start-up helper: closed standard handles come back on the null
// device, open ones are left as they are.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <q4/stdhandles.h>

#include <vector>

namespace {

// 1 when `fd` is open on the null device.
bool onNull(int fd) {
  struct stat null, st;
  return stat("/dev/null", &null) == 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
         st.st_rdev == null.st_rdev;
}

TEST(StandardHandles, ClosedOnesOpenOntoTheNullDevice) {
  const std::vector<std::vector<int>> cases = {{0}, {1}, {2}, {0, 2}, {1, 2}, {0, 1, 2}};
  for (const auto& closed : cases) {
    pid_t pid = fork();
    if (pid == 0) {
      // Handle 1 stays a pipe unless closed: it must be left alone.
      int p[2];
      if (pipe(p) != 0 || dup2(p[1], 1) < 0) _exit(2);
      close(p[0]);
      close(p[1]);
      for (int fd = 3; fd < 64; ++fd) close(fd);
      for (int fd : closed) close(fd);
      q4::openStandardHandles();
      for (int fd = 0; fd <= 2; ++fd) {
        bool wasClosed = false;
        for (int c : closed) wasClosed = wasClosed || c == fd;
        if (wasClosed && !onNull(fd)) _exit(10 + fd);
        if (fd == 1 && !wasClosed && onNull(fd)) _exit(20);
      }
      if (fcntl(3, F_GETFD) != -1) _exit(30);  // nothing left open beside them
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << closed.size();
  }
}

}  // namespace
