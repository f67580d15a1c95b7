#include "check/running.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace check {

namespace {

// The whole folder, as one record lock. An open-file-description lock, not flock: the
// configuration's rewrite takes flock on the same folder, and a gate holding flock itself would
// wait for its own lock for ever.
struct flock WholeFile(short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  return l;
}

}  // namespace

base::Error HoldGateLock(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Error("open " + dir + ": " + std::strerror(errno));
  // Shared: two gates in one folder are a fault of their own, not this lock's to refuse.
  struct flock l = WholeFile(F_RDLCK);
  if (::fcntl(fd, F_OFD_SETLK, &l) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Error("lock " + dir + ": " + std::strerror(e));
  }
  return {};  // the descriptor stays open: the lock lasts as long as the process
}

bool GateRunning(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // Only asked, never taken: the check leaves no lock behind.
  struct flock l = WholeFile(F_WRLCK);
  const bool held = ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

}  // namespace check
