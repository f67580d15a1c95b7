// A raw TCP client for the server tests: sends exact bytes (a header line at a time, pipelined
// requests, a half-close) and reads answers with a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace rawhttp {

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

class Client {
 public:
  // `from`: the local address to connect from (any of 127/8), so one machine plays several peers.
  explicit Client(int port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  bool Closed() const { return eof_; }

  // False once the server has closed or reset the connection.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void ShutWrite() { ::shutdown(fd_, SHUT_WR); }

  // The next complete answer, or nothing when the deadline passes or the connection ends first.
  std::optional<Answer> Read(std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (auto a = Take()) return a;
      if (!Fill(deadline)) return std::nullopt;
    }
  }

  // True when the server closes the connection before the deadline (bytes on the way are dropped).
  bool ClosedWithin(std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (Fill(deadline)) {
    }
    return eof_;
  }

  // True when the server has closed the connection by now; does not wait.
  bool ClosedNow() {
    while (!eof_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        eof_ = true;
        break;
      }
      in_.append(buf, static_cast<size_t>(n));
    }
    return eof_;
  }

 private:
  // Reads more bytes; false on the deadline or the end of the connection.
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  std::optional<Answer> Take() {
    auto end = in_.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    Answer a;
    a.head = in_.substr(0, end);
    a.status = std::atoi(a.head.c_str() + a.head.find(' ') + 1);
    size_t length = 0;
    if (auto cl = a.head.find("Content-Length: "); cl != std::string::npos) {
      length = std::strtoul(a.head.c_str() + cl + 16, nullptr, 10);
    }
    if (in_.size() < end + 4 + length) return std::nullopt;
    a.body = in_.substr(end + 4, length);
    in_.erase(0, end + 4 + length);
    return a;
  }

  int fd_ = -1;
  std::string in_;
  bool eof_ = false;
};

}  // namespace rawhttp
