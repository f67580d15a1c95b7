#include "backoffice/backoffice.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

namespace sim {
namespace {

using nlohmann::json;

bool EqualFold(const std::string& a, const std::string& b) {
  // Equal sizes are settled first, so b[i] in the loop stays in range. The casts below matter too:
  // tolower is undefined for a negative char.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The true turns "+" into a space as forms write it, so "a+b%21" becomes "a b!". The function sits
// in httplib's detail namespace, so an upgrade of the library may change it.
std::string Unescape(const std::string& s) {
  return httplib::detail::decode_url(s, true);
}

// Splits form or query text at "&" and the first "=" before decoding, so an escaped "%26" or "%3D"
// stays part of its value. Of duplicate keys the last wins, and a key without "=" gets an empty
// value: "a=1&b&a=2" gives a="2" and b="".
std::map<std::string, std::string> ParsePairs(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= text.size() && !text.empty()) {
    size_t amp = text.find('&', pos);
    std::string pair = text.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = pair.find('=');
    if (!pair.empty()) {
      out[Unescape(pair.substr(0, eq))] = eq == std::string::npos ? "" : Unescape(pair.substr(eq + 1));
    }
    if (amp == std::string::npos) break;
    // After a trailing "&" pos equals the text's size: the next pass cuts an empty pair, skips it
    // and stops at the missing "&".
    pos = amp + 1;
  }
  return out;
}

std::string TimeText(std::chrono::system_clock::time_point when) {
  auto t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // Connections are served on several threads, so the reentrant form is used; localtime would
  // share one static result between them.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string Now() {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

json Images() {
  return {{"license_plate", "https://cdn.backoffice.test/lpr/plate-0001.jpg"},
          {"vehicle", "https://cdn.backoffice.test/lpr/vehicle-0001.jpg"},
          {"face", "https://cdn.backoffice.test/lpr/face-0001.jpg"}};
}

// Builds the common answer body. The code here belongs to the body, where 200 gives status 1 and
// anything else 0; the HTTP status is given to JsonReply separately. A null data leaves the member
// out altogether.
json Envelope(int code, const std::string& message, json data = nullptr) {
  json j = {{"status", code == 200 ? 1 : 0}, {"code", code}, {"message", message}};
  if (!data.is_null()) j["data"] = std::move(data);
  return j;
}

// Shuts the server's socket of one connection, found by its two ports: the handler has no other
// way to it. The peer reads the end of the stream before any answer.
void ShutConnection(int serverPort, int peerPort) {
  // With an error_code, a directory that cannot be opened gives an empty loop instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // Descriptors that are no sockets fail here, and other address families are skipped. A
    // listening socket has no peer, so getpeername below rules it out.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    // The order of the ports matters when the client runs in this same process: its own socket has
    // the two ports swapped and is not matched.
    if (ntohs(local.sin_port) == serverPort && ntohs(peer.sin_port) == peerPort) {
      // Shut down but not closed: the descriptor still belongs to the server. Closing it here
      // would let its number be reused while the server still holds it.
      shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

// Where the answer being written on this thread is recorded: the server's logger, called on the
// connection's thread once the answer is out, counts its bytes there.
struct Answering {
  // Compared by address with the logger's own Impl, so two back offices in one process do not
  // write into each other's records.
  const void* impl = nullptr;
  size_t index = 0;
  std::uint64_t record = 0;
};
// One per thread, so connections served at the same time keep their own index between the handler
// and the logger.
thread_local Answering answering;

// The bytes of a request on the wire, rebuilt from its parts (the server adds headers of its own
// for the peer's and its own address, which were never sent).
size_t RequestBytes(const httplib::Request& hr) {
  size_t n = hr.method.size() + 1 + hr.target.size() + 11;  // " HTTP/1.1\r\n"
  for (const auto& [k, v] : hr.headers) {
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    // The two pairs of 2 are ": " and the line end. A bare "GET /generate_204" without headers
    // comes to 3 + 1 + 13 + 11 = 28, and the blank line makes it 30.
    n += k.size() + 2 + v.size() + 2;
  }
  return n + 2 + hr.body.size();
}

// The bytes of an answer as written: status line, headers and body.
size_t AnswerBytes(const httplib::Response& res) {
  const size_t reason = res.status == 200 ? 2 : res.status == 404 ? 9 : res.status == 500 ? 21 : 12;
  // A 200 answer with no headers and the body "{}" counts 13 + 2 + 2 = 17 for the status line,
  // then 2 for the blank line and 2 for the body: 21.
  size_t n = 13 + reason + 2;  // "HTTP/1.1 200 " reason "\r\n"
  for (const auto& [k, v] : res.headers) n += k.size() + 2 + v.size() + 2;
  return n + 2 + res.body.size();
}

// Binds a server for the back office's handler at port (0: a free one) and runs its accept loop on
// thread; returns the port or -1.
int OpenDoor(httplib::Server& server, std::thread& thread, int port) {
  // The port is bound before the thread starts, so a failure returns with no thread to join and
  // the real port is known even when 0 was asked for. One call returns the port, the other a bool,
  // hence the two forms.
  const int p = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (p < 0) return -1;
  // The thread keeps a reference to the server, so the object must neither move nor be destroyed
  // before the thread is joined.
  thread = std::thread([&server] { server.listen_after_bind(); });
  // A stop before the accept loop runs would be lost; connections already queue in the backlog.
  for (int i = 0; i < 2000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The wait above is bounded at 2000 naps of a millisecond; the port is returned even when it ran
  // out.
  return p;
}

}  // namespace

// The first header of that name wins, whatever its case. A missing header and an empty one both
// give an empty string; HasHeader tells them apart.
std::string Request::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

bool Request::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return true;
  return false;
}

std::map<std::string, std::string> Request::Form() const {
  return ParsePairs(body);
}

// The stored query is still escaped, and ParsePairs splits it before decoding. A key that is
// absent gives the same empty string as one without a value.
std::string Request::Query(const std::string& key) const {
  auto q = ParsePairs(query);
  auto it = q.find(key);
  return it == q.end() ? std::string() : it->second;
}

Reply JsonReply(const json& body, int status) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

struct BackOffice::Impl {
  // One listening server per port; the first is the one Start opens.
  struct Door {
    // Held by pointer so that its address stays put when the Door is moved into the vector or the
    // vector grows; the door's thread refers to it.
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    // Kept after Stop, so that Restart can bind the same port again.
    int port = -1;
  };
  // Neither this list nor handle is guarded by mu. Start, Listen, Stop and Restart change the list
  // without a lock, so they must not run at the same time as one another.
  std::vector<Door> doors;
  // Set in BackOffice's constructor, before a door can open; NewServer copies it into the server
  // it makes.
  httplib::Server::Handler handle;

  std::unique_ptr<httplib::Server> NewServer() {
    auto server = std::make_unique<httplib::Server>();
    // Small answers would otherwise wait for the peer's delayed acknowledgement.
    server->set_tcp_nodelay(true);
    // The pattern takes any path: choosing a route is left to Dispatch, so routes can be added or
    // replaced while the server runs.
    server->Get(".*", handle);
    server->Post(".*", handle);
    server->Put(".*", handle);
    server->Delete(".*", handle);
    server->set_logger([this](const httplib::Request&, const httplib::Response& res) {
      // A request that never reached the handler has no entry to write to. The reset below keeps a
      // later one on the same connection from being counted for this one.
      if (answering.impl != this) return;
      std::lock_guard<std::mutex> lk(mu);
      if (answering.record == clears && answering.index < requests.size())
        requests[answering.index].bytesOut = AnswerBytes(res);
      answering = {};
    });
    return server;
  }
  // A new door at port (0: a free one); its port, or -1.
  int Open(int port) {
    Door d;
    d.server = NewServer();
    d.port = OpenDoor(*d.server, d.thread, port);
    if (d.port < 0) return -1;
    doors.push_back(std::move(d));
    return doors.back().port;
  }
  mutable std::mutex mu;  // guards everything below
  std::map<std::pair<std::string, std::string>, Handler> exact;
  std::vector<std::tuple<std::string, std::regex, std::string, Handler>> patterns;  // method, regex, source
  std::vector<Request> requests;
  std::string user = "gate-user", password = "gate-pass", token = "token-0001";
  json gateList = json::array({DefaultGate()});
  json features = DefaultFeatures();
  struct Exit {
    std::int64_t rate = 5000, fine = 0;
    // A ticket found here is charged this rate in place of the general one; the key is compared
    // exactly as the request sends it.
    std::map<std::string, std::int64_t> ticketRates;
    int qrisFailures = 0;
    bool qrisPaid = false;
    bool refuseCash = false;
  } exit;
  Fault fault;
  std::map<std::string, RouteFault> routeFaults;  // by path
  int plateCode = 200;
  bool plateMember = false;
  int tickets = 0;           // tickets issued at gate-in, numbered from 1
  bool varying = false;      // each vehicle a stay of its own (SetVaryingStays)
  std::vector<Stay> stays;   // oldest first
  std::uint64_t clears = 0;  // ClearRequests calls: an answer finds its request only in the same record

  // The helpers below are called with mu held.
  // A stay of a number of its own: a plate that looks like one, its transaction id.
  Stay numbered(std::chrono::system_clock::time_point entered) const {
    // The number comes from the size of the list, so the caller must push the result or the next
    // stay gets the same one. Number 1 gives digits 1000 + 7919 = 8919 and letters at offsets 7,
    // 16 and 22: "B8919HQW" with "TRX-0001". As 7919 and 9000 share no factor, the digits first
    // repeat after 9000 stays.
    const int n = static_cast<int>(stays.size()) + 1;
    char plate[16], trx[24];
    std::snprintf(plate, sizeof plate, "B%04d%c%c%c", 1000 + (n * 7919) % 9000, 'A' + (n * 7) % 26,
                  'A' + (n * 13 + 3) % 26, 'A' + (n * 17 + 5) % 26);
    std::snprintf(trx, sizeof trx, "TRX-%04d", n);
    return Stay{plate, trx, "", "", TimeText(entered)};
  }
  // The vehicle on loop 1: at the entry a new stay, at the exit the oldest one inside.
  Stay vehicleAt(bool exitGate) {
    if (!exitGate) {
      // The vehicle is only noted here; the gate-in route marks it as inside once it is let in.
      stays.push_back(numbered(std::chrono::system_clock::now()));
      return stays.back();
    }
    for (auto& st : stays)
      if (st.inside && !st.atExit) {
        // Marked in the list itself, so the next check at the exit takes the following vehicle and
        // not this one again.
        st.atExit = true;
        return st;
      }
    Stay st = madeUp();
    // madeUp returned a copy of the stay it pushed, so the mark has to be set on both the stored
    // stay and the copy.
    stays.back().atExit = true;
    st.atExit = true;
    return st;
  }
  // A vehicle nobody saw come in: it entered between 20 minutes and 5 hours ago.
  Stay madeUp() {
    const int n = static_cast<int>(stays.size()) + 1;
    // The offset runs from 20 to 299 minutes and depends on the number alone: stay 1 entered 57
    // minutes ago, stay 8 entered 20 + 296 % 280 = 36 minutes ago.
    Stay st = numbered(std::chrono::system_clock::now() - std::chrono::minutes(20 + (n * 37) % 280));
    st.inside = true;
    stays.push_back(st);
    return st;
  }
  // The latest stay with this transaction id, ticket, entry card or plate (empty ones are not
  // compared).
  // A ticket is compared as the gate's QR scanner reads it back: its key map has letters and
  // digits only, so the printed "TCK-0001" arrives as "TCK0001".
  static std::string Scanned(const std::string& ticket) {
    std::string out;
    for (char c : ticket)
      if (std::isalnum(static_cast<unsigned char>(c))) out += c;
    return out;
  }
  // One matching key is enough, so the newest stay that matches any of them is returned, even if
  // an older one matches a stronger key. A caller that prefers one key passes the others empty.
  // The pointer goes into stays: use it only while mu is held and before another stay is pushed.
  Stay* find(const std::string& trx, const std::string& ticket, const std::string& card, const std::string& plate) {
    for (auto it = stays.rbegin(); it != stays.rend(); ++it)
      if ((!trx.empty() && it->transactionId == trx) ||
          (!ticket.empty() && !it->ticketId.empty() && Scanned(it->ticketId) == Scanned(ticket)) ||
          (!card.empty() && it->card == card) || (!plate.empty() && it->plate == plate))
        return &*it;
    return nullptr;
  }
};

BackOffice::BackOffice() : impl_(std::make_unique<Impl>()) {
  InstallDefaults();
  // The handler captures this, so the object must stay at its address while a server may call it.
  impl_->handle = [this](const httplib::Request& hr, httplib::Response& res) {
    Request req;
    req.method = hr.method;
    req.path = hr.path;
    auto q = hr.target.find('?');
    // Taken from the raw target and left escaped, so that Query can still tell a separator from an
    // escaped "&".
    if (q != std::string::npos) req.query = hr.target.substr(q + 1);
    for (const auto& [k, v] : hr.headers) req.headers.emplace_back(k, v);
    req.body = hr.body;
    req.received = std::chrono::steady_clock::now();
    req.port = hr.local_port;
    req.bytesIn = RequestBytes(hr);
    size_t index = 0;
    std::uint64_t record = 0;
    Fault fault;
    RouteFault routeFault;
    {
      std::lock_guard<std::mutex> lk(impl_->mu);
      // Index and record are read under the same lock as the push, so together they name this very
      // entry later on, when the lock has been let go and taken again.
      index = impl_->requests.size();
      record = impl_->clears;
      impl_->requests.push_back(req);
      answering = {impl_.get(), index, record};
      // The faults are copied out, so the delays below run without the lock, and a fault changed
      // meanwhile touches later requests only. An empty path applies to all paths.
      if (impl_->fault.path.empty() || impl_->fault.path == req.path) fault = impl_->fault;
      if (auto it = impl_->routeFaults.find(req.path); it != impl_->routeFaults.end()) routeFault = it->second;
    }
    // Down comes before the other faults. The request stays in the record, but its answer fields
    // are not filled in.
    if (routeFault.kind == FaultKind::Down) {
      ShutConnection(hr.local_port, hr.remote_port);
      return;
    }
    Reply reply;
    // A status fault of the whole office beats the route's own error or garbage. In all three
    // cases Dispatch is skipped, so no ticket is issued and no stay changes.
    if (fault.status != 0) {
      reply = JsonReply(Envelope(fault.status, "back office unavailable"), fault.status);
    } else if (routeFault.kind == FaultKind::Status500) {
      reply = JsonReply(Envelope(500, "internal server error"), 500);
    } else if (routeFault.kind == FaultKind::Garbage) {
      // A proxy's error page that still claims to be JSON.
      reply.body = "<html><body><h1>502 Bad Gateway</h1></body></html>";
    } else {
      reply = Dispatch(req);
    }
    // Delays add up: a reply with 10 ms of its own, a fault of 200 ms and a slow route of 300 ms
    // wait 510 ms. Only this connection's thread sleeps.
    reply.delay += fault.delay;
    if (routeFault.kind == FaultKind::Slow) reply.delay += routeFault.delay;
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    if (routeFault.kind == FaultKind::Truncated) {
      // The whole length is announced; a provider that gives up after half of it makes the
      // server close the connection.
      auto body = std::make_shared<std::string>(std::move(reply.body));
      res.status = reply.status;
      res.set_content_provider(body->size(), reply.contentType.c_str(),
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0 && body->size() > 1) sink.write(body->data(), body->size() / 2);
                                 return false;
                               });
      return;
    }
    {
      std::lock_guard<std::mutex> lk(impl_->mu);
      // ClearRequests may have run during the delay; the index would then point past the end or at
      // a newer request.
      if (record == impl_->clears && index < impl_->requests.size()) {
        impl_->requests[index].answerStatus = reply.status;
        impl_->requests[index].answerBody = reply.body;
        impl_->requests[index].answered = std::chrono::steady_clock::now();
      }
    }
    res.status = reply.status;
    res.set_content(reply.body, reply.contentType.c_str());
    // The server does not read bodies of GET requests; closing keeps the unread bytes from
    // being taken for the next request on the connection.
    if (hr.method == "GET" && hr.get_header_value_count("Content-Length") > 0 &&
        hr.get_header_value("Content-Length") != "0") {
      res.set_header("Connection", "close");
    }
  };
}

BackOffice::~BackOffice() {
  // The server threads use impl_ through the handler, so they must be joined before the members
  // go. Destroying a thread that is still joinable would also end the process.
  Stop();
}

int BackOffice::Start(int port) {
  // Doors outlive Stop, so a stopped office is brought back with Restart; a second Start is
  // refused and leaves port_ alone. After a failed bind the list is still empty and Start may be
  // called again.
  if (!impl_->doors.empty()) return -1;
  port_ = impl_->Open(port);
  return port_;
}

int BackOffice::Listen() {
  // The first port goes through Start so that BaseUrl has one to name.
  return impl_->doors.empty() ? Start() : impl_->Open(0);
}

void BackOffice::Stop() {
  for (auto& d : impl_->doors) {
    // A door already stopped has no thread to join, which lets Stop be called twice, as the
    // destructor may do.
    if (!d.thread.joinable()) continue;
    d.server->stop();
    d.thread.join();
  }
}

bool BackOffice::Restart() {
  bool all = true;
  for (auto& d : impl_->doors) {
    if (d.thread.joinable()) continue;
    d.server = impl_->NewServer();
    // OpenDoor stands to the left of && so that the remaining doors are still opened after one has
    // failed.
    all = OpenDoor(*d.server, d.thread, d.port) == d.port && all;
  }
  return all;
}

std::string BackOffice::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void BackOffice::Route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->exact[{method, path}] = std::move(handler);
}

void BackOffice::RoutePattern(const std::string& method, const std::string& pathRegex, Handler handler) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // The source text is kept because two std::regex objects cannot be compared. Registering the
  // same text again replaces the handler in place: it does not become the latest pattern, so one
  // added after it still wins.
  for (auto& [m, re, src, h] : impl_->patterns) {
    if (m == method && src == pathRegex) {
      h = std::move(handler);
      return;
    }
  }
  impl_->patterns.emplace_back(method, std::regex(pathRegex), pathRegex, std::move(handler));
}

