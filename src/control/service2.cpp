/*
 * Talks to a local service over a Unix socket: each request opens a connection, sends one JSON
 * object, reads one answer and closes. cmd and SetGetCsvState build the request; exchange passes
 * it to exchangeOnce and reports the outcome to the metrics. CsvStateWait polls until the state
 * word is "idle", but it also returns when it gives up or is cancelled, and its void result does
 * not tell the caller which.
 */
#include "control/service2.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "metrics/gate.h"
#include "platform/seam.h"

namespace control {
namespace {

using Clock = std::chrono::steady_clock;

// Lower-cases the first letter so the text reads on after a prefix: "Connection refused" becomes
// "connection refused".
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Waits for `events` on fd until the deadline; false when it passed.
bool WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Recomputed each round, so an interrupted poll does not restart the full wait. The cast drops
    // fractions: 0.4 ms left gives 0 and ends the wait, and poll never gets a negative timeout,
    // which would mean no limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the following call reports the fault
  }
}

// Owns the descriptor, so every return in exchangeOnce closes it; a copy would close it twice. A
// failed socket call leaves a negative value, which the user must test through fd().
class Socket {
 public:
  Socket() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string Str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

UdsResponsePayload ParseAnswer(const std::string& bytes) {
  UdsResponsePayload a;
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return a;
  if (auto it = j.find("status"); it != j.end() && it->is_boolean()) a.Success = it->get<bool>();
  a.Message = Str(j, "message");
  if (auto d = j.find("data"); d != j.end() && d->is_object()) {
    a.Version = Str(*d, "version");
    a.State = Str(*d, "state");
    a.CsvState = Str(*d, "csv_state");
    a.GateType = Str(*d, "gate_type");
  }
  return a;
}

ManlessService2::ManlessService2(logger::LoggerSync& log, std::string socketPath, Service2Timing timing)
    : log_(log),
      path_(socketPath.empty() ? platform::Rooted(kService2Socket) : std::move(socketPath)),
      timing_(timing) {}

base::Result<UdsResponsePayload> ManlessService2::cmd(const std::string& command, const std::string& gateType,
                                                      std::int64_t hours, std::int64_t minutes) {
  return exchange(UdsRequestPayload{command, UdsRequestDataType{gateType, hours, minutes, ""}});
}

base::Result<UdsResponsePayload> ManlessService2::SetGetCsvState(const std::string& csvState) {
  return exchange(UdsRequestPayload{"csv", UdsRequestDataType{"", 0, 0, csvState}});
}

// One connection, one request, one read of the answer; connect, write and read share one time
// limit, so a service that accepts and never answers cannot hold the exit flow.
base::Result<UdsResponsePayload> ManlessService2::exchange(const UdsRequestPayload& req) {
  auto r = exchangeOnce(req);
  // Only an err counts as a failure here: an answer that is not JSON carries none and is reported
  // like a good one.
  metrics::DeviceState(metrics::kService2, !r.err);
  return r;
}

base::Result<UdsResponsePayload> ManlessService2::exchangeOnce(const UdsRequestPayload& req) {
  base::Result<UdsResponsePayload> r;
  // Fixed once for all phases: with the default 1000 ms, a connect that takes 300 ms leaves 700 ms
  // for write and read.
  const auto deadline = Clock::now() + timing_.exchangeLimit;
  const std::string dial = "dial unix " + path_ + ": ";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, because the terminating NUL copied below needs the last byte.
  if (path_.size() >= sizeof addr.sun_path) {
    r.err = base::Error(dial + "socket path too long");
    return r;
  }
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  Socket s;
  if (s.fd() < 0) {
    r.err = base::Error(dial + "socket: " + ErrnoText(errno));
    return r;
  }
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      r.err = base::Error(dial + "connect: " + ErrnoText(errno));
      return r;
    }
    if (!WaitFd(s.fd(), POLLOUT, deadline)) {
      r.err = base::Error(dial + "i/o timeout");
      return r;
    }
    // Writable only means the attempt is over; SO_ERROR tells whether it succeeded.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) {
      r.err = base::Error(dial + "connect: " + ErrnoText(soErr));
      return r;
    }
  }

  nlohmann::ordered_json j;
  j["command"] = req.Command;
  j["data"] = {{"gate_type", req.Data.GateType},
               {"hour", req.Data.Hour},
               {"minutes", req.Data.Minutes},
               {"csv_state", req.Data.CsvState}};
  // The gate type comes from the back office: bytes that are not UTF-8 are replaced, not thrown.
  const std::string body = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  size_t sent = 0;
  while (sent < body.size()) {
    // send may take only part of the body, so the loop goes on from sent. With MSG_NOSIGNAL a
    // closed peer shows up as EPIPE; without it, SIGPIPE would by default end the process.
    ssize_t n = ::send(s.fd(), body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      r.err = base::Error("write unix " + path_ + ": " + ErrnoText(errno));
      return r;
    }
    if (!WaitFd(s.fd(), POLLOUT, deadline)) {
      r.err = base::Error("write unix " + path_ + ": i/o timeout");
      return r;
    }
  }

  char buf[1024];
  for (;;) {
    // The first chunk, at most 1024 bytes, is taken as the whole answer; JSON cut off there parses
    // to the zero values without an err.
    ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n > 0) {
      r.value = ParseAnswer(std::string(buf, static_cast<size_t>(n)));
      return r;
    }
    if (n == 0) {
      r.err = base::Error("EOF");
      return r;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      r.err = base::Error("read unix " + path_ + ": " + ErrnoText(errno));
      return r;
    }
    if (!WaitFd(s.fd(), POLLIN, deadline)) {
      r.err = base::Error("read unix " + path_ + ": i/o timeout");
      return r;
    }
  }
}

void ManlessService2::CsvStateWait(const std::function<bool()>& cancelled) {
  // Counts over the whole wait and is not reset by a good answer, so four scattered failures end
  // it as well.
  int failures = 0;
  const auto deadline = Clock::now() + timing_.waitLimit;
  for (;;) {
    if (cancelled && cancelled()) {
      log_.Warn("CSV R/W wait cancelled");
      return;
    }
    // The caller has taken money by now: a service stuck on "busy" must not hold it for ever.
    if (Clock::now() >= deadline) {
      log_.Error("CSV R/W maximum wait reached, aborting");
      return;
    }
    auto r = SetGetCsvState("");
    // An answer without a state word (not JSON, or not ours) says nothing about the file: it
    // counts as a failed exchange, or a talking-garbage service would hold the exit for ever.
    if (!r.err && r.value.CsvState.empty()) r.err = base::Error("answer without csv state");
    if (r.err) {
      log_.Error("CSV R/W error: ", r.err);
      ++failures;
    }
    // With the default timing and a service that refuses at once, three failures sleep 250 ms each
    // and the fourth returns after about 750 ms.
    if (failures > 3) {
      log_.Error("CSV R/W maximum retry reached, aborting");
      return;
    }
    if (r.value.CsvState == "idle") {
      log_.Info("CSV R/W state is idle, continue the process");
      return;
    }
    log_.Info("Waiting CSV R/W state to be idle...");
    // Failed rounds sleep here too. Cancellation and the deadline are checked only at the top of a
    // round, so either can be noticed late by one exchange plus one sleep, about 1250 ms with the
    // defaults.
    std::this_thread::sleep_for(timing_.pollPeriod);
  }
}

}  // namespace control
