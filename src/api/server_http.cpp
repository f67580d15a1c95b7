#include "api/server_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <http_parser.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "api/http.h"
#include "api/loggers.h"
#include "base/gofmt.h"
#include "logger/task.h"
#include "metrics/gate.h"
#include "metrics/metrics.h"
#include "security/security_log.h"

namespace api::httpserver {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kIdleWorkerLife = std::chrono::seconds(30);
constexpr auto kTick = std::chrono::milliseconds(100);  // how often deadlines are looked at
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxUnsent = 1024 * 1024;  // a client that does not read its answers is not read either
constexpr auto kLinger = std::chrono::seconds(2);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);  // out of descriptors: the next try
constexpr size_t kMinReserve = 128;
// Connections taken per pass of the loop, at most a sixteenth of the cap (64 of 1024): a flood
// that reconnects as fast as it is displaced would otherwise keep one pass going, the other
// connections unread, and every slot "just taken" (so none could make room for the operator).
constexpr size_t kAcceptBatchShare = 16;
constexpr auto kLimitCheck = std::chrono::seconds(1);  // how often the descriptor limit is read again
constexpr auto kFloodLine = std::chrono::seconds(10);  // at most one flood line this often
// Why a new connection was closed unread: the label of manless_http_connections_refused_total.
constexpr const char* kRefusedFull = "full";
constexpr const char* kRefusedShare = "address_share";
constexpr const char* kRefusedDescriptors = "descriptors";
constexpr uint64_t kWakeKey = 0;
constexpr uint64_t kListenKey = 1;

// The peer's address, without its port: what one host holds is counted by this.
std::string PeerKey(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss).sin_addr;
    return std::string(reinterpret_cast<const char*>(&a), sizeof a);
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
    return std::string(reinterpret_cast<const char*>(&a), sizeof a);
  }
  return {};
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

void AppendResponse(std::string& out, const Response& r, bool keepAlive) {
  out += "HTTP/1.1 ";
  out += std::to_string(r.status);
  out += ' ';
  out += StatusText(r.status);
  out += "\r\n";
  if (!r.contentType.empty()) out += "Content-Type: " + r.contentType + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  out += r.body;
}

// Answers the transport gives itself (a malformed or oversized request, a deadline missed): no
// route ran, so they count under "transport".
void CountRefusal(int status) {
  metrics::Gate().httpRequests.With({"transport", std::to_string(status)}).Inc();
}

metrics::Family<metrics::Counter>& ConnectionsRefused() {
  static metrics::Family<metrics::Counter> f(
      "manless_http_connections_refused_total",
      "Connections to the local control server closed unread, by reason (\"full\": every slot it could take "
      "holds a request under way; \"address_share\": its address holds its share; \"descriptors\": none left).",
      {"reason"});
  return f;
}

metrics::Counter& ConnectionsDisplaced() {
  static metrics::Family<metrics::Counter> f(
      "manless_http_connections_displaced_total",
      "Connections of the local control server closed to make room for a new one at the cap.", {});
  return f.Get();
}

std::string PeerText(const std::string& raw) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (raw.size() == 4) ::inet_ntop(AF_INET, raw.data(), text, sizeof text);
  if (raw.size() == 16) ::inet_ntop(AF_INET6, raw.data(), text, sizeof text);
  return text;
}