void BackOffice::Answer(const std::string& method, const std::string& path, Reply reply) {
  Route(method, path, [reply](const Request&) { return reply; });
}

Reply BackOffice::Dispatch(const Request& req) {
  // The handler is copied under the lock and called after its release. The default routes lock mu
  // themselves, and locking a std::mutex twice on one thread would hang; it also lets a route be
  // replaced while its old handler runs.
  Handler h;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (auto it = impl_->exact.find({req.method, req.path}); it != impl_->exact.end()) {
      h = it->second;
    } else {
      // The latest pattern wins, so a test can narrow a default route.
      for (auto it = impl_->patterns.rbegin(); it != impl_->patterns.rend(); ++it) {
        const auto& [m, re, src, handler] = *it;
        // The whole path has to match: a pattern "/api" does not take "/api/gate_log".
        if (m == req.method && std::regex_match(req.path, re)) {
          h = handler;
          break;
        }
      }
    }
  }
  if (!h) return JsonReply(Envelope(404, "route not found"), 404);
  return h(req);
}

void BackOffice::SetPlateCheck(int code, bool member) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->plateCode = code;
  impl_->plateMember = member;
}

void BackOffice::SetFault(Fault f) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Replaces the fault before it; one with status 0 and no delay switches it off.
  impl_->fault = f;
}

