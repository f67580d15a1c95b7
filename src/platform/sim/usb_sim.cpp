// The simulator's USB stand-ins: unix stream sockets served by the device twins.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/gofmt.h"
#include "platform/usb.h"

namespace platform {
namespace {

base::Error Errno(const char* what) {
  return base::Error(base::Sprintf("%s: %s", what, std::strerror(errno)));
}

class SimDevice final : public UsbDevice {
 public:
  explicit SimDevice(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~SimDevice() override {
    ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }

  void Interrupt() override {
    std::uint64_t one = 1;
    // The counter stays set, so every later wait returns at once too.
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

  base::Error Claim(int, int, int) override { return {}; }
  base::Error OpenEndpoint(int, bool) override { return {}; }

  base::Error Write(int, std::span<const std::uint8_t> data, int timeoutMs) override {
    size_t off = 0;
    while (off < data.size()) {
      if (!WaitReady(POLLOUT, timeoutMs)) return base::Error("write timed out");
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Errno("write");
      }
      off += static_cast<size_t>(n);
    }
    return Drained(timeoutMs);
  }

  // Reports are fixed 8-byte records on the stream; a shorter buffer takes the front of one.
  UsbRead Read(int, std::span<std::uint8_t> buf, int timeoutMs) override {
    UsbRead r;
    std::uint8_t rep[8];
    size_t got = 0;
    while (got < sizeof rep) {
      if (!WaitReady(POLLIN, got == 0 ? timeoutMs : 1000)) {
        if (got == 0 || interrupted_) {  // a part report is dropped with the reader
          r.timedOut = true;
          return r;
        }
        r.err = base::Error("partial report");
        return r;
      }
      ssize_t n = ::recv(fd_, rep + got, sizeof rep - got, 0);
      if (n == 0) {
        r.err = base::Error("no device (it may have been disconnected)");
        return r;
      }
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        r.err = Errno("read");
        return r;
      }
      got += static_cast<size_t>(n);
    }
    r.n = static_cast<int>(std::min(buf.size(), sizeof rep));
    std::memcpy(buf.data(), rep, static_cast<size_t>(r.n));
    return r;
  }

 private:
  // A bulk transfer ends when the device has taken every byte: wait until the twin has read
  // what was sent, and fail as a vanished device does when it hung up with bytes unread.
  base::Error Drained(int timeoutMs) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 5000);
    for (;;) {
      int queued = 0;
      if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) return Errno("write");
      pollfd p{fd_, POLLRDHUP, 0};
      const bool gone = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR));
      if (gone) return base::Error("no device (it may have been disconnected)");
      if (queued == 0) return {};
      if (std::chrono::steady_clock::now() >= deadline) return base::Error("write timed out");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // False on a time-out or an interruption.
  bool WaitReady(short events, int timeoutMs) {
    pollfd p[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      int rc = ::poll(p, wake_ >= 0 ? 2 : 1, timeoutMs > 0 ? timeoutMs : -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc > 0 && (p[1].revents & POLLIN)) {
        interrupted_ = true;
        return false;
      }
      return rc > 0;
    }
  }

  int fd_;
  int wake_;
  bool interrupted_ = false;  // touched by the reading thread only
};

class SimBus final : public UsbBus {
 public:
  explicit SimBus(std::string path) : path_(std::move(path)) {}

  base::Result<std::unique_ptr<UsbDevice>> Open(std::uint16_t vid, std::uint16_t pid) override {
    base::Result<std::unique_ptr<UsbDevice>> res;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path) {
      res.err = base::Error("socket path too long: " + path_);
      return res;
    }
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      res.err = Errno("socket");
      return res;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int e = errno;
      ::close(fd);
      // No twin listening is an unplugged device.
      if (e == ENOENT || e == ECONNREFUSED) {
        res.err = UsbNotFound(vid, pid);
      } else {
        errno = e;
        res.err = Errno("connect");
      }
      return res;
    }
    res.value = std::make_unique<SimDevice>(fd);
    return res;
  }

  // A twin is plugged in while its socket listens: the kernel's table of unix sockets says so
  // without a connection, which the twin would take for a new host.
  base::Error Find(std::uint16_t vid, std::uint16_t pid) override {
    std::ifstream in("/proc/net/unix");
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string num, refs, proto, flags, type, st, inode, path;
      if (!(f >> num >> refs >> proto >> flags >> type >> st >> inode >> path) || path != path_) continue;
      // __SO_ACCEPTCON: a listening socket.
      if (std::strtoul(flags.c_str(), nullptr, 16) & 0x10000) return {};
    }
    return UsbNotFound(vid, pid);
  }

 private:
  std::string path_;
};

}  // namespace

std::shared_ptr<UsbBus> NewSimPrinterBus(const std::string& socketPath) {
  return std::make_shared<SimBus>(socketPath);
}
std::shared_ptr<UsbBus> NewSimScannerBus(const std::string& socketPath) {
  return std::make_shared<SimBus>(socketPath);
}

}  // namespace platform
