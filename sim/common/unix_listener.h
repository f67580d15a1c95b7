// The listening unix socket of a USB twin: the controller connects to it as to the device.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sim {

// Replaces any stale socket file at path and listens there; throws when it cannot.
inline int ListenUnix(const std::string& path, int backlog, const std::string& who) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(who + " cannot listen at " + path + ": " + std::strerror(err));
  }
  return fd;
}

}  // namespace sim