void BackOffice::SetRouteFault(const std::string& path, RouteFault f) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Path alone is the key, so a fault hits all methods on that path.
  if (f.kind == FaultKind::None)
    impl_->routeFaults.erase(path);
  else
    impl_->routeFaults[path] = f;
}

void BackOffice::ClearRouteFaults() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->routeFaults.clear();
}

std::vector<Request> BackOffice::Requests() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->requests;
}

std::vector<Request> BackOffice::Requests(const std::string& path) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  std::vector<Request> out;
  for (const auto& r : impl_->requests)
    if (r.path == path) out.push_back(r);
  return out;
}

bool BackOffice::WaitFor(const std::string& path, size_t count, std::chrono::milliseconds deadline) const {
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Checked before the deadline, so a zero deadline still looks once and a request arriving in
    // the last nap counts. Requests are recorded before their answer is made: true does not mean
    // they have been answered.
    if (Requests(path).size() >= count) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void BackOffice::ClearRequests() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->requests.clear();
  // Without this count, an answer still under way for old entry 0 would be written into the new
  // entry 0 that arrives after the clearing.
  ++impl_->clears;
}

void BackOffice::SetCredentials(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->user = user;
  impl_->password = password;
}

void BackOffice::SetToken(const std::string& token) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->token = token;
}

