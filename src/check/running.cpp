#include "check/running.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace check {

base::Error HoldGateLock(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Error("open " + dir + ": " + std::strerror(errno));
  // Shared: two gates in one folder are a fault of their own, not this lock's to refuse.
  if (::flock(fd, LOCK_SH) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Error("lock " + dir + ": " + std::strerror(e));
  }
  return {};  // the descriptor stays open: the lock lasts as long as the process
}

bool GateRunning(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // a lock taken here goes with the descriptor
  return held;
}

}  // namespace check
