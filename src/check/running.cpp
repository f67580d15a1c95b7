#include "check/running.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "base/gofmt.h"

namespace check {
namespace {

// Binds the folder's abstract name: the descriptor, or -1 with errno set.
int BindName(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return -1;
  const std::string name =
      base::Sprintf("manless-gate-%d-%d", static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A leading NUL: an abstract name, no file anywhere.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

base::Error HoldGateLock(const std::string& dir) {
  if (BindName(dir) < 0) return base::Error("name of " + dir + ": " + std::strerror(errno));
  return {};  // the descriptor stays open: the name lasts as long as the process
}

bool GateRunning(const std::string& dir) {
  const int fd = BindName(dir);
  if (fd >= 0) {
    ::close(fd);  // free again at once
    return false;
  }
  return errno == EADDRINUSE;
}

}  // namespace check