void BackOffice::SetGateList(json gateList) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->gateList = std::move(gateList);
}

void BackOffice::AddGate(json gate) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto& list = impl_->gateList;
  // SetGateList takes any JSON; something other than an array is dropped here for an empty list.
  if (!list.is_array()) list = json::array();
  for (auto& g : list) {
    // A gate with the same id is replaced, not doubled. Gates without an id compare as empty text
    // and so replace one another.
    if (g.is_object() && g.value("gate_id", "") == gate.value("gate_id", "")) {
      g = std::move(gate);
      return;
    }
  }
  list.push_back(std::move(gate));
}

void BackOffice::SetFeatures(json features) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->features = std::move(features);
}

void BackOffice::SetProperty(const std::string& gateId, const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // An unknown gate id changes nothing; a property not there yet is added.
  for (auto& g : impl_->gateList)
    if (g.value("gate_id", "") == gateId) g["property_list"][key] = value;
}

void BackOffice::RemoveProperty(const std::string& gateId, const std::string& key) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  for (auto& g : impl_->gateList)
    if (g.value("gate_id", "") == gateId) g["property_list"].erase(key);
}

std::map<std::string, std::string> BackOffice::DefaultProperties() {
  // All values are text, numbers and lists included: timed_ads_url is a JSON array inside a
  // string.
  return {
      {"pinout_loop1", "17"},
      {"pinout_loop2", "27"},
      {"pinout_limit_up", "22"},
      {"pinout_limit_down", "23"},
      {"pinout_relay1", "5"},
      {"pinout_relay2", "6"},
      {"pinout_relay3", "13"},
      {"pinout_relay4", "19"},
      {"pinout_relay5", "26"},
      {"pinout_emergency", "24"},
      {"pinout_ticket", "25"},
      {"qr_endpoint", "129"},
      {"qr_vid", "1155"},
      {"qr_pid", "22352"},
      {"payment_key", "00112233445566778899AABBCCDDEEFF"},
      {"payment_port", "/dev/ttyUSB0"},
      {"loop2_debouncing_time", "300"},
      {"printer_vid", "1208"},
      {"printer_pid", "3624"},
      {"bridge_url", "http://127.0.0.1:8090"},
      {"gate_lock_state", "unlock"},
      {"ui_base_url", "http://127.0.0.1:3000"},
      {"webserver_base_url", "127.0.0.1:8080"},
      {"check_lpr_delay", "1500"},
      {"max_opened_gate_duration", "60"},
      {"max_life_cycle_duration", "300"},
      {"relay_open_duration", "500"},
      {"relay_close_duration", "500"},
      {"ip", "http://127.0.0.1:8081"},
      {"ho_gate", "false"},
      {"manless_delay_check_xendit", "5"},
      {"sti_disable", "false"},
      {"dark_mode", "18:00:00 - 04:59:59"},
      {"show_ads", "1"},
      {"ads_width", "1237"},
      {"ads_height", "103"},
      {"ads_start_date", "01-01-2025 01:00:00"},
      {"ads_end_date", "31-12-2025 23:59:59"},
      {"main_engine_check_delay", "60"},
      {"timed_ads_url", "[\"promo-1.jpg\",\"promo-2.jpg\"]"},
      {"sample_rate", "48000"},
      {"frame_size", "480"},
      {"channels_intercom", "1"},
      {"opus_write_duration", "10"},
      {"input_gain", "20.0"},
      {"output_gain", "1.0"},
      {"restart_fe_delay", "3"},
  };
}

