// The HTTP side of the local control server: the listen address, the socket, the request threads.
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include "api/loggers.h"
#include "api/server.h"
#include "base/gofmt.h"
#include "logger/task.h"

namespace api {

namespace {

// Camera images ride in set_state and set_parking_rate bodies; nothing legitimate comes near this.
constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;
// One thread serves one connection for its keep-alive life, so slow handlers (a camera loop
// event runs the whole plate check) never hold up a ping. The cap bounds a flood.
constexpr size_t kMaxRequestThreads = 64;
constexpr auto kIdleThreadLife = std::chrono::seconds(30);
constexpr size_t kKeepAliveMaxCount = 100;

// httplib reads no body on GET, but the logger route takes its query from one. Such requests are
// turned into POSTs carrying this mark before routing, and the GET routes accept them as POSTs.
constexpr const char* kGetWithBody = "X-Manless-Get-With-Body";

// Request threads made on demand up to a cap, kept a while when idle.
class RequestThreads : public httplib::TaskQueue {
 public:
  explicit RequestThreads(size_t max) : s_(std::make_shared<State>()) { s_->max = max; }
  ~RequestThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->tasks.push_back(std::move(fn));
    if (s_->tasks.size() > s_->idle && s_->threads < s_->max) {
      ++s_->threads;
      logger::Go("http-request", [s = s_] { Work(s); });
    }
    s_->work.notify_one();
  }

  void shutdown() override {
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->shutdown = true;
    s_->work.notify_all();
    s_->gone.wait(lock, [&] { return s_->threads == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable work, gone;
    std::deque<std::function<void()>> tasks;
    size_t max = 0, threads = 0, idle = 0;
    bool shutdown = false;
  };

  // Each worker holds the state, so the queue may be destroyed while the last one winds down.
  static void Work(std::shared_ptr<State> s) {
    std::unique_lock<std::mutex> lock(s->mu);
    for (;;) {
      ++s->idle;
      bool got = s->work.wait_for(lock, kIdleThreadLife, [&] { return s->shutdown || !s->tasks.empty(); });
      --s->idle;
      if (!got || s->tasks.empty()) break;
      auto fn = std::move(s->tasks.front());
      s->tasks.pop_front();
      lock.unlock();
      try {
        fn();
      } catch (const std::exception& e) {
        logServer().Errorf("request thread: %s", e.what());
      } catch (...) {
        logServer().Error("request thread: unknown exception");
      }
      lock.lock();
    }
    --s->threads;
    s->gone.notify_all();
  }

  std::shared_ptr<State> s_;
};

std::string Trim(const std::string& in) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  auto b = std::find_if(in.begin(), in.end(), notSpace);
  auto e = std::find_if(in.rbegin(), in.rend(), notSpace).base();
  return b < e ? std::string(b, e) : std::string();
}

std::string RegexEscape(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (std::strchr(".^$|()[]{}*+?\\", c)) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

class HttpApp : public httplib::Server {
 public:
  int Socket() const { return svr_sock_; }
  // Closes a socket that was bound but never served.
  void CloseUnserved() {
    int fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET) ::close(fd);
  }

  std::mutex mu;  // guards the three flags below
  bool bound = false;
  bool serving = false;
  bool stopRequested = false;
};

base::Result<ListenAddress> ParseListenAddress(const std::string& text) {
  auto fail = [&](const std::string& why) {
    return base::Result<ListenAddress>{{}, base::Error(base::Sprintf("listen address %q: %s", text, why))};
  };
  std::string s = Trim(text);
  bool hadScheme = false;
  if (auto sep = s.find("://"); sep != std::string::npos) {
    std::string scheme = s.substr(0, sep);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "http") return fail(base::Sprintf("scheme %q is not served", scheme));
    s.erase(0, sep + 3);
    hadScheme = true;
  }
  if (auto slash = s.find('/'); slash != std::string::npos) s.resize(slash);

  std::string host, port;
  bool hasPort = false;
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
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return fail(base::Sprintf("invalid port %q", port));
  }
  a.port = std::atoi(port.c_str());
  if (a.port > 65535) return fail(base::Sprintf("invalid port %q", port));
  return {a, {}};
}

