/*
 * Opens a terminal device, switches it to raw mode and moves bytes through its descriptor with
 * blocking calls. Open hands the descriptor to a SerialPort only after both termios calls have
 * succeeded; from then on the destructor closes it. Read and Write retry when a signal interrupts
 * them and turn other failures into errors.
 */
#include "paymentreader/serial.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace paymentreader {
namespace {

using base::ErrnoText;

}  // namespace

base::Result<std::unique_ptr<SerialPort>> SerialPort::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {nullptr, base::Error(ErrnoText("open " + path, errno))};
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    // close may overwrite errno, so the cause is kept first.
    int e = errno;
    ::close(fd);
    return {nullptr, base::Error(ErrnoText("tcgetattr " + path, e))};
  }
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  ::cfsetispeed(&tio, B38400);
  ::cfsetospeed(&tio, B38400);
  // Return what has arrived, or nothing after 5 deciseconds of silence.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 5;
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    int e = errno;
    ::close(fd);
    return {nullptr, base::Error(ErrnoText("tcsetattr " + path, e))};
  }
  return {std::unique_ptr<SerialPort>(new SerialPort(fd)), {}};
}

SerialPort::~SerialPort() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::size_t> SerialPort::Read(std::uint8_t* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return {static_cast<std::size_t>(r), {}};
    if (errno == EINTR) continue;
    return {0, base::Error(ErrnoText("read", errno))};
  }
}

base::Error SerialPort::Write(const std::uint8_t* buf, std::size_t n) {
  std::size_t done = 0;
  // write may take fewer bytes than asked: if 4 of 10 are accepted, the next call starts at buf +
  // 4 with 6 left.
  while (done < n) {
    ssize_t w = ::write(fd_, buf + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Error(ErrnoText("write", errno));
    }
    done += static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace paymentreader