json BackOffice::DefaultGate(const std::string& gateId, const std::string& type, int locationId) {
  json props = json::object();
  for (const auto& [k, v] : DefaultProperties()) props[k] = v;
  return {{"id", 1},
          {"gate_id", gateId},
          {"name", type == "in" ? "Gate Masuk 1" : "Gate Keluar 1"},
          {"type", type},
          {"vehicle_type", "MOBIL"},
          {"has_gate_response", 0},
          {"location_id", locationId},
          {"location_name", "Lokasi Uji"},
          {"property_list", props}};
}

json BackOffice::DefaultFeatures() {
  json list = json::array();
  for (const char* code : {"NFC", "STI", "MONITOR", "PRINTER", "SPEAKER", "HELP_BTN", "QR_SCANNER", "TICKET_BTN"})
    list.push_back({{"code", code}, {"name", code}, {"enabled", true}, {"feature_active", true}});
  list.push_back({{"code", "INTERCOM"}, {"name", "INTERCOM"}, {"enabled", false}, {"feature_active", true}});
  return list;
}

namespace {

std::string Digest(const std::string& data, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    // High half first, then the low one: the byte 0xAF gives "af". MD5's 16 bytes become 32
    // characters, SHA-256's 32 become 64.
    s += hex[out[i] >> 4];
    s += hex[out[i] & 15];
  }
  return s;
}

}  // namespace

