/*
 * Reports to the service manager using only what the environment says, read afresh on each call.
 * Notify opens a socket, sends the state as one datagram and closes it again, so no descriptor or
 * other state is kept between calls. WatchdogPeriod turns the manager's microsecond count into a
 * duration and answers zero for values it cannot use.
 */
#include "platform/sdnotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

base::Error Notify(const std::string& state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || name[0] == '\0') return {};
  std::string path(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A leading '@' names the abstract namespace: a NUL first byte, and the length says where it ends.
  if (path[0] != '/' && path[0] != '@') return base::Error("NOTIFY_SOCKET is neither a path nor an abstract name");
  // A name as long as sun_path is refused as well, which leaves room for the zero byte after a
  // path.
  if (path.size() >= sizeof(addr.sun_path)) return base::Error("NOTIFY_SOCKET is too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';
  // The length counts the name's bytes without a terminator: "@abc" gives the offset of sun_path
  // plus 4, the leading NUL included. Passing the whole structure's size would make the trailing
  // zeros part of an abstract name.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error(std::string("notify socket: ") + std::strerror(errno));
  ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  // close may overwrite errno, so the result of sendto is kept first.
  int saved = errno;
  ::close(fd);
  if (n < 0) return base::Error(std::string("notify send: ") + std::strerror(saved));
  if (static_cast<size_t>(n) != state.size()) return base::Error("notify send: short write");
  return {};
}

std::chrono::microseconds WatchdogPeriod() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (usec == nullptr) return {};
  if (const char* pid = std::getenv("WATCHDOG_PID")) {
    char* end = nullptr;
    long long p = std::strtoll(pid, &end, 10);
    if (end == pid || *end != '\0' || p != static_cast<long long>(::getpid())) return {};
  }
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(usec, &end, 10);
  // strtoull accepts a minus sign and wraps the number, so "-5" would otherwise become a huge
  // period.
  if (end == usec || *end != '\0' || errno == ERANGE || usec[0] == '-') return {};
  return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(v));
}

}  // namespace platform
