// The HTTP side of the local control server: the listen address, the route plans, the transport.
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "api/loggers.h"
#include "api/server.h"
#include "api/server_http.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "metrics/gate.h"
#include "security/access.h"
#include "security/security_log.h"

namespace api {

namespace {

// Body limits by route, each fitting what its callers send. Camera images travel as base64 in
// set_state and set_parking_rate (three of them: plate, vehicle, face); an SDP offer with its
// candidates stays far below 256 KiB; every other request is a handful of short members.
constexpr size_t kImageBodyBytes = 6 * 1024 * 1024;
constexpr size_t kSdpBodyBytes = 256 * 1024;
constexpr size_t kSmallBodyBytes = 64 * 1024;

// Paths are compared whole, so a new route that carries images or SDP must be named here;
// otherwise it falls under the 64 KiB default and a longer body is refused with 413.
size_t BodyLimit(const std::string& path) {
  if (path == "/api/v1/gate/set_state" || path == "/api/v1/gate/set_parking_rate") return kImageBodyBytes;
  if (path == "/api/v1/intercom/signaling") return kSdpBodyBytes;
  return kSmallBodyBytes;
}

}  // namespace

class HttpApp : public httpserver::Server {
 public:
  using httpserver::Server::Server;
};

base::Result<ListenAddress> ParseListenAddress(const std::string& text) {
  auto fail = [&](const std::string& why) {
    return base::Result<ListenAddress>{{}, base::Error(base::Sprintf("listen address %q: %s", text, why))};
  };
  std::string s = base::TrimSpace(text);
  bool hadScheme = false;
  if (auto sep = s.find("://"); sep != std::string::npos) {
    std::string scheme = s.substr(0, sep);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char can hold.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "http") return fail(base::Sprintf("scheme %q is not served", scheme));
    s.erase(0, sep + 3);
    hadScheme = true;
  }
  // The cut must come after the scheme is erased, or the slashes of "://" would end the text too
  // early. A path after the address is ignored, not refused.
  if (auto slash = s.find('/'); slash != std::string::npos) s.resize(slash);

  std::string host, port;
  bool hasPort = false;
  // Brackets set an IPv6 host apart from its port, since both use colons. The host is stored
  // without them.
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    host = s.substr(1, close - 1);
    std::string rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return fail("unexpected text after address");
      port = rest.substr(1);
      hasPort = true;
    }
  } else if (auto colon = s.rfind(':'); colon != std::string::npos) {
    // The first and last colon differ when there are several. "::1" has them at 0 and 1 and is
    // refused, because without brackets the port cannot be told from the address.
    if (s.find(':') != colon) return fail("too many colons in address");
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    hasPort = true;
  } else {
    host = s;
  }
  ListenAddress a;
  a.host = host.empty() ? "0.0.0.0" : host;
  if (!hasPort) {
    if (!hadScheme) return fail("missing port in address");
    a.port = 80;
    return {a, {}};
  }
  // Five digits at most keep atoi within an int: 99999 still converts and then fails the 65535
  // check. Signs and spaces are refused, while "0" and "00080" pass, the latter as port 80.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return fail(base::Sprintf("invalid port %q", port));
  }
  a.port = std::atoi(port.c_str());
  if (a.port > 65535) return fail(base::Sprintf("invalid port %q", port));
  return {a, {}};
}

// Needs no object state, so the planner calls it without an instance. A known path with the wrong
// method gets the same plan as an unknown path.
httpserver::Plan ApiServer::PlanFor(const std::string& method, const std::string& path) {
  httpserver::Plan plan;
  plan.maxBody = BodyLimit(path);
  const Route* route = nullptr;
  for (const Route& r : Routes()) {
    if (IsRoutePath(r.path, path)) route = &r;
  }
  if (!route || method != route->method) {
    // Answered 404 at once; a body is read off the wire and dropped.
    plan.readBody = false;
    plan.onLoop = true;
    return plan;
  }
  // Only the logger route takes a GET body (its query); every other GET route drops it.
  if (method == "GET") plan.readBody = path == "/api/v1/gate/logger";
  // Answers built from constants never wait, so they skip the workers.
  plan.onLoop = path == "/api/v1/gate/ping" || path == "/api/v1/gate/version" || path == "/metrics";
  return plan;
}

ApiServer::ApiServer()
    : app(std::make_unique<HttpApp>(
          [](const std::string& method, const std::string& path) { return PlanFor(method, path); },
          [this](const httpserver::Request& req) {
            ServerReply r = Handle(req.method, req.path, req.contentType, req.body);
            return httpserver::Response{r.status, std::move(r.contentType), std::move(r.body)};
          })) {
  app->SetGuard([this](const httpserver::Request& head) { return guard(head); });
  // The slots kept for operators: their roles' addresses, or without an access file the board itself.
  app->SetReserved([this](const std::string& peer) {
    std::shared_ptr<const security::AccessPolicy> policy;
    {
      std::lock_guard<std::mutex> lock(mu_);
      policy = access_;
    }
    if (policy) return policy->OperatorAddress(peer);
    static const auto v4 = security::ParseCidr("127.0.0.0/8").value, v6 = security::ParseCidr("::1").value;
    return v4.Contains(peer) || v6.Contains(peer);
  });
  metrics::Gate().buildInfo.With({kProgramVersion}).Set(1);
}