std::string BackOffice::MD5Hex(const std::string& data) {
  return Digest(data, EVP_md5());
}

std::string BackOffice::SHA256Hex(const std::string& data) {
  return Digest(data, EVP_sha256());
}

std::string BackOffice::DefaultFrontEnd() {
  return "#!/bin/sh\n# front-end stand-in\nexit 0\n";
}

void BackOffice::SetRelease(const std::string& versionPath, const std::string& version, const std::string& fileName,
                            const std::string& body, const std::string& checksum) {
  // Captured by value, as the route outlives this call. The checksum is sent as given and not
  // computed from the body, so a release that does not match its checksum can be offered as well.
  Route("GET", versionPath, [this, version, fileName, checksum](const Request& req) {
    Reply r;
    r.contentType = "text/plain";
    // The file is offered at the port the version was asked at (each gate of a fleet has its own).
    const std::string base = req.port > 0 ? "http://127.0.0.1:" + std::to_string(req.port) : BaseUrl();
    r.body = version + "\n" + base + "/files/" + fileName + "\n" + checksum + "\n";
    return r;
  });
  Route("GET", "/files/" + fileName, [body](const Request&) {
    Reply r;
    r.contentType = "application/octet-stream";
    r.body = body;
    return r;
  });
}

void BackOffice::SetSignature(const std::string& path, const std::string& signature) {
  Answer("GET", path + ".sig", Reply{200, signature, "application/octet-stream", {}});
}

