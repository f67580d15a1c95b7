/*
 * Answers one JSON request per connection on a unix socket, one connection at a time, from a
 * single server thread. Serve accepts, Handle reads and replies, and Answer records the request
 * and picks the reply from the current mode and CSV word. Tests change that state from other
 * threads, so mode, word, busy time and recorded requests are guarded by one mutex. An eventfd
 * ends the thread's waits, so that StopListening can join it even while a connection is held open.
 */
#include "sim/service2/service2_twin.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "logger/task.h"
#include "sim/common/unix_listener.h"

namespace sim::service2 {
namespace {

using Clock = std::chrono::steady_clock;

// The longest a connection may sit unanswered or unread before the twin drops it.
constexpr int kConnectionLimitMs = 10000;

}  // namespace

Service2Twin::Service2Twin(std::string socketPath, std::string gateType, std::string version)
    : path_(std::move(socketPath)), gateType_(std::move(gateType)), version_(std::move(version)) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
  Listen();
}

Service2Twin::~Service2Twin() {
  StopListening();
}

void Service2Twin::Listen() {
  std::lock_guard<std::mutex> lk(mu_);
  // Makes the call harmless while listening, which SetMode relies on when it moves between two
  // listening modes.
  if (listenFd_ >= 0) return;
  listenFd_ = ListenUnix(path_, 8, "service-2 twin");
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  // The thread gets its own copies, as StopListening resets the members while it may still be
  // polling.
  int lfd = listenFd_, wfd = wakeFd_;
  server_ = logger::Spawn("service2-twin", [this, lfd, wfd] { Serve(lfd, wfd); });
}

void Service2Twin::StopListening() {
  std::thread t;
  int lfd, wfd;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (listenFd_ < 0) return;
    std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    t = std::move(server_);
    lfd = listenFd_;
    wfd = wakeFd_;
    // Cleared under the mutex, so a second StopListening returns early and does not join or close
    // again.
    listenFd_ = wakeFd_ = -1;
  }
  // The mutex is free by now, since the thread may need it in Answer before it can see the
  // wake-up. Closing waits until nothing polls the descriptors.
  t.join();
  ::close(lfd);
  ::close(wfd);
  ::unlink(path_.c_str());
}

void Service2Twin::SetMode(Mode m) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Stored before the socket changes, so the first request after a new Listen is answered in the
    // new mode.
    mode_ = m;
  }
  if (m == Mode::Absent) {
    StopListening();
  } else {
    Listen();
  }
}

Mode Service2Twin::GetMode() const {
  std::lock_guard<std::mutex> lk(mu_);
  return mode_;
}

// The mutex stays held through the append and fsync, so a CSV request arriving meanwhile is
// answered after the row was written. A file that cannot be opened still leaves the busy time set.
void Service2Twin::BusyFor(std::chrono::milliseconds d, const std::string& csvFile, const std::string& row) {
  std::lock_guard<std::mutex> lk(mu_);
  busyUntil_ = Clock::now() + d;
  if (csvFile.empty()) return;
  int fd = ::open(csvFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)!::write(fd, row.data(), row.size());
  ::fsync(fd);
  ::close(fd);
}

std::string Service2Twin::CsvStateLocked() const {
  // Busy hides the stored word without replacing it: with "idle" stored, the answer is "busy"
  // until the time passes, then "idle" again.
  return Clock::now() < busyUntil_ ? "busy" : csvWord_;
}

std::string Service2Twin::CsvState() const {
  std::lock_guard<std::mutex> lk(mu_);
  return CsvStateLocked();
}

void Service2Twin::SetCsvState(const std::string& s) {
  std::lock_guard<std::mutex> lk(mu_);
  csvWord_ = s;
}

std::vector<Request> Service2Twin::Requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

bool Service2Twin::WaitRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return requests_.size() >= n; });
}

void Service2Twin::Serve(int lfd, int wfd) {
  for (;;) {
    pollfd p[2] = {{lfd, POLLIN, 0}, {wfd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    Handle(c, wfd);
    ::close(c);
  }
}

// One request per connection: a single read, like the controller's single write, then the answer.
void Service2Twin::Handle(int c, int wfd) {
  pollfd q[2] = {{c, POLLIN, 0}, {wfd, POLLIN, 0}};
  // Nothing sent within the limit, or a stop, ends the connection without a recorded request.
  if (::poll(q, 2, kConnectionLimitMs) <= 0 || q[1].revents) return;
  char buf[4096];
  ssize_t n = ::recv(c, buf, sizeof buf, 0);
  if (n <= 0) return;
  std::string raw(buf, static_cast<size_t>(n));
  std::string answer = Answer(raw);
  // The empty string marks a hung answer; real answers are never empty. The poll ends when the
  // caller closes or sends more, on a stop, or after the limit.
  if (answer.empty()) {  // hung: hold the connection until the caller gives up
    pollfd h[2] = {{c, POLLIN, 0}, {wfd, POLLIN, 0}};
    (void)::poll(h, 2, kConnectionLimitMs);
    return;
  }
  (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
}

std::string Service2Twin::Answer(const std::string& raw) {
  Request req{raw, "", ""};
  // With exceptions off, bad JSON gives a discarded value, which is no object; the request is then
  // kept with its raw text and empty fields.
  nlohmann::json j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_object()) {
    if (auto it = j.find("command"); it != j.end() && it->is_string()) req.command = it->get<std::string>();
    if (auto d = j.find("data"); d != j.end() && d->is_object()) {
      if (auto s = d->find("csv_state"); s != d->end() && s->is_string()) req.csvState = s->get<std::string>();
    }
  }
  std::lock_guard<std::mutex> lk(mu_);
  // Recorded before the mode is looked at, so WaitRequests also counts requests that get no answer
  // or garbage.
  requests_.push_back(req);
  cv_.notify_all();
  if (mode_ == Mode::Hung) return "";
  if (mode_ == Mode::Garbage) return "<html>not json</html>";
  nlohmann::json a;
  if (req.command == "ping") {
    a = {{"status", true},
         {"message", "pong"},
         {"data",
          {{"version", version_}, {"state", "idle"}, {"csv_state", CsvStateLocked()}, {"gate_type", gateType_}}}};
  } else if (req.command == "csv") {
    bool held = Clock::now() < busyUntil_;
    bool ok = true;
    std::string message = "csv state";
    // No word, or an empty one, makes this a query. A set during the busy time is refused and
    // leaves the stored word as it was.
    if (!req.csvState.empty()) {
      if (held) {
        ok = false;
        message = "csv file in use";
      } else {
        csvWord_ = req.csvState;
        message = "csv state set";
      }
    }
    // Reports the word after the request: a set to "done" returns "done", while a refused one
    // normally returns "busy".
    a = {{"status", ok}, {"message", message}, {"data", {{"csv_state", CsvStateLocked()}}}};
  } else {
    a = {{"status", false}, {"message", "unknown command"}, {"data", nlohmann::json::object()}};
  }
  return a.dump();
}

}  // namespace sim::service2