// The sessions' socket: OpenSSL's own writes with write(), and a client gone before its answer
// would end the process with SIGPIPE. This one sends with MSG_NOSIGNAL, as the plain path does.
BIO_METHOD* NoSignalSocket() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "manless socket");
    BIO_meth_set_write(m, [](BIO* b, const char* data, int size) -> int {
      BIO_clear_retry_flags(b);
      ssize_t n = ::send(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))), data, static_cast<size_t>(size),
                         MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
      return static_cast<int>(n);
    });
    BIO_meth_set_read(m, [](BIO* b, char* data, int size) -> int {
      BIO_clear_retry_flags(b);
      ssize_t n =
          ::recv(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))), data, static_cast<size_t>(size), 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
      return static_cast<int>(n);
    });
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(m, [](BIO* b) -> int {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

Response PlainReply(int status) {
  return Response{status, "text/plain; charset=utf-8", StatusText(status)};
}

// Workers and the loop share this; a worker holds it, so it outlives the server if need be.
struct Shared {
  struct Task {
    uint64_t conn = 0;
    Request req;
    bool large = false;
    size_t reserved = 0;
  };
  struct Done {
    uint64_t conn = 0;
    Response res;
    size_t reserved = 0;
  };

  Server::Handler handler;
  Limits limits;
  int wakeFd = -1;

  std::mutex mu;  // guards everything below
  std::condition_variable work, gone;
  std::deque<Task> small, large;
  std::vector<Done> done;
  size_t threads = 0, idle = 0, starting = 0, largeRunning = 0;
  bool shutdown = false;

  ~Shared() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void Wake() {
    uint64_t one = 1;
    ssize_t n = ::write(wakeFd, &one, sizeof one);
    (void)n;  // a full counter already wakes the loop
  }

  // Under mu: the next task a worker may take; large ones only while a slot is free.
  bool Next(Task& t) {
    if (!small.empty()) {
      t = std::move(small.front());
      small.pop_front();
      return true;
    }
    if (!large.empty() && largeRunning < limits.largeAtOnce) {
      t = std::move(large.front());
      large.pop_front();
      ++largeRunning;
      return true;
    }
    return false;
  }

  // Under mu: queued tasks a worker could take now.
  size_t Runnable() const {
    size_t slots = limits.largeAtOnce > largeRunning ? limits.largeAtOnce - largeRunning : 0;
    return small.size() + std::min(large.size(), slots);
  }

  void Enqueue(Task t, const std::shared_ptr<Shared>& self) {
    std::lock_guard<std::mutex> lock(mu);
    (t.large ? large : small).push_back(std::move(t));
    // A worker that was woken but has not yet taken its task still counts as idle, and so does
    // its task as queued: each queued task needs an idle or starting worker of its own, or it
    // waits behind another route's callback.
    if (Runnable() > idle + starting && threads < limits.maxWorkers) {
      ++threads;
      ++starting;
      logger::Go("http-request", [self] { Work(self); });
    }
    work.notify_one();
  }

  static void Work(std::shared_ptr<Shared> s) {
    std::unique_lock<std::mutex> lock(s->mu);
    --s->starting;
    for (;;) {
      Task t;
      ++s->idle;
      bool got = s->work.wait_for(lock, kIdleWorkerLife, [&] { return s->shutdown || s->Next(t); });
      --s->idle;
      if (!got || s->shutdown) break;
      lock.unlock();
      Done d{t.conn, {}, t.reserved};
      bool large = t.large;
      try {
        d.res = s->handler(t.req);
      } catch (const std::exception& e) {
        logServer().Errorf("%s %s: %s", t.req.method, t.req.path, e.what());
        d.res = Response{500, "text/plain; charset=utf-8", e.what()};
      } catch (...) {
        logServer().Errorf("%s %s: unknown exception", t.req.method, t.req.path);
        d.res = PlainReply(500);
      }
      t = Task{};  // the body goes before the answer is posted
      lock.lock();
      if (large) --s->largeRunning;
      s->done.push_back(std::move(d));
      s->Wake();
      if (s->largeRunning < s->limits.largeAtOnce && !s->large.empty()) s->work.notify_one();
    }
    --s->threads;
    s->gone.notify_all();
  }
};

}  // namespace

size_t ConnectionCap(size_t wanted, size_t softLimit) {
  size_t reserve = std::max(kMinReserve, softLimit / 4);
  size_t room = softLimit > reserve + 16 ? softLimit - reserve : 16;
  return std::min(wanted, room);
}

const char* StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

struct Server::Loop {
  struct Conn {
    uint64_t id = 0;
    int fd = -1;
    std::string peer;
    uint64_t acceptPass = 0;    // the Accept call that took it
    bool operatorSlot = false;  // from a reserved address: may hold a reserved slot
    SSL* ssl = nullptr;         // with TLS: the session, until the handshake is done and after
    bool handshaken = false, tlsWantsWrite = false;
    http_parser parser{};
    uint32_t events = 0;  // the interest registered with epoll

    // The request being read.
    Request req;
    std::string field, value;
    bool inValue = false, started = false, headDone = false, complete = false, expectContinue = false;
    bool keepAlive = true;
    Plan plan;
    size_t bodyBytes = 0;
    size_t reserved = 0;  // budget bytes this request holds
    int refuse = 0;       // a status to answer instead of reading on

    std::string pending;  // bytes read but not parsed while the parser waits
    bool waitingBudget = false, busy = false, eof = false, closeAfterWrite = false;
    // After a refusal the rest of the request is read and dropped for a while, so the client
    // reads the answer instead of a reset.
    bool linger = false, draining = false;
    Clock::time_point since;  // start of the current request's deadlines
    std::string out;
    size_t outOff = 0;
    Clock::time_point writeSince;
  };

  Planner planner;
  Guard guard;                     // set before Serve, read by the loop only
  Reserved reserved;               // likewise
  SSL_CTX* tls = nullptr;          // set before Serve: every connection speaks TLS
  std::vector<uint64_t> tlsReady;  // connections with decrypted bytes waiting inside their session
  Clock::time_point lastTlsLine;
  uint64_t tlsUnlogged = 0;
  Limits limits;
  std::shared_ptr<Shared> shared;
  std::atomic<int> listenFd{-1};
  int epollFd = -1;
  std::atomic<bool> stop{false};
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  std::unordered_map<std::string, size_t> peers;     // connections held, by peer address
  size_t connCap = 0, peerCap = 0, reservedCap = 0;  // from the descriptor limit, see Derive
  size_t softLimit = 0;                              // the descriptor limit they were derived from
  Clock::time_point nextLimitCheck;
  // Connections refused and closed to make room since the last flood line.
  struct {
    uint64_t refused = 0, madeRoom = 0;
    const char* lastWhy = nullptr;
    std::string lastPeer;
    Clock::time_point lastLine;
    bool logged = false;
  } flood;
  bool acceptPaused = false;
  uint64_t acceptPass = 0;
  Clock::time_point acceptResume, lastAcceptWarning;
  std::deque<uint64_t> budgetWaiters;
  size_t budgetUsed = 0;
  uint64_t nextId = 2;
  // Freed heap goes back to the system once the server has been quiet for a second.
  bool trimDue = false;
  Clock::time_point lastAnswer;
  http_parser_settings settings{};

  Loop(Planner p, Handler h, Limits l) : planner(std::move(p)), limits(l), shared(std::make_shared<Shared>()) {
    shared->handler = std::move(h);
    shared->limits = limits;
    shared->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    http_parser_settings_init(&settings);
    settings.on_message_begin = [](http_parser* p) {
      Of(p).started = true;
      return 0;
    };
    settings.on_url = [](http_parser* p, const char* at, size_t n) {
      Of(p).req.path.append(at, n);
      return 0;
    };
    settings.on_header_field = [](http_parser* p, const char* at, size_t n) {
      Conn& c = Of(p);
      if (c.inValue) EndHeader(c);
      c.field.append(at, n);
      return 0;
    };
    settings.on_header_value = [](http_parser* p, const char* at, size_t n) {
      Conn& c = Of(p);
      c.value.append(at, n);
      c.inValue = true;
      return 0;
    };
    settings.on_headers_complete = [](http_parser* p) { return Self(p).OnHeadersComplete(Of(p)); };
    settings.on_body = [](http_parser* p, const char* at, size_t n) { return Self(p).OnBody(Of(p), at, n); };
    settings.on_message_complete = [](http_parser* p) {
      Conn& c = Of(p);
      c.complete = true;
      c.keepAlive = c.keepAlive && http_should_keep_alive(p);
      http_parser_pause(p, 1);  // one request at a time; the rest stays for after its answer
      return 0;
    };
  }

  ~Loop() {
    for (auto& [id, c] : conns) {
      if (c->ssl) SSL_free(c->ssl);
      ::close(c->fd);
    }
    if (tls) SSL_CTX_free(tls);
    if (listenFd >= 0) ::close(listenFd);
    if (epollFd >= 0) ::close(epollFd);
  }

  // The parser's data points at a pair of the loop and the connection.
  struct Link {
    Loop* loop;
    Conn* conn;
  };
  static Conn& Of(http_parser* p) { return *static_cast<Link*>(p->data)->conn; }
  static Loop& Self(http_parser* p) { return *static_cast<Link*>(p->data)->loop; }

  // Header handling, per connection.
  static void EndHeader(Conn& c) {
    if (c.field.empty()) return;
    std::string name = Lower(c.field);
    if (name == "content-type") {
      c.req.contentType = c.value;
    } else if (name == "authorization") {
      c.req.authorization = c.value;
    } else if (name == "expect" && Lower(c.value) == "100-continue") {
      c.expectContinue = true;
    }
    c.field.clear();
    c.value.clear();
    c.inValue = false;
  }

  int OnHeadersComplete(Conn& c) {
    EndHeader(c);
    c.headDone = true;
    c.req.method = http_method_str(static_cast<http_method>(c.parser.method));
    if (auto q = c.req.path.find_first_of("?#"); q != std::string::npos) c.req.path.resize(q);
    c.req.peer = c.peer;
    c.plan = planner(c.req.method, c.req.path);
    if (guard) c.plan.answer = guard(c.req);
    if (c.plan.answer) {
      c.plan.readBody = false;
      c.plan.onLoop = true;
    }
    bool chunked = c.parser.flags & F_CHUNKED;
    bool hasLength = c.parser.flags & F_CONTENTLENGTH;
    uint64_t length = hasLength ? c.parser.content_length : 0;
    if (hasLength && length > c.plan.maxBody) {
      c.refuse = 413;
      http_parser_pause(&c.parser, 1);
      return 0;
    }
    if (!chunked && length == 0) return 0;
    if (!c.plan.readBody) {
      if (c.expectContinue) Continue(c);  // read to be dropped
      return 0;
    }
    size_t want = chunked ? c.plan.maxBody : static_cast<size_t>(length);
    if (budgetUsed > 0 && budgetUsed + want > limits.bodyBudget) {
      c.waitingBudget = true;
      c.reserved = want;
      budgetWaiters.push_back(c.id);
      http_parser_pause(&c.parser, 1);
      return 0;
    }
    Admit(c, want);
    return 0;
  }

  void Admit(Conn& c, size_t want) {
    budgetUsed += want;
    c.reserved = want;
    c.waitingBudget = false;
    if (!c.plan.readBody) return;
    if (!(c.parser.flags & F_CHUNKED)) c.req.body.reserve(want);
    if (c.expectContinue) Continue(c);
  }

  static void Continue(Conn& c) {
    if (c.outOff == c.out.size()) c.writeSince = Clock::now();
    c.out += "HTTP/1.1 100 Continue\r\n\r\n";
  }

  int OnBody(Conn& c, const char* at, size_t n) {
    c.bodyBytes += n;
    if (c.bodyBytes > c.plan.maxBody) {
      c.refuse = 413;
      http_parser_pause(&c.parser, 1);
      return 0;
    }
    if (c.plan.readBody) c.req.body.append(at, n);
    return 0;
  }

  void Release(Conn& c) {
    if (c.waitingBudget) {
      c.waitingBudget = false;  // its place in the queue is skipped when reached
    } else {
      budgetUsed -= c.reserved;
    }
    c.reserved = 0;
  }

  // --- socket side ---

  base::Error Bind(const std::string& host, int port) {
    auto fail = [&](int e, const char* what) {
      return base::Error(base::Sprintf("cannot bind %s:%d: %s%s", host, port, what, e ? std::strerror(e) : ""));
    };
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) return base::Error(base::Sprintf("cannot resolve %q: %s", host, ::gai_strerror(rc)));
    int err = 0;
    for (addrinfo* a = found; a; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        err = errno;
        continue;
      }
      // Address reuse only: SO_REUSEPORT would let a second controller share the port silently.
      int yes = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
        listenFd = fd;
        break;
      }
      err = errno;
      ::close(fd);
    }
    ::freeaddrinfo(found);
    if (listenFd < 0) return fail(err, "");
    return {};
  }

  void SetInterest(Conn& c) {
    uint32_t want = 0;
    bool canRead = !c.eof && !c.busy && !c.complete && !c.waitingBudget && c.refuse == 0 && !c.closeAfterWrite &&
                   c.pending.empty() && c.out.size() - c.outOff < kMaxUnsent;
    if (canRead || c.draining) want |= EPOLLIN;
    if (c.outOff < c.out.size() || c.tlsWantsWrite) want |= EPOLLOUT;
    // Bytes the session decrypted already never wake epoll again: they are read on this pass.
    if (c.ssl && c.handshaken && canRead && SSL_has_pending(c.ssl)) tlsReady.push_back(c.id);
    if (c.ssl && !c.handshaken) want |= EPOLLIN;
    if (want == c.events) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = c.id;
    ::epoll_ctl(epollFd, EPOLL_CTL_MOD, c.fd, &ev);
    c.events = want;
  }

  // Waiting for a next request, nothing in flight: a keep-alive connection that can be closed
  // without losing anything the client sent.
  static bool Idle(const Conn& c) {
    return !c.started && !c.busy && !c.complete && !c.waitingBudget && !c.closeAfterWrite && !c.draining &&
           c.refuse == 0 && c.pending.empty() && c.outOff == c.out.size();
  }

  // How readily a connection gives its slot to a new one, lowest first: one being closed anyway,
  // a head sent in part, an idle keep-alive, a body sent in part. Negative: never (a request in a
  // handler or an answer being written loses what the client sent).
  static int Giving(const Conn& c) {
    if (c.draining) return 0;
    if (c.busy || c.complete || c.closeAfterWrite || c.refuse != 0 || c.outOff != c.out.size()) return -1;
    if ((c.started && !c.headDone) || (c.ssl && !c.handshaken)) return 1;
    if (!c.started && c.pending.empty()) return 2;
    if (c.headDone) return 3;
    return -1;
  }

  size_t Held(const std::string& peer) const {
    auto p = peers.find(peer);
    return p == peers.end() ? 0 : p->second;
  }

  // Makes room for a new connection from `peer`, which holds `held` already: closes the
  // connection that gives its slot most readily among those of the addresses holding the most
  // (never fewer than `held`: a flood's reconnection can displace the flood, not a console
  // holding less), the oldest first. `ownOnly`: only the peer's own, at its share. A new
  // connection that is not reserved displaces no reserved one. Another address's connection taken
  // by this Accept call has not had its chance to send and is never chosen. False when there is
  // nothing to close.
  bool MakeRoom(const std::string& peer, size_t held, bool isReserved, bool ownOnly) {
    Conn* victim = nullptr;
    size_t victimHeld = 0;
    int victimRank = 0;
    for (auto& [id, c] : conns) {
      if (ownOnly && c->peer != peer) continue;
      if (!ownOnly && c->acceptPass == acceptPass) continue;
      if (!isReserved && c->operatorSlot) continue;
      int rank = Giving(*c);
      if (rank < 0) continue;
      size_t h = c->peer == peer ? held : Held(c->peer);
      if (h < held || (h == held && c->peer != peer)) continue;
      bool better = !victim || h > victimHeld || (h == victimHeld && rank < victimRank) ||
                    (h == victimHeld && rank == victimRank && c->since < victim->since);
      if (!better) continue;
      victim = c.get();
      victimHeld = h;
      victimRank = rank;
    }
    if (!victim) return false;
    ++flood.madeRoom;
    ConnectionsDisplaced().Inc();
    Close(*victim);
    return true;
  }

  // A new connection closed unread: counted, and logged at once the first time, then at most
  // every 10 s with what came since.
  void Refused(const char* why, const std::string& peer) {
    ConnectionsRefused().With({why}).Inc();
    ++flood.refused;
    flood.lastWhy = why;
    flood.lastPeer = peer;
    if (!flood.logged) FloodLine(Clock::now());
  }

  void FloodLine(Clock::time_point now) {
    if (flood.logged && now - flood.lastLine < kFloodLine) return;
    if (flood.refused == 0 && flood.madeRoom == 0) {
      flood.logged = false;  // quiet for a while: the next refusal is logged at once
      return;
    }
    if (flood.refused == 0) {
      security::Log().Warnf("connection flood: %d connections closed to make room; %d of %d slots held", flood.madeRoom,
                            conns.size(), connCap);
    } else {
      security::Log().Warnf(
          "connection flood: %d connections refused (last from %s: %s), %d closed to make room; %d of %d slots held",
          flood.refused, flood.lastPeer.empty() ? std::string("?") : PeerText(flood.lastPeer),
          flood.lastWhy ? flood.lastWhy : "none", flood.madeRoom, conns.size(), connCap);
    }
    flood.refused = flood.madeRoom = 0;
    flood.lastWhy = nullptr;
    flood.lastLine = now;
    flood.logged = true;
  }

  // The caps from the descriptor limit: connections never take the reserve the rest of the
  // process needs. Read again every second, so a limit changed while the gate runs (prlimit)
  // moves the caps with it; connections above a lowered cap give their slots back.
  void Derive(bool first) {
    rlimit nofile{};
    size_t soft = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
      soft = nofile.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(nofile.rlim_cur);
    }
    if (!first && soft == softLimit) return;
    softLimit = soft;
    connCap = ConnectionCap(limits.maxConnections, soft);
    peerCap = std::min(limits.maxPerPeer, std::max<size_t>(1, connCap / 4));
    reservedCap = reserved ? std::min(limits.reservedSlots, connCap / 8) : 0;
    logServer().Infof(
        "%sserving at most %d connections, %d from one address, %d kept for operators (descriptor limit %d)",
        first ? "" : "descriptor limit changed: ", connCap, peerCap, reservedCap, soft);
    while (conns.size() > connCap && MakeRoom({}, 0, true, false)) {
    }
  }

  void SetListening(bool on) {
    epoll_event ev{};
    ev.events = on ? uint32_t{EPOLLIN} : uint32_t{0};
    ev.data.u64 = kListenKey;
    ::epoll_ctl(epollFd, EPOLL_CTL_MOD, listenFd, &ev);
  }

  // Out of descriptors with no idle connection to give one back: the backlog holds new
  // connections while the listening socket rests for a moment, rather than failing every accept
  // at once again.
  void PauseAccept(int err) {
    auto now = Clock::now();
    SetListening(false);
    acceptPaused = true;
    acceptResume = now + kAcceptPause;
    if (now - lastAcceptWarning >= std::chrono::seconds(10)) {
      lastAcceptWarning = now;
      logServer().Warnf("accept: %s; %d connections open, accepting again in %d ms", std::strerror(err), conns.size(),
                        kAcceptPause.count());
    }
  }

  // A connection waits in the backlog. accept4 fails with EMFILE before it looks at the backlog,
  // so the failure alone does not say that anyone is waiting.
  bool Waiting() const {
    pollfd p{listenFd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
  }

  void Accept() {
    ++acceptPass;
    size_t taken = 0;
    const size_t batch = std::max<size_t>(4, connCap / kAcceptBatchShare);
    if (auto now = Clock::now(); now >= nextLimitCheck) {
      Derive(false);
      nextLimitCheck = now + kLimitCheck;
    }
    for (; taken < batch; ++taken) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          int err = errno;
          // Closing a connection accepted moments ago, unread, for the next one would only churn.
          if (!Waiting()) return;
          if (MakeRoom({}, 0, true, false)) continue;
          Refused(kRefusedDescriptors, {});
          PauseAccept(err);
        }
        return;  // EAGAIN: the backlog is empty
      }
      // One address holds at most its share; at the cap the connections that have sent the least
      // make room. Reserved addresses may use the last few slots as well. A new connection is
      // refused only when nothing it may displace can give its slot.
      std::string peer = PeerKey(ss);
      const size_t held = Held(peer);
      const bool isReserved = reservedCap > 0 && reserved && reserved(peer);
      const size_t cap = isReserved ? connCap : connCap - reservedCap;
      const char* refusal = nullptr;
      if (held >= peerCap) {
        if (!MakeRoom(peer, held, isReserved, true)) refusal = kRefusedShare;
      } else if (conns.size() >= cap && !MakeRoom(peer, held, isReserved, false)) {
        refusal = kRefusedFull;
      }
      if (refusal) {
        ::close(fd);
        Refused(refusal, peer);
        continue;
      }
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      auto c = std::make_unique<Conn>();
      c->id = nextId++;
      c->fd = fd;
      c->peer = std::move(peer);
      c->acceptPass = acceptPass;
      c->since = Clock::now();
      http_parser_init(&c->parser, HTTP_REQUEST);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = c->id;
      c->events = EPOLLIN;
      if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        continue;
      }
      c->operatorSlot = isReserved;
      if (tls) {
        c->ssl = SSL_new(tls);
        BIO* bio = c->ssl ? BIO_new(NoSignalSocket()) : nullptr;
        if (bio) {
          BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(c->fd)));
          SSL_set_bio(c->ssl, bio, bio);  // one reference, taken by the session
        }
        if (!c->ssl || !bio) {
          if (c->ssl) SSL_free(c->ssl);
          ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c->fd, nullptr);
          ::close(c->fd);
          continue;
        }
        SSL_set_accept_state(c->ssl);
      }
      ++peers[c->peer];
      conns.emplace(c->id, std::move(c));
    }
  }

  void Close(Conn& c) {
    Release(c);
    if (c.ssl) {
      // A quiet close_notify where the session got that far; nothing waits for the peer's.
      if (c.handshaken) SSL_shutdown(c.ssl);
      SSL_free(c.ssl);
      c.ssl = nullptr;
    }
    if (auto p = peers.find(c.peer); p != peers.end() && --p->second == 0) peers.erase(p);
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    conns.erase(c.id);  // c is gone from here on
  }

  // Parses bytes; what the parser leaves while paused is kept for later.
  void Feed(Conn& c, const char* data, size_t n) {
    if (HTTP_PARSER_ERRNO(&c.parser) == HPE_PAUSED) http_parser_pause(&c.parser, 0);
    Link link{this, &c};
    c.parser.data = &link;
    size_t used = http_parser_execute(&c.parser, &settings, data, n);
    c.parser.data = nullptr;
    auto err = HTTP_PARSER_ERRNO(&c.parser);
    if (c.parser.upgrade) {
      c.keepAlive = false;  // no protocol switch here: answer and close
    } else if (err == HPE_PAUSED) {
      c.pending.assign(data + used, n - used);
    } else if (err != HPE_OK) {
      if (c.refuse == 0) c.refuse = 400;
    }
  }

  void Queue(Conn& c, const Response& r, bool keepAlive) {
    if (c.outOff == c.out.size()) {
      c.out.clear();
      c.outOff = 0;
      c.writeSince = Clock::now();
    }
    AppendResponse(c.out, r, keepAlive);
    trimDue = true;
    lastAnswer = Clock::now();
    if (!keepAlive) c.closeAfterWrite = true;
  }

  // Starts the next request: fresh per-request state, the same connection.
  void NextRequest(Conn& c) {
    c.req = Request{};
    c.field.clear();
    c.value.clear();
    c.inValue = c.started = c.headDone = c.complete = c.expectContinue = false;
    c.bodyBytes = 0;
    c.plan = Plan{};
    c.since = Clock::now();
    http_parser_pause(&c.parser, 0);
  }

  // Runs whatever the connection can do now; returns false once it is closed.
  bool Advance(Conn& c) {
    for (;;) {
      if (c.refuse) {
        Release(c);
        CountRefusal(c.refuse);
        Queue(c, PlainReply(c.refuse), false);
        c.refuse = 0;
        c.linger = true;
        c.pending.clear();
        c.eof = true;  // nothing more is read
        break;
      }
      if (c.waitingBudget || c.busy || c.closeAfterWrite) break;
      if (c.complete) {
        if (c.plan.onLoop) {
          Response r;
          try {
            r = c.plan.answer ? *c.plan.answer : shared->handler(c.req);
          } catch (const std::exception& e) {
            r = Response{500, "text/plain; charset=utf-8", e.what()};
          }
          Release(c);
          Queue(c, r, c.keepAlive);
          NextRequest(c);
          continue;
        }
        // The budget goes with the body to the worker and comes back with the answer.
        c.busy = true;
        bool large = c.req.body.size() >= limits.largeBody;
        shared->Enqueue(Shared::Task{c.id, std::move(c.req), large, c.reserved}, shared);
        c.reserved = 0;
        break;
      }
      if (c.pending.empty()) break;
      std::string chunk = std::move(c.pending);
      c.pending.clear();
      Feed(c, chunk.data(), chunk.size());
    }
    if (!Flush(c)) return false;
    if (c.eof && !c.draining && !c.busy && !c.complete && c.pending.empty() && c.outOff == c.out.size() &&
        !c.waitingBudget) {
      Close(c);
      return false;
    }
    SetInterest(c);
    return true;
  }

  // Writes what the socket takes; false once the connection is closed.
  bool Flush(Conn& c) {
    while (c.outOff < c.out.size()) {
      ssize_t n = c.ssl ? TlsWrite(c, c.out.data() + c.outOff, c.out.size() - c.outOff)
                        : ::send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL);
      if (n > 0) {
        c.outOff += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      Close(c);
      return false;
    }
    if (c.out.capacity() > kReadChunk) std::string().swap(c.out);
    c.out.clear();
    c.outOff = 0;
    if (c.closeAfterWrite) {
      if (!c.linger) {
        Close(c);
        return false;
      }
      if (!c.draining) {
        if (c.ssl) SSL_shutdown(c.ssl);
        ::shutdown(c.fd, SHUT_WR);
        c.draining = true;
        c.writeSince = Clock::now();
      }
    }
    return true;
  }

  // The session's plaintext, with recv's conventions: bytes, 0 at the peer's close, or -1 with
  // errno EAGAIN while the session waits for the socket.
  ssize_t TlsRead(Conn& c, char* buf) {
    ERR_clear_error();
    int n = SSL_read(c.ssl, buf, static_cast<int>(kReadChunk));
    if (n > 0) return n;
    int e = SSL_get_error(c.ssl, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      errno = EAGAIN;
      return -1;
    }
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    errno = ECONNRESET;
    return -1;
  }

  ssize_t TlsWrite(Conn& c, const char* data, size_t size) {
    ERR_clear_error();
    int n = SSL_write(c.ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    if (n > 0) return n;
    int e = SSL_get_error(c.ssl, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      errno = EAGAIN;
      return -1;
    }
    errno = EPIPE;
    return -1;
  }

  // A refused handshake (a plain HTTP request, an old protocol, a client's own alert): a SECURITY
  // line, the first at once and then at most one every 10 s with the count between.
  void TlsRefused(const Conn& c, const char* why) {
    auto now = Clock::now();
    if (lastTlsLine != Clock::time_point{} && now - lastTlsLine < kFloodLine) {
      ++tlsUnlogged;
      return;
    }
    security::Log().Warnf("TLS handshake from %s refused: %s%s", PeerText(c.peer), why,
                          tlsUnlogged ? base::Sprintf(" (%d more since the last line)", tlsUnlogged) : std::string());
    tlsUnlogged = 0;
    lastTlsLine = now;
  }

  // Moves the handshake on; false once the connection is closed.
  bool Handshake(Conn& c) {
    ERR_clear_error();
    int r = SSL_do_handshake(c.ssl);
    c.tlsWantsWrite = false;
    if (r == 1) {
      c.handshaken = true;
      SetInterest(c);
      return true;
    }
    int e = SSL_get_error(c.ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      c.tlsWantsWrite = e == SSL_ERROR_WANT_WRITE;
      SetInterest(c);
      return true;
    }
    unsigned long code = ERR_peek_last_error();
    char text[256] = "connection closed";
    if (code) ERR_error_string_n(code, text, sizeof text);
    // A peer that connects and goes without a word, or leaves halfway, is no refusal worth a line.
    if (code && ERR_GET_REASON(code) != SSL_R_UNEXPECTED_EOF_WHILE_READING) TlsRefused(c, text);
    Close(c);
    return false;
  }

  void Read(Conn& c, char* buf) {
    if (c.ssl && !c.handshaken) {
      if (!Handshake(c) || !c.handshaken) return;
    }
    ssize_t n = c.ssl && !c.draining ? TlsRead(c, buf) : ::recv(c.fd, buf, kReadChunk, 0);
    if (c.draining) {
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) Close(c);
      return;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      Close(c);
      return;
    }
    if (n == 0) {
      // A half-close still gets the answers to what came before it.
      c.eof = true;
      Advance(c);
      return;
    }
    Feed(c, buf, static_cast<size_t>(n));
    Advance(c);
  }

  void Finished(Shared::Done d) {
    budgetUsed -= d.reserved;
    auto it = conns.find(d.conn);
    if (it == conns.end()) return;
    Conn& c = *it->second;
    Release(c);
    c.busy = false;
    Queue(c, d.res, c.keepAlive);
    NextRequest(c);
    Advance(c);
  }

  void AdmitWaiters() {
    while (!budgetWaiters.empty()) {
      auto it = conns.find(budgetWaiters.front());
      if (it == conns.end() || !it->second->waitingBudget) {
        budgetWaiters.pop_front();
        continue;
      }
      Conn& c = *it->second;
      if (budgetUsed > 0 && budgetUsed + c.reserved > limits.bodyBudget) return;
      budgetWaiters.pop_front();
      Admit(c, c.reserved);
      Advance(c);
    }
  }

  void CheckDeadlines(Clock::time_point now) {
    std::vector<uint64_t> late;
    for (auto& [id, c] : conns) {
      if (c->draining) {
        if (now - c->writeSince > kLinger) late.push_back(id);
      } else if (c->outOff < c->out.size() && now - c->writeSince > limits.write) {
        late.push_back(id);
      } else if (!c->busy && !c->complete && !c->closeAfterWrite) {
        auto limit = c->headDone ? limits.request : limits.head;
        if (now - c->since > limit) late.push_back(id);
      }
    }
    for (uint64_t id : late) {
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      Conn& c = *it->second;
      if (c.started && c.outOff == c.out.size() && !c.closeAfterWrite && !c.draining) {
        Release(c);
        c.pending.clear();
        c.eof = true;
        CountRefusal(408);
        Queue(c, PlainReply(408), false);
        c.linger = true;
        Flush(c);  // closes once written; a client that reads nothing meets the write deadline
        if (conns.count(id)) SetInterest(*conns[id]);
      } else {
        Close(c);
      }
    }
  }

  base::Error Run() {
    // Bodies of megabytes come and go: the one process-wide allocator setting, as for answers.
    GlobalInit();
    Derive(true);
    nextLimitCheck = Clock::now() + kLimitCheck;
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0 || shared->wakeFd < 0) return base::Error(base::Sprintf("epoll: %s", std::strerror(errno)));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, shared->wakeFd, &ev);
    ev.data.u64 = kListenKey;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &ev);

    std::vector<char> buf(kReadChunk);
    epoll_event events[64];
    auto nextTick = Clock::now() + kTick;
    base::Error result;
    while (!stop.load()) {
      // With nothing to time out or trim, sleep until a connection or Stop: an idle gate's
      // server costs no wake-ups.
      const bool watching = !conns.empty() || !budgetWaiters.empty() || trimDue || acceptPaused;
      int n = ::epoll_wait(epollFd, events, 64, watching ? static_cast<int>(kTick.count()) : -1);
      if (n < 0 && errno != EINTR) {
        result = base::Error(base::Sprintf("epoll_wait: %s", std::strerror(errno)));
        break;
      }
      for (int i = 0; i < n; ++i) {
        uint64_t key = events[i].data.u64;
        if (key == kWakeKey) {
          uint64_t count;
          ssize_t r = ::read(shared->wakeFd, &count, sizeof count);
          (void)r;
          std::vector<Shared::Done> done;
          {
            std::lock_guard<std::mutex> lock(shared->mu);
            done.swap(shared->done);
          }
          for (auto& d : done) Finished(std::move(d));
          AdmitWaiters();
          continue;
        }
        if (key == kListenKey) {
          Accept();
          continue;
        }
        auto it = conns.find(key);
        if (it == conns.end()) continue;
        Conn& c = *it->second;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) {
          Close(c);
          continue;
        }
        if (c.ssl && !c.handshaken) {
          Read(c, buf.data());  // the handshake, whichever way it waits
          continue;
        }
        if (events[i].events & EPOLLOUT) {
          if (!Flush(c)) continue;
          if (!Advance(c)) continue;
        }
        if (events[i].events & EPOLLIN) {
          if (c.events & EPOLLIN) Read(c, buf.data());
        }
      }
      // Plaintext a session holds already: read now, since epoll will not say so.
      while (!tlsReady.empty()) {
        std::vector<uint64_t> ready;
        ready.swap(tlsReady);
        for (uint64_t id : ready) {
          auto it = conns.find(id);
          if (it != conns.end() && (it->second->events & EPOLLIN)) Read(*it->second, buf.data());
        }
      }
      AdmitWaiters();
      auto now = Clock::now();
      if (acceptPaused && now >= acceptResume) {
        acceptPaused = false;
        SetListening(true);
      }
      if (now >= nextTick) {
        CheckDeadlines(now);
        AdmitWaiters();
        FloodLine(now);
        if (now >= nextLimitCheck) {
          Derive(false);
          nextLimitCheck = now + kLimitCheck;
        }
        nextTick = now + kTick;
        if (trimDue && budgetUsed == 0 && now - lastAnswer > std::chrono::seconds(1)) {
          ::malloc_trim(0);
          trimDue = false;
        }
      }
    }
    for (auto& [id, c] : conns) {
      if (c->ssl) SSL_free(c->ssl);
      ::close(c->fd);
    }
    conns.clear();
    peers.clear();
    budgetWaiters.clear();
    budgetUsed = 0;
    ::close(listenFd);
    listenFd = -1;
    {
      // Queued requests are dropped; running ones finish before Serve returns, since their
      // handler belongs to the caller.
      std::unique_lock<std::mutex> lock(shared->mu);
      shared->shutdown = true;
      shared->small.clear();
      shared->large.clear();
      shared->work.notify_all();
      shared->gone.wait(lock, [&] { return shared->threads == 0; });
      shared->done.clear();
    }
    return result;
  }
};

