/*
 * Resolves the host of a STUN URL to an IPv4 address on a background task while the caller waits
 * on a condition variable for a bounded time. Resolve checks the URL, starts lookup when it holds
 * no fresh address, and reads back the answer that lookup stores under mu_. A good answer is
 * reused for kFresh; a failed one is not, so the next call asks again.
 */
#include "intercom/stun.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "logger/task.h"

namespace intercom {
namespace {
// A name's address is looked up again after this long, so a moved server is followed.
constexpr auto kFresh = std::chrono::minutes(5);
}  // namespace

bool ParseStunUrl(const std::string& url, std::string* host, std::string* port) {
  const std::string scheme = "stun://";
  if (url.rfind(scheme, 0) != 0) return false;
  std::string rest = url.substr(scheme.size());
  auto colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) return false;
  *host = rest.substr(0, colon);
  *port = rest.substr(colon + 1);
  if (host->find_first_of("/@[]: ") != std::string::npos) return false;
  // Five digits at most keep std::stoi in range; "70000" passes here and fails the range test.
  if (port->find_first_not_of("0123456789") != std::string::npos || port->size() > 5) return false;
  return std::stoi(*port) > 0 && std::stoi(*port) < 65536;
}

StunResolver::StunResolver(std::string url) : url_(std::move(url)) {}

StunResolver::~StunResolver() {
  std::thread t;
  {
    // lookup needs mu_ to finish, so the join comes after the lock is released. It cannot be left
    // out, because the task uses this object.
    std::lock_guard<std::mutex> lk(mu_);
    t = std::move(task_);
  }
  if (t.joinable()) t.join();
}

void StunResolver::lookup(std::string host, std::string port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  std::string address, error;
  if (rc == 0 && res) {
    char buf[INET_ADDRSTRLEN] = {};
    auto* sin = reinterpret_cast<sockaddr_in*>(res->ai_addr);
    inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    address = "stun://" + std::string(buf) + ":" + port;
  } else {
    error = gai_strerror(rc);
  }
  if (res) freeaddrinfo(res);
  std::lock_guard<std::mutex> lk(mu_);
  address_ = address;
  error_ = error;
  answeredAt_ = std::chrono::steady_clock::now();
  running_ = false;
  cv_.notify_all();
}

std::string StunResolver::Resolve(std::chrono::milliseconds deadline, std::string* why) {
  std::string host, port;
  if (url_.empty()) return "";
  if (!ParseStunUrl(url_, &host, &port)) {
    *why = "STUN URL is not stun://host:port";
    return "";
  }
  std::unique_lock<std::mutex> lk(mu_);
  const auto now = std::chrono::steady_clock::now();
  // A zero time means no answer yet. Without that test, a steady clock that started recently would
  // make it look fresh.
  const bool fresh = answeredAt_.time_since_epoch().count() != 0 && now - answeredAt_ < kFresh;
  if (!(fresh && !address_.empty()) && !running_) {
    // The previous look-up has answered, so its task is ending: collect it and ask again.
    if (task_.joinable()) {
      std::thread old = std::move(task_);
      lk.unlock();
      old.join();
      lk.lock();
    }
    running_ = true;
    task_ = logger::Spawn("stun-resolve", [this, host, port] { lookup(host, port); });
  }
  // Waiting releases mu_, which lets lookup store its answer; with nothing running it returns at
  // once.
  cv_.wait_for(lk, deadline, [&] { return !running_; });
  if (running_ && !(fresh && !address_.empty())) {
    *why = "STUN server name " + host + " not resolved in time";
    return "";
  }
  if (address_.empty()) *why = "STUN server name " + host + " not resolved: " + error_;
  return address_;
}

}  // namespace intercom