ApiServer::ApiServer() : app(std::make_unique<HttpApp>()) {
  HttpApp& s = *app;
  s.new_task_queue = [] { return new RequestThreads(kMaxRequestThreads); };
  s.set_payload_max_length(kMaxBodyBytes);
  s.set_keep_alive_max_count(kKeepAliveMaxCount);
  // Answers go out as header and body writes; without this each answer waits on delayed ACKs.
  s.set_tcp_nodelay(true);
  // Address reuse only: the library's default also sets SO_REUSEPORT, which lets a second
  // controller bind the same port silently instead of failing.
  s.set_socket_options([](socket_t fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s.set_pre_routing_handler([](const httplib::Request& creq, httplib::Response&) {
    // The library's own request object, not a const one; only the routing fields change.
    auto& req = const_cast<httplib::Request&>(creq);
    req.headers.erase(kGetWithBody);
    if (req.method == "GET") {
      auto length = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
      if (length > 0 || req.has_header("Transfer-Encoding")) {
        req.method = "POST";
        req.headers.emplace(kGetWithBody, "1");
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  for (const Route& r : Routes()) {
    std::string pattern = RegexEscape(RoutePath(r.path));
    RouteFn fn = r.fn;
    auto handler = [this, fn](const httplib::Request& req, httplib::Response& res) {
      try {
        ServerReply reply = (this->*fn)(req.get_header_value("Content-Type"), req.body);
        res.status = reply.status;
        res.set_content(reply.body, reply.contentType);
      } catch (const std::exception& e) {
        logServer().Errorf("%s %s: %s", req.method, req.path, e.what());
        res.status = 500;
        res.set_content(e.what(), "text/plain; charset=utf-8");
      }
    };
    if (std::string(r.method) == "GET") {
      s.Get(pattern, handler);
      s.Post(pattern, [handler](const httplib::Request& req, httplib::Response& res) {
        if (!req.has_header(kGetWithBody)) {
          res.status = 404;
          return;
        }
        handler(req, res);
      });
    } else {
      s.Post(pattern, handler);
    }
  }
}

ApiServer::~ApiServer() {
  Stop();
  app->CloseUnserved();
}

std::unique_ptr<ApiServer> NewApiServer() {
  return std::make_unique<ApiServer>();
}

base::Error ApiServer::Bind(const std::string& address) {
  auto fail = [&](const std::string& why) {
    logServer().Errorf("Web server cannot listen on %s: %s", address, why);
    return base::Error(why);
  };
  auto parsed = ParseListenAddress(address);
  if (parsed.err) return fail(parsed.err.Text());
  const ListenAddress& a = parsed.value;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(a.host.c_str(), std::to_string(a.port).c_str(), &hints, &found);
  if (rc != 0) return fail(base::Sprintf("cannot resolve %q: %s", a.host, ::gai_strerror(rc)));
  ::freeaddrinfo(found);

  std::lock_guard<std::mutex> lock(app->mu);
  if (app->bound) return fail("already bound");
  errno = 0;
  if (!app->bind_to_port(a.host, a.port)) {
    int e = errno;  // left by the failing bind or listen call inside the library
    return fail(base::Sprintf("cannot bind %s:%d: %s", a.host, a.port, e ? std::strerror(e) : "bind failed"));
  }
  // The library listens with a backlog of 5; a burst of clients should queue, not be refused.
  ::listen(app->Socket(), SOMAXCONN);
  app->bound = true;
  return {};
}

int ApiServer::Port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(app->Socket(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

base::Error ApiServer::Serve() {
  {
    std::lock_guard<std::mutex> lock(app->mu);
    if (!app->bound) return base::Error("server is not bound to an address");
    if (app->stopRequested) {
      app->CloseUnserved();
      return {};
    }
    app->serving = true;
  }
  bool ok = app->listen_after_bind();
  bool stopped;
  {
    std::lock_guard<std::mutex> lock(app->mu);
    app->serving = false;
    stopped = app->stopRequested;
  }
  if (!ok && !stopped) {
    logServer().Error("Web server stopped: the listening socket failed");
    return base::Error("listening socket failed");
  }
  return {};
}

base::Error ApiServer::Listen(const std::string& address) {
  if (auto err = Bind(address)) return err;
  return Serve();
}

void ApiServer::Stop() {
  bool serving;
  {
    std::lock_guard<std::mutex> lock(app->mu);
    app->stopRequested = true;
    serving = app->serving;
  }
  if (!serving) return;
  // Serve() may be between its flag and the library's running state; the library ignores a stop
  // that comes before it runs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (app->is_running()) break;
    {
      std::lock_guard<std::mutex> lock(app->mu);
      if (!app->serving) return;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  app->stop();
}

}  // namespace api
