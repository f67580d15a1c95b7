// The reader's serial line through termios: 38400 baud 8N1, raw, a 500 ms read time-out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace paymentreader {

class SerialPort {
 public:
  static base::Result<std::unique_ptr<SerialPort>> Open(const std::string& path);
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Up to n bytes; 0 after 500 ms without a byte.
  base::Result<std::size_t> Read(std::uint8_t* buf, std::size_t n);
  base::Error Write(const std::uint8_t* buf, std::size_t n);
  int Fd() const { return fd_; }

 private:
  explicit SerialPort(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace paymentreader