Server::Server(Planner planner, Handler handler, Limits limits)
    : loop_(std::make_unique<Loop>(std::move(planner), std::move(handler), limits)) {}

Server::~Server() = default;

void Server::SetGuard(Guard guard) {
  loop_->guard = std::move(guard);
}

void Server::SetReserved(Reserved reserved) {
  loop_->reserved = std::move(reserved);
}

base::Error Server::UseTls(const std::string& certFile, const std::string& keyFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return base::Error("TLS: cannot make a context");
  auto fail = [&](const std::string& what) {
    unsigned long code = ERR_get_error();
    char text[256] = "";
    if (code) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return base::Error(what + (code ? std::string(": ") + text : std::string()));
  };
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Answers go out in pieces as the socket takes them; idle sessions give their buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) return fail("TLS certificate " + certFile);
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) return fail("TLS key " + keyFile);
  if (SSL_CTX_check_private_key(ctx) != 1) return fail("TLS key " + keyFile + " does not match " + certFile);
  if (loop_->tls) SSL_CTX_free(loop_->tls);
  loop_->tls = ctx;
  return {};
}

bool Server::Tls() const {
  return loop_->tls != nullptr;
}

base::Error Server::Bind(const std::string& host, int port) {
  if (loop_->listenFd >= 0) return base::Error("already bound");
  return loop_->Bind(host, port);
}

bool Server::Bound() const {
  return loop_->listenFd >= 0;
}

int Server::Port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (loop_->listenFd < 0 || ::getsockname(loop_->listenFd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

base::Error Server::Serve() {
  if (loop_->listenFd < 0) return base::Error("server is not bound to an address");
  if (loop_->stop.load()) {
    ::close(loop_->listenFd);
    loop_->listenFd = -1;
    return {};
  }
  return loop_->Run();
}

void Server::Stop() {
  loop_->stop.store(true);
  loop_->shared->Wake();
}

}  // namespace api::httpserver
