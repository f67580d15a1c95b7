// A blocking TLS client for the server tests: connects from a chosen loopback address, verifies
// the server against a CA file (or not), sends exact bytes and reads one answer at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "tests/api_server/raw_client.h"

namespace tlshttp {

class Client {
 public:
  // maxVersion: TLS1_1_VERSION and the like to offer only older protocols; 0: the library's.
  Client(int port, const char* from, const std::string& caFile, int maxVersion = 0,
         std::chrono::milliseconds within = std::chrono::milliseconds(5000)) {
    ::signal(SIGPIPE, SIG_IGN);  // a server that closes first is an answer, not the test's end
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (maxVersion) {
      SSL_CTX_set_security_level(ctx_, 0);  // let the client offer what the server must refuse
      SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx_, maxVersion);
    }
    if (!caFile.empty()) {
      SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{static_cast<time_t>(within.count() / 1000), static_cast<suseconds_t>((within.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set1_host(ssl_, "127.0.0.1");
    handshaken_ = SSL_connect(ssl_) == 1;
    if (handshaken_) version_ = SSL_get_version(ssl_);
  }
  ~Client() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Handshaken() const { return handshaken_; }
  const std::string& Version() const { return version_; }

  bool Send(const std::string& bytes) {
    return handshaken_ &&
           SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }

  std::optional<rawhttp::Answer> Read() {
    for (;;) {
      auto end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        rawhttp::Answer a;
        a.head = in_.substr(0, end);
        a.status = std::atoi(a.head.c_str() + a.head.find(' ') + 1);
        size_t length = 0;
        if (auto cl = a.head.find("Content-Length: "); cl != std::string::npos)
          length = std::strtoul(a.head.c_str() + cl + 16, nullptr, 10);
        if (in_.size() >= end + 4 + length) {
          a.body = in_.substr(end + 4, length);
          in_.erase(0, end + 4 + length);
          return a;
        }
      }
      char buf[16384];
      int n = handshaken_ ? SSL_read(ssl_, buf, sizeof buf) : -1;
      if (n <= 0) return std::nullopt;
      in_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool handshaken_ = false;
  std::string version_, in_;
};

}  // namespace tlshttp