void ApiServer::SetAccess(std::shared_ptr<const security::AccessPolicy> policy) {
  std::lock_guard<std::mutex> lock(mu_);
  access_ = std::move(policy);
}

// Returns nothing to let a request through, or the finished refusal. Without a policy every
// request passes.
std::optional<httpserver::Response> ApiServer::guard(const httpserver::Request& head) const {
  std::shared_ptr<const security::AccessPolicy> policy;
  {
    // The lock covers only the copy of the pointer. SetAccess may then swap the policy while Check
    // runs, and this copy keeps the old one alive until the check is done.
    std::lock_guard<std::mutex> lock(mu_);
    policy = access_;
  }
  if (!policy) return std::nullopt;
  const Route* route = nullptr;
  for (const Route& r : Routes()) {
    if (head.method == r.method && IsRoutePath(r.path, head.path)) route = &r;
  }
  if (!route) return std::nullopt;  // 404 for everyone
  // The policy is asked by the last path segment: "/api/v1/gate/set_state" is checked as
  // "set_state".
  std::string name = RoutePath(route->path);
  name = name.substr(name.rfind('/') + 1);
  // The service manager's watchdog and the neighbours' liveness checks: a constant answer.
  if (name == "ping") return std::nullopt;
  auto d = policy->Check(name, head.peer, head.authorization);
  if (d.allowed) return std::nullopt;
  logRefusal(base::Sprintf("refused %s %s from %s: %s", head.method, head.path, security::PeerText(head.peer), d.why));
  ServerReply r = Refused(head.path);
  // No handler runs for a refused request, so it is counted here, under its route's path.
  CountRequest(RoutePath(route->path), r.status);
  return httpserver::Response{r.status, std::move(r.contentType), std::move(r.body)};
}

// Each line costs one token. With 0.4 tokens left, a refusal 50 ms later finds 0.4 + 20 * 0.05 =
// 1.4, is logged and leaves 0.4; one that comes right after it is only counted.
void ApiServer::logRefusal(const std::string& line) const {
  // A bucket of lines: a burst of refusals is logged whole, a flood at 20 lines a second.
  constexpr double kPerSecond = 20, kBurst = 100;
  long unlogged = 0;
  {
    std::lock_guard<std::mutex> lock(refusalMu_);
    auto now = std::chrono::steady_clock::now();
    // A default time point marks the first call. The bucket starts full, whatever the clock's
    // epoch is.
    if (refusalWindow_ == std::chrono::steady_clock::time_point{}) refusalLines_ = kBurst;
    refusalLines_ =
        std::min(kBurst, refusalLines_ + kPerSecond * std::chrono::duration<double>(now - refusalWindow_).count());
    refusalWindow_ = now;
    if (refusalLines_ < 1) {
      ++refusalsUnlogged_;
      return;
    }
    refusalLines_ -= 1;
    // The count is taken and cleared under the lock, so each skipped line is reported once, by the
    // next refusal that gets a token. Writing happens after the lock is released, so a slow log
    // does not hold up other refusals here.
    unlogged = refusalsUnlogged_;
    refusalsUnlogged_ = 0;
  }
  if (unlogged > 0) security::Log().Warnf("%d more refused requests were not logged", unlogged);
  security::Log().Warn(line);
}

ApiServer::~ApiServer() {
  Stop();
}

std::unique_ptr<ApiServer> NewApiServer() {
  return std::make_unique<ApiServer>();
}

// Parse and bind failures are logged with the address as given, while the caller gets the bare
// reason.
base::Error ApiServer::Bind(const std::string& address) {
  auto fail = [&](const std::string& why) {
    logServer().Errorf("Web server cannot listen on %s: %s", address, why);
    return base::Error(why);
  };
  auto parsed = ParseListenAddress(address);
  if (parsed.err) return fail(parsed.err.Text());
  if (auto err = app->Bind(parsed.value.host, parsed.value.port)) return fail(err.Text());
  return {};
}

base::Error ApiServer::UseTls(const std::string& certFile, const std::string& keyFile) {
  return app->UseTls(certFile, keyFile);
}

bool ApiServer::Tls() const {
  return app->Tls();
}

int ApiServer::Port() const {
  return app->Port();
}

// Blocks the calling thread until Stop(). Bind() must have succeeded first.
base::Error ApiServer::Serve() {
  if (!app->Bound()) return base::Error("server is not bound to an address");
  if (auto err = app->Serve()) {
    logServer().Errorf("Web server stopped: %s", err.Text());
    return err;
  }
  return {};
}

// A failed Bind() has already logged its reason, so it is only passed on.
base::Error ApiServer::Listen(const std::string& address) {
  if (auto err = Bind(address)) return err;
  return Serve();
}

void ApiServer::Stop() {
  app->Stop();
}

}  // namespace api