void BackOffice::InstallDefaults() {
  // Registered through the public calls, so a later Route or SetRelease for the same method and
  // path simply takes the place of a default.
  SetRelease(kVersionPath, "1.30.0", "manless_1.30.0", "", MD5Hex(""));
  SetRelease(kFEVersionPath, "2.0.0", "kiv-frontend", DefaultFrontEnd(), SHA256Hex(DefaultFrontEnd()));
  Answer("GET", kStartScriptPath, Reply{200, "#!/bin/sh\nexec ./kiv-frontend\n", "text/plain", {}});
  Answer("GET", kService2VersionPath, Reply{404, "", "text/plain", {}});
  Route("POST", "/api/v1/login", [this](const Request& r) {
    auto f = r.Form();
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (f["username"] == impl_->user && f["password"] == impl_->password) {
      json j = Envelope(200, "Login success");
      // The token stands beside "status" in the envelope itself, not inside "data".
      j["token"] = impl_->token;
      return JsonReply(j);
    }
    return JsonReply(Envelope(401, "invalid username or password"), 401);
  });
  Route("GET", "/api/v2/gate/list", [this](const Request&) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return JsonReply(Envelope(200, "success", {{"gate_list", impl_->gateList}}));
  });
  auto lpr = [this](const Request& r) {
    int code = 200;
    bool member = false;
    Stay stay{"B1234XYZ", "TRX-0001", "", "", Now()};
    {
      std::lock_guard<std::mutex> lk(impl_->mu);
      code = impl_->plateCode;
      member = impl_->plateMember;
      // Serves both directions, told apart by "/out/" in the path. With varying stays a check has
      // a side effect: one at the entry adds a vehicle, one at the exit claims the oldest inside.
      if (impl_->varying) stay = impl_->vehicleAt(r.path.find("/out/") != std::string::npos);
    }
    // lpr_data reuses the last four characters of the transaction id: "TRX-0001" gives "LPR-0001".
    json d = {{"transaction_id", stay.transactionId},
              {"plate_number", stay.plate},
              {"lpr_data", "LPR-" + stay.transactionId.substr(stay.transactionId.size() - 4)},
              {"image", Images()},
              {"in_date", r.path.find("/out/") != std::string::npos ? stay.inDate : Now()},
              {"ipl_amount", json::array()},
              {"lpr_detected", 1},
              {"is_member", 0},
              {"is_membership", 0}};
    if (r.path.find("/out/") != std::string::npos) d["out_date"] = Now();
    if (member) {
      d["is_member"] = 1;
      d["member_name"] = "Anggota Uji";
    }
    return JsonReply(Envelope(code, code == 200 ? "success" : "plate check code " + std::to_string(code), d));
  };
  Route("POST", "/api/v2/gate/in/check-lpr", lpr);
  Route("POST", "/api/v2/gate/out/check-lpr", lpr);
  Route("POST", "/api/v2/gate/in", [this](const Request& r) {
    auto f = r.Form();
    int ticket = 0;
    {
      std::lock_guard<std::mutex> lk(impl_->mu);
      // Raised and read under the lock, so two entries at once get different numbers; the first is
      // 1, printed as "TCK-0001".
      ticket = ++impl_->tickets;
    }
    char ticketId[24];
    std::snprintf(ticketId, sizeof ticketId, "TCK-%04d", ticket);
    {
      std::lock_guard<std::mutex> lk(impl_->mu);
      if (impl_->varying)
        if (Stay* st = impl_->find(f["transaction_id"], "", "", f["plate_number"])) {
          st->ticketId = ticketId;
          st->inside = true;
          // With a payment card the posted ticket_id is the card's number, kept so that the exit
          // can find the stay by it.
          if (f["credentials_type"] == "paymentcard") st->card = f["ticket_id"];
        }
    }
    json d = {{"ticket_id", ticketId},
              {"card_balance_status", 1},
              {"plate_number", f["plate_number"].empty() ? "B1234XYZ" : f["plate_number"]},
              {"ipl_amount", json::array()},
              {"image", Images()}};
    return JsonReply(Envelope(200, "gate in success", d));
  });
  Route("POST", "/api/v2/gate/delete-transaction",
        [](const Request&) { return JsonReply(Envelope(200, "transaction deleted", json::object())); });
  Route("POST", "/api/v2/trigger-member-notification",
        [](const Request&) { return JsonReply(Envelope(200, "notification sent")); });
  // Exit payments read the state the test or the site sets (SetParkingRate and the rest).
  Route("POST", "/api/v2/check-parking-rates", [this](const Request& r) {
    auto f = r.Form();
    std::int64_t rate, fine;
    const auto out = std::chrono::system_clock::now();
    // An hour and five minutes parked, unless each vehicle has a stay of its own.
    Stay stay{"B1234XYZ", "TRX-0001", "", "", TimeText(out - std::chrono::minutes(65))};
    {
      std::lock_guard<std::mutex> lk(impl_->mu);
      auto it = impl_->exit.ticketRates.find(f["ticket_id"]);
      rate = it != impl_->exit.ticketRates.end() ? it->second : impl_->exit.rate;
      fine = impl_->exit.fine;
      if (impl_->varying) {
        // The same field may hold a ticket or a card, so it is tried as both. The plate gets a
        // second call because find would otherwise let a newer stay with that plate beat the
        // ticket's own.
        Stay* st = impl_->find("", f["ticket_id"], f["ticket_id"], "");
        if (!st) st = impl_->find("", "", "", f["plate_number"]);
        // madeUp also stores the stay it invents, so the gate-out route can find it by its
        // transaction id.
        stay = st ? *st : impl_->madeUp();
      }
    }
    json d = {{"in_date", stay.inDate},
              {"out_date", TimeText(out)},
              {"parking_rate", std::to_string(rate)},
              {"amount_fine", std::to_string(fine)},
              {"ewallet_balance", "0"},
              {"qris_value", ""},
              {"transaction_id", stay.transactionId},
              {"plate_number", stay.plate},
              {"image", Images()},
              {"ewallet_name", ""},
              {"ipl_amount", json::array()}};
    return JsonReply(Envelope(200, "success", d));
  });
  Route("POST", "/api/v2/gate/out", [this](const Request& r) {
    auto f = r.Form();
    bool refused;
    {
      std::lock_guard<std::mutex> lk(impl_->mu);
      refused = impl_->exit.refuseCash && !f["qrcash"].empty();
    }
    // Returns before the stay is touched: the vehicle remains inside and can try again with
    // another way to pay.
    if (refused) return JsonReply(Envelope(400, "cash code refused"));
    {
      std::lock_guard<std::mutex> lk(impl_->mu);
      if (impl_->varying)
        if (Stay* st = impl_->find(f["transaction_id"], "", "", "")) st->inside = st->atExit = false;
    }
    return JsonReply(Envelope(200, "gate out success",
                              {{"transaction_id", f["transaction_id"].empty() ? "TRX-0001" : f["transaction_id"]}}));
  });
  Route("POST", "/api/v2/gate/generate-qris", [this](const Request&) {
    {
      std::lock_guard<std::mutex> lk(impl_->mu);
      if (impl_->exit.qrisFailures > 0) {
        // Tested and lowered under one lock, so parallel requests use up separate failures. After
        // FailQrisGenerations(2) the first two requests fail and the third succeeds.
        --impl_->exit.qrisFailures;
        return JsonReply(Envelope(500, "qris provider unavailable"));
      }
    }
    return JsonReply(
        Envelope(200, "success",
                 {{"qris_value",
                   "00020101021226670016ID.CO.QRIS.WWW0118936000000000000102150000000000000005204599953033605405"
                   "50005802ID5909MANLESS016007JAKARTA6304ABCD"}}));
  });
  Route("POST", "/api/v2/gate/check-xendit-status", [this](const Request&) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->exit.qrisPaid ? JsonReply(Envelope(200, "PAID")) : JsonReply(Envelope(402, "UNPAID"));
  });
  Route("POST", "/api/v2/gate/ask-help", [](const Request&) { return JsonReply(Envelope(200, "help sent")); });
  Route("POST", "/api/v2/gate/log/tracking", [](const Request&) { return JsonReply(Envelope(200, "tracked")); });
  RoutePattern("POST", "/api/v2/gate/(in|out)/response",
               [](const Request&) { return JsonReply(Envelope(200, "response saved")); });
  // The connectivity check of a simulated site.
  Route("GET", "/generate_204", [](const Request&) {
    Reply r;
    r.status = 204;
    r.contentType = "text/plain";
    return r;
  });
  Route("POST", "/api/gate_log", [](const Request&) { return JsonReply(json{{"status", true}, {"message", "ok"}}); });
  RoutePattern("GET", "/api/v1/main-engine/location-package/([^/]+)/manless", [this](const Request& r) {
    // Dispatch does not pass on what its pattern captured, so the path is matched again for the
    // gate id; static, so it is compiled once.
    static const std::regex re("/api/v1/main-engine/location-package/([^/]+)/manless");
    std::smatch m;
    std::regex_match(r.path, m, re);
    std::lock_guard<std::mutex> lk(impl_->mu);
    json d = {{"location_id", 7},
              {"location_name", "Lokasi Uji"},
              {"gate_id", Unescape(m[1].str())},
              {"package", "PREMIUM"},
              {"features", impl_->features}};
    return JsonReply(Envelope(200, "success", d));
  });
}

void BackOffice::SetVaryingStays(bool on) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Switching this off keeps the stays collected so far; the routes merely stop using them.
  impl_->varying = on;
}

std::vector<BackOffice::Stay> BackOffice::Stays() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->stays;
}

void BackOffice::SetParkingRate(std::int64_t rate, std::int64_t fine) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->exit.rate = rate;
  impl_->exit.fine = fine;
}

void BackOffice::SetTicketRate(const std::string& ticketId, std::int64_t rate) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->exit.ticketRates[ticketId] = rate;
}

void BackOffice::FailQrisGenerations(int n) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->exit.qrisFailures = n;
}

void BackOffice::SetQrisPaid(bool paid) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->exit.qrisPaid = paid;
}

void BackOffice::RefuseCash(bool refuse) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->exit.refuseCash = refuse;
}

}  // namespace sim
