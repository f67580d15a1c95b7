/*
 * Turns text into keyboard reports and writes them to the one client currently connected to a unix
 * socket. Plug opens the socket and starts a thread that accepts clients; Type builds the reports
 * and Send writes them from the caller's thread. The client descriptor is shared between the two
 * and guarded by the mutex, and a condition variable announces a new client. Unplug wakes the
 * thread through an eventfd, joins it and closes everything, after which Plug may be called again.
 */
#include "sim/scanner/scanner_twin.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "sim/common/unix_listener.h"

namespace sim::scanner {
namespace {

constexpr std::uint8_t kLeftShift = 0x02;

// Usage code and whether Shift is needed, 0 when the character has no key here.
std::pair<std::uint8_t, bool> Key(char c) {
  // Letters run on from 4, so 'C' and 'c' both give 6 and differ in Shift alone.
  if (c >= 'A' && c <= 'Z') return {static_cast<std::uint8_t>(4 + c - 'A'), true};
  if (c >= 'a' && c <= 'z') return {static_cast<std::uint8_t>(4 + c - 'a'), false};
  // '1' to '9' give 30 to 38; '0' follows at 39, so it needs its own case.
  if (c >= '1' && c <= '9') return {static_cast<std::uint8_t>(30 + c - '1'), false};
  switch (c) {
    case '0': return {39, false};
    case ' ': return {44, false};
    case '-': return {45, false};
    case '_': return {45, true};
    case '.': return {55, false};
    case '/': return {56, false};
    case ':': return {51, true};
    default: return {0, false};
  }
}

}  // namespace

std::vector<Report> Reports(const std::string& text, bool enter) {
  std::vector<Report> out;
  for (char c : text) {
    auto [code, shift] = Key(c);
    if (code == 0) continue;
    out.push_back({static_cast<std::uint8_t>(shift ? kLeftShift : 0), 0, code, 0, 0, 0, 0, 0});
    // The all-zero report releases the key; without it the two presses of "11" would be identical
    // reports in a row.
    out.push_back({});
  }
  if (enter) {
    out.push_back({0, 0, 40, 0, 0, 0, 0, 0});
    out.push_back({});
  }
  return out;
}

ScannerTwin::ScannerTwin(std::string socketPath) : path_(std::move(socketPath)) {
  Plug();
}

ScannerTwin::~ScannerTwin() {
  Unplug();
}

void ScannerTwin::Plug() {
  std::lock_guard<std::mutex> lk(mu_);
  // Already plugged: a second thread assigned over a running one would end the program.
  if (listenFd_ >= 0) return;
  listenFd_ = ListenUnix(path_, 4, "scanner twin");
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  server_ = std::thread([this] { Serve(); });
}

void ScannerTwin::Unplug() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (listenFd_ < 0) return;
    std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    t = std::move(server_);
  }
  // Joined without the mutex, because Serve may be waiting for it to store a client it just
  // accepted. The descriptors are closed after the join, when the thread no longer polls them.
  t.join();
  std::lock_guard<std::mutex> lk(mu_);
  if (clientFd_ >= 0) ::close(clientFd_);
  ::close(listenFd_);
  ::close(wakeFd_);
  clientFd_ = listenFd_ = wakeFd_ = -1;
  ::unlink(path_.c_str());
  cv_.notify_all();
}

// The newest connection is the gate's; an older one is dropped, like a device opened again.
void ScannerTwin::Serve() {
  int lfd, wfd;
  {
    std::lock_guard<std::mutex> lk(mu_);
    lfd = listenFd_;
    wfd = wakeFd_;
  }
  for (;;) {
    pollfd p[2] = {{lfd, POLLIN, 0}, {wfd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // Checked before the listener, so a stop wins over a client waiting at the same moment.
    if (p[1].revents) return;
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard<std::mutex> lk(mu_);
    if (clientFd_ >= 0) ::close(clientFd_);
    clientFd_ = c;
    cv_.notify_all();
  }
}

bool ScannerTwin::WaitConnected(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return clientFd_ >= 0; });
}

bool ScannerTwin::Send(const std::vector<Report>& reports) {
  // Held for the whole sequence, so Serve cannot swap the client halfway and two callers cannot
  // mix their keys.
  std::lock_guard<std::mutex> lk(mu_);
  if (clientFd_ < 0) return false;
  for (const Report& r : reports) {
    size_t off = 0;
    while (off < r.size()) {
      // A stream socket may take part of a report, so the rest is sent from the offset.
      // MSG_NOSIGNAL makes a vanished client an error here instead of a SIGPIPE.
      ssize_t n = ::send(clientFd_, r.data() + off, r.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(clientFd_);
        // Forgetting the client makes later sends fail at once and WaitConnected wait for a new
        // connection.
        clientFd_ = -1;
        return false;
      }
      off += static_cast<size_t>(n);
    }
  }
  return true;
}

bool ScannerTwin::Type(const std::string& text, bool enter) {
  return Send(Reports(text, enter));
}

}  // namespace sim::scanner
