// The server's transport with short deadlines and a small body budget, over loopback sockets.
#include "api/server_http.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "metrics/metrics.h"
#include "tests/api_server/raw_client.h"
#include "tests/api_server/tls_client.h"
#include "tests/security/test_pki.h"
#include "tests/support/wait.h"

namespace api::httpserver {
namespace {

using std::chrono::milliseconds;

class Transport : public ::testing::Test {
 protected:
  void Start(Limits limits, Server::Handler handler, Server::Reserved reserved = nullptr) {
    server_ = std::make_unique<Server>(
        [](const std::string&, const std::string& path) {
          Plan p;
          p.maxBody = 1024 * 1024;
          p.onLoop = path == "/ping" || path == "/hold";  // "/hold": a test's way to stall the loop
          return p;
        },
        std::move(handler), limits);
    if (reserved) server_->SetReserved(std::move(reserved));
    if (!tlsCert_.empty()) {
      ASSERT_FALSE(server_->UseTls(tlsCert_, tlsKey_));
    }
    ASSERT_FALSE(server_->Bind("127.0.0.1", 0));
    port_ = server_->Port();
    thread_ = std::thread([this] { EXPECT_FALSE(server_->Serve()); });
  }
  void TearDown() override {
    if (thread_.joinable()) {
      server_->Stop();
      thread_.join();
    }
  }
  static Response Ok(const Request& r) {
    return Response{200, "text/plain", r.path + " " + std::to_string(r.body.size())};
  }

  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string tlsCert_, tlsKey_;  // set before Start: the server speaks TLS
};

// A gate a test opens once; waiting on it gives up after `limit` so a failing test still ends.
class Latch {
 public:
  void Open() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(milliseconds limit = milliseconds(20000)) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }
  bool IsOpen() {
    std::lock_guard<std::mutex> lk(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Keeps every processor busy while it lives, so a woken worker is slow to run.
class CpuLoad {
 public:
  CpuLoad() {
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
      spin_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~CpuLoad() {
    stop_ = true;
    for (auto& t : spin_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> spin_;
};

// Two requests that reach the loop together each get a worker: the second is answered while the
// first one's callback still blocks, although an idle worker was woken for the first and had not
// run yet when the second came.
TEST_F(Transport, ARouteNeverWaitsBehindAnotherRoutesCallback) {
  Latch loopHeld, releaseLoop, releaseFirst;
  Start(Limits{}, [&](const Request& r) {
    if (r.path == "/hold") {
      loopHeld.Open();
      releaseLoop.Wait();
    } else if (r.path == "/block") {
      releaseFirst.Wait();
    }
    return Ok(r);
  });
  // Both connections accepted, and one worker made and idle again.
  rawhttp::Client first(port_), second(port_), holder(port_);
  for (auto* c : {&first, &second}) {
    ASSERT_TRUE(c->Send("GET /warm HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(c->Read(milliseconds(5000)));
  }
  CpuLoad load;
  // While the loop stands still, both requests arrive; it then takes them in one pass.
  ASSERT_TRUE(holder.Send("GET /hold HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(loopHeld.Wait());
  ASSERT_TRUE(first.Send("GET /block HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(second.Send("GET /quick HTTP/1.1\r\n\r\n"));
  releaseLoop.Open();
  auto quick = second.Read(milliseconds(10000));
  EXPECT_FALSE(releaseFirst.IsOpen());
  releaseFirst.Open();
  ASSERT_TRUE(quick) << "the second request waited behind the first one's callback";
  EXPECT_EQ(quick->body, "/quick 0");
  auto blocked = first.Read(milliseconds(10000));
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->body, "/block 0");
  EXPECT_TRUE(holder.Read(milliseconds(5000)));
}

// A slow head, a slow body and an idle connection each meet their deadline.
TEST_F(Transport, DeadlinesEndSlowAndIdleConnections) {
  Limits l;
  l.head = milliseconds(300);
  l.request = milliseconds(900);
  Start(l, Ok);
  struct Case {
    const char* name;
    std::string first;  // sent at once
    std::string drip;   // then sent every 100 ms, for longer than any deadline
    int status;         // the answer expected before the close; 0: closed without one
  };
  const Case cases[] = {
      {"idle", "", "", 0},
      {"head stops", "POST /x HTTP/1.1\r\nHost: a\r\n", "", 408},
      {"head drips", "POST /x HTTP/1.1\r\n", "X-A: 1\r\n", 408},
      {"body drips", "POST /x HTTP/1.1\r\nContent-Length: 1000\r\n\r\n", "b", 408},
  };
  for (const Case& c : cases) {
    rawhttp::Client cli(port_);
    ASSERT_TRUE(cli.Send(c.first)) << c.name;
    std::optional<rawhttp::Answer> a;
    auto deadline = std::chrono::steady_clock::now() + milliseconds(3000);
    while (!a && std::chrono::steady_clock::now() < deadline) {
      if (!c.drip.empty() && !cli.Send(c.drip)) break;
      a = cli.Read(milliseconds(100));
      if (cli.Closed()) break;
    }
    if (c.status) {
      ASSERT_TRUE(a) << c.name;
      EXPECT_EQ(a->status, c.status) << c.name;
    } else {
      EXPECT_FALSE(a) << c.name;
    }
    EXPECT_TRUE(cli.ClosedWithin(milliseconds(3000))) << c.name;
  }
  // A client that keeps its connection busy in time is served as usual.
  rawhttp::Client ok(port_);
  ASSERT_TRUE(ok.Send("GET /ping HTTP/1.1\r\n\r\n"));
  auto a = ok.Read(milliseconds(2000));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "/ping 0");
}

// Large bodies wait for the body budget and are handled a bounded number at a time; all are answered.
TEST_F(Transport, LargeBodiesAreBoundedButAllAnswered) {
  Limits l;
  l.bodyBudget = 600 * 1024;
  l.largeBody = 64 * 1024;
  l.largeAtOnce = 2;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0;
  Start(l, [&](const Request& r) {
    std::unique_lock<std::mutex> lock(mu);
    most = std::max(most, ++running);
    cv.notify_all();
    // Hold a moment so that overlapping handlers would be seen.
    cv.wait_for(lock, milliseconds(30), [] { return false; });
    --running;
    return Ok(r);
  });
  constexpr int kClients = 12;
  const std::string body(200 * 1024, 'x');
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      rawhttp::Client c(port_);
      c.Send("POST /big HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      auto a = c.Read(milliseconds(10000));
      if (a && a->status == 200 && a->body == "/big 204800") ++answered;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients);
  EXPECT_LE(most, 2);
  // Over the route's limit: refused before the body is read, and the client still gets the answer.
  rawhttp::Client over(port_);
  over.Send("POST /big HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n");
  auto a = over.Read(milliseconds(2000));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 413);
}

// Chunked bodies and an Expect: 100-continue are read as HTTP/1.1 has them.
TEST_F(Transport, ChunkedBodyAndContinue) {
  Start(Limits{}, Ok);
  rawhttp::Client c(port_);
  ASSERT_TRUE(c.Send("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  auto a = c.Read(milliseconds(2000));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "/c 5");
  ASSERT_TRUE(c.Send("POST /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto cont = c.Read(milliseconds(2000));
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c.Send("abcd"));
  a = c.Read(milliseconds(2000));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "/e 4");
}

using Clients = std::vector<std::unique_ptr<rawhttp::Client>>;

// `count` new connections from `from`, each kept open.
void Connect(Clients& into, int port, const char* from, int count) {
  for (int i = 0; i < count; ++i) {
    into.push_back(std::make_unique<rawhttp::Client>(port, from));
    ASSERT_TRUE(into.back()->Connected()) << from;
  }
}

size_t OpenOf(Clients& cs) {
  size_t open = 0;
  for (auto& c : cs) open += c->ClosedNow() ? 0 : 1;
  return open;
}

// One ping on a new connection from `from`, kept open in `into`; true when it was answered.
bool Ping(Clients& into, int port, const char* from, milliseconds within = milliseconds(5000)) {
  into.push_back(std::make_unique<rawhttp::Client>(port, from));
  auto& c = *into.back();
  if (!c.Connected() || !c.Send("GET /ping HTTP/1.1\r\n\r\n")) return false;
  auto a = c.Read(within);
  return a && a->status == 200;
}

// At the cap an idle connection of the address holding the most makes room, and one address holds
// at most its share, so a host that opens connections without end never locks the operator out.
TEST_F(Transport, AtTheCapTheLongestIdleMakesRoomAndOneAddressHoldsItsShare) {
  Limits l;
  l.maxConnections = 64;
  l.maxPerPeer = 16;
  Start(l, Ok);
  // One host opens far more idle connections than its share: its oldest ones make room.
  Clients flood;
  Connect(flood, port_, "127.0.0.1", 100);
  ASSERT_TRUE(support::WaitUntil([&] { return OpenOf(flood) == 16; }, milliseconds(10000))) << OpenOf(flood);

  // The operator's pings from another host are answered, each on a connection of its own.
  Clients operatorPings;
  int answered = 0;
  for (int i = 0; i < 40; ++i) answered += Ping(operatorPings, port_, "127.0.0.2") ? 1 : 0;
  EXPECT_EQ(answered, 40);

  // Four more hosts fill the cap: the addresses holding the most give room (never one below its
  // share for one above it), and a seventh still gets in.
  Clients others[4];
  const char* hosts[] = {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
  for (int i = 0; i < 4; ++i) Connect(others[i], port_, hosts[i], 16);
  Clients last;
  EXPECT_TRUE(Ping(last, port_, "127.0.0.7"));
  std::vector<size_t> held;
  ASSERT_TRUE(support::WaitUntil(
      [&] {
        held = {OpenOf(flood), OpenOf(operatorPings)};
        for (auto& o : others) held.push_back(OpenOf(o));
        size_t total = OpenOf(last);
        for (size_t h : held) total += h;
        return total <= 64;
      },
      milliseconds(10000)));
  EXPECT_LE(*std::max_element(held.begin(), held.end()), 16u) << ::testing::PrintToString(held);
  EXPECT_EQ(OpenOf(last), 1u);
}

// Clients that keep `perAddress` connections open from each address, each sending `shape` and
// nothing more, and reconnecting at once whenever the server closes one: a flood that takes back
// every slot it loses.
class Flood {
 public:
  Flood(int port, std::vector<std::string> from, int perAddress, std::string shape)
      : port_(port), from_(std::move(from)), perAddress_(perAddress), shape_(std::move(shape)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  // Connections the server has taken back since the flood began (each one reconnected).
  int Reconnects() const { return reconnects_.load(); }
  // True once every connection of the flood has been made at least once.
  bool Started() const { return started_.load(); }

 private:
  void Run() {
    std::vector<std::unique_ptr<rawhttp::Client>> conns;
    auto open = [&](const std::string& from) {
      auto c = std::make_unique<rawhttp::Client>(port_, from.c_str());
      if (c->Connected() && !shape_.empty()) c->Send(shape_);
      return c;
    };
    for (const auto& from : from_) {
      for (int i = 0; i < perAddress_ && !stop_; ++i) conns.push_back(open(from));
    }
    started_ = true;
    std::vector<pollfd> fds(conns.size());
    while (!stop_) {
      // One poll over them all: only a connection the server closed (readable) is looked at.
      for (size_t i = 0; i < conns.size(); ++i) fds[i] = pollfd{conns[i]->Fd(), POLLIN, 0};
      if (::poll(fds.data(), fds.size(), 10) < 0) continue;
      for (size_t i = 0; i < conns.size() && !stop_; ++i) {
        if (conns[i]->Connected() && !(fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
        if (conns[i]->Connected() && !conns[i]->ClosedNow()) continue;
        conns[i] = open(from_[i / static_cast<size_t>(perAddress_)]);
        ++reconnects_;
      }
    }
  }

  int port_;
  std::vector<std::string> from_;
  int perAddress_;
  std::string shape_;
  std::atomic<bool> stop_{false}, started_{false};
  std::atomic<int> reconnects_{0};
  std::thread thread_;
};

// Whatever fills the connection slots (idle connections, heads or bodies sent in part, from one
// address or from many) and however fast it takes them back, the operator is answered: at the cap
// the connections that have sent the least make room, an address never displaces one that holds
// fewer connections than it (so a console of its own gets through a flood from a few addresses),
// and a few slots are kept for the operators' addresses (the guarantee against many).
TEST_F(Transport, TheOperatorIsAnsweredThroughEveryFloodShape) {
  Limits l;
  l.maxConnections = 64;
  l.maxPerPeer = 16;
  l.reservedSlots = 4;
  Start(l, Ok, [](const std::string& peer) { return peer == std::string("\x7f\x00\x00\x01", 4); });
  struct Shape {
    const char* name;
    std::string bytes;
  };
  const Shape shapes[] = {
      {"idle", ""},
      {"half heads", "GET /ping HTTP/1.1\r\n"},
      {"half bodies", "POST /x HTTP/1.1\r\nContent-Length: 1000\r\n\r\nab"},
  };
  struct Source {
    const char* name;
    std::vector<std::string> from;
    int each;
  };
  std::vector<std::string> many;
  for (int i = 1; i <= 40; ++i) many.push_back("127.0.1." + std::to_string(i));
  const Source sources[] = {
      {"one address", {"127.0.0.2"}, 100},
      {"five addresses", {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}, 16},
      {"forty addresses", many, 3},
  };
  for (const Source& source : sources) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(std::string(source.name) + ", " + shape.name);
      Flood flood(port_, source.from, source.each, shape.bytes);
      ASSERT_TRUE(support::WaitUntil([&] { return flood.Started(); }, milliseconds(20000)));
      // The operator on the board (a reserved address) and a console on an address of its own.
      // Against many addresses each holding a few, only the reserved slots are a guarantee: a
      // console of its own competes with the flood's newcomers as one of them.
      std::vector<const char*> consoles = {"127.0.0.1"};
      if (source.from.size() < 10) consoles.push_back("127.0.0.9");
      for (const char* console : consoles) {
        int answered = 0;
        for (int i = 0; i < 12; ++i) {
          rawhttp::Client c(port_, console);
          if (!c.Connected()) continue;
          c.Send(i % 4 == 3 ? "POST /open HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}" : "GET /ping HTTP/1.1\r\n\r\n");
          auto a = c.Read(support::Scaled(milliseconds(5000)));
          answered += a && a->status == 200 ? 1 : 0;
        }
        EXPECT_EQ(answered, 12) << "from " << console;
      }
    }
  }
  const std::string scrape = metrics::DefaultRegistry().Render();
  EXPECT_NE(scrape.find("manless_http_connections_displaced_total "), std::string::npos);
  EXPECT_EQ(scrape.find("manless_http_connections_displaced_total 0\n"), std::string::npos);
}

// The same transport over TLS: a certificate of a test authority, TLS 1.2 and 1.3 only.
class TransportTls : public Transport {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/manless-servertlsXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto [cert, key] = ca_.Issue("IP:127.0.0.1", -std::chrono::hours(1), std::chrono::hours(24));
    testpki::Save(dir_ + "/ca.pem", ca_.CertPem());
    testpki::Save(dir_ + "/cert.pem", cert);
    testpki::Save(dir_ + "/key.pem", key);
    tlsCert_ = dir_ + "/cert.pem";
    tlsKey_ = dir_ + "/key.pem";
  }
  void TearDown() override {
    Transport::TearDown();
    std::filesystem::remove_all(dir_);
  }
  std::string Ca() const { return dir_ + "/ca.pem"; }
  // One ping over a new TLS connection from `from`; true when answered.
  bool TlsPing(const char* from) {
    tlshttp::Client c(port_, from, Ca(), 0, support::Scaled(milliseconds(5000)));
    return c.Send("GET /ping HTTP/1.1\r\n\r\n") && c.Read() && true;
  }

  testpki::Authority ca_{"site test CA"};
  std::string dir_;
};

// Requests over TLS 1.3 and 1.2 as over plain HTTP (kept alive, with bodies); an older protocol,
// a plain HTTP request and a client that does not trust the certificate are clean closes, and
// the server serves on.
TEST_F(TransportTls, ServesTls12And13AndClosesAnythingElseCleanly) {
  Start(Limits{}, Ok);
  for (int version : {0, TLS1_2_VERSION}) {
    tlshttp::Client c(port_, "127.0.0.1", Ca(), version);
    ASSERT_TRUE(c.Handshaken()) << version;
    EXPECT_EQ(c.Version(), version ? "TLSv1.2" : "TLSv1.3");
    ASSERT_TRUE(c.Send("GET /ping HTTP/1.1\r\n\r\nPOST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"));
    auto a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "/ping 0");
    a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "/x 3");
  }
  for (int old : {TLS1_VERSION, TLS1_1_VERSION}) {
    tlshttp::Client c(port_, "127.0.0.1", Ca(), old);
    EXPECT_FALSE(c.Handshaken()) << old;
  }
  rawhttp::Client plain(port_);
  ASSERT_TRUE(plain.Send("GET /ping HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(plain.ClosedWithin(milliseconds(5000)));
  testpki::Authority other("another CA");
  testpki::Save(dir_ + "/other.pem", other.CertPem());
  tlshttp::Client distrust(port_, "127.0.0.1", dir_ + "/other.pem");
  EXPECT_FALSE(distrust.Handshaken());
  EXPECT_TRUE(TlsPing("127.0.0.1"));
}

// A handshake that never finishes meets the head deadline, as a slow head does.
TEST_F(TransportTls, ASlowHandshakeMeetsTheHeadDeadline) {
  Limits l;
  l.head = milliseconds(300);
  Start(l, Ok);
  // Nothing at all, and the first bytes of a ClientHello.
  for (const std::string& first : {std::string(), std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)}) {
    rawhttp::Client c(port_);
    if (!first.empty()) {
      ASSERT_TRUE(c.Send(first));
    }
    EXPECT_TRUE(c.ClosedWithin(milliseconds(5000))) << first.size();
  }
  EXPECT_TRUE(TlsPing("127.0.0.1"));
}

// Floods of handshakes (idle connections, ClientHellos sent in part) from one address and from
// many take the slots as heads do: the operator's TLS consoles are answered through them.
TEST_F(TransportTls, TheOperatorIsAnsweredThroughAHandshakeFlood) {
  Limits l;
  l.maxConnections = 64;
  l.maxPerPeer = 16;
  l.reservedSlots = 4;
  Start(l, Ok, [](const std::string& peer) { return peer == std::string("\x7f\x00\x00\x01", 4); });
  std::vector<std::string> many;
  for (int i = 1; i <= 40; ++i) many.push_back("127.0.1." + std::to_string(i));
  const std::vector<std::string> five = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
  const std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  struct Source {
    const std::vector<std::string>* from;
    int each;
  };
  for (const Source& source : {Source{&five, 16}, Source{&many, 3}}) {
    for (const std::string& shape : {std::string(), hello}) {
      SCOPED_TRACE(std::to_string(source.from->size()) + " addresses, " + (shape.empty() ? "idle" : "half hellos"));
      Flood flood(port_, *source.from, source.each, shape);
      ASSERT_TRUE(support::WaitUntil([&] { return flood.Started(); }, milliseconds(20000)));
      std::vector<const char*> consoles = {"127.0.0.1"};  // as for plain floods
      if (source.from->size() < 10) consoles.push_back("127.0.0.9");
      for (const char* console : consoles) {
        int answered = 0;
        for (int i = 0; i < 8; ++i) answered += TlsPing(console) ? 1 : 0;
        EXPECT_EQ(answered, 8) << "from " << console << ", flood reconnected " << flood.Reconnects() << " times";
      }
    }
  }
}

// The transport in a process of its own (tests/api_server/fd_child.cpp) with a lowered descriptor
// limit; killed when the test ends.
class ChildServer {
 public:
  ChildServer(int softLimit, int headMs, std::string cert = "", std::string key = "") {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      std::string limit = std::to_string(softLimit), head = std::to_string(headMs);
      if (cert.empty()) {
        ::execl(SERVER_FD_CHILD, SERVER_FD_CHILD, limit.c_str(), head.c_str(), static_cast<char*>(nullptr));
      } else {
        ::execl(SERVER_FD_CHILD, SERVER_FD_CHILD, limit.c_str(), head.c_str(), cert.c_str(), key.c_str(),
                static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(out[0], &c, 1) != 1) break;
      line += c;
    }
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
  }
  ~ChildServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  // Processor time the child has used, user and system.
  double CpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i >= 14) ticks += std::atof(f.c_str());
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Raises this process's soft descriptor limit to hold `clients` connections beside a child
// server of 4096; the reason to skip when the hard limit leaves no room.
std::string RoomForClients(rlim_t clients) {
  rlimit own{};
  if (::getrlimit(RLIMIT_NOFILE, &own) != 0) return "getrlimit failed";
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 4096)
    return "hard descriptor limit " + std::to_string(own.rlim_max);
  if (own.rlim_cur != RLIM_INFINITY && own.rlim_cur < clients) {
    own.rlim_cur = own.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(own.rlim_max, 4096);
    if (::setrlimit(RLIMIT_NOFILE, &own) != 0) return "setrlimit failed";
  }
  return "";
}

// The case as it was met, with the shipped limits (a descriptor limit of 4096, as the unit sets):
// 1100 idle connections from one host, above the 1024 cap, and the operator's 40 pings from another.
TEST(TransportDescriptors, OneHostsThousandIdleConnectionsLeaveTheOperatorIn) {
  // The child's limit and this process's 1100 clients both need room under the hard limit.
  if (auto why = RoomForClients(1300); !why.empty()) GTEST_SKIP() << why;
  ChildServer child(4096, 30000);
  ASSERT_GT(child.Port(), 0);
  Clients flood;
  Connect(flood, child.Port(), "127.0.0.1", 1100);
  EXPECT_TRUE(support::WaitUntil([&] { return OpenOf(flood) == 256; }, milliseconds(20000))) << OpenOf(flood);
  Clients operatorPings;
  int answered = 0;
  for (int i = 0; i < 40; ++i) answered += Ping(operatorPings, child.Port(), "127.0.0.2") ? 1 : 0;
  EXPECT_EQ(answered, 40);
}

// The floods as they were met, at the shipped cap (1024 under a limit of 4096) and under the
// default limit (768 under 1024): heads sent in part from five addresses, each under its share,
// reconnecting when closed. Before, 0 of 80 pings and 0 of 8 opens were answered.
TEST(TransportDescriptors, HalfHeadsFromFiveAddressesLeaveTheOperatorIn) {
  if (auto why = RoomForClients(2048); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    int limit, each;
  };
  for (const Case& k : {Case{4096, 206}, Case{1024, 160}}) {
    SCOPED_TRACE("descriptor limit " + std::to_string(k.limit));
    ChildServer child(k.limit, 5000);
    ASSERT_GT(child.Port(), 0);
    Flood flood(child.Port(), {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}, k.each,
                "GET /ping HTTP/1.1\r\n");
    ASSERT_TRUE(support::WaitUntil([&] { return flood.Started(); }, milliseconds(30000)));
    for (const char* console : {"127.0.0.1", "127.0.0.9"}) {
      int answered = 0;
      for (int i = 0; i < 20; ++i) {
        rawhttp::Client c(child.Port(), console);
        c.Send(i % 5 == 4 ? "POST /open HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}" : "GET /ping HTTP/1.1\r\n\r\n");
        auto a = c.Read(support::Scaled(milliseconds(5000)));
        answered += a && a->status == 200 ? 1 : 0;
      }
      EXPECT_EQ(answered, 20) << "from " << console;
    }
  }
}

// The limit lowered while the server runs (prlimit): the cap follows it within a second or two,
// so the connections still leave the rest of the process its reserve.
TEST(TransportDescriptors, ALimitLoweredWhileServingMovesTheCap) {
  if (auto why = RoomForClients(1300); !why.empty()) GTEST_SKIP() << why;
  ChildServer child(4096, 30000);
  ASSERT_GT(child.Port(), 0);
  Clients idle;
  Connect(idle, child.Port(), "127.0.0.2", 200);
  Connect(idle, child.Port(), "127.0.0.3", 200);
  ASSERT_TRUE(support::WaitUntil([&] { return OpenOf(idle) == 400u; }, milliseconds(10000)));
  rlimit lowered{};
  ASSERT_EQ(::prlimit(child.Pid(), RLIMIT_NOFILE, nullptr, &lowered), 0);
  lowered.rlim_cur = 512;
  ASSERT_EQ(::prlimit(child.Pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
  // Cap 384: the connections above it give their slots back.
  EXPECT_TRUE(support::WaitUntil([&] { return OpenOf(idle) <= 384u; }, milliseconds(10000))) << OpenOf(idle);
  for (const char* host : {"127.0.0.4", "127.0.0.5"}) Connect(idle, child.Port(), host, 100);
  rawhttp::Client files(child.Port(), "127.0.0.1");
  ASSERT_TRUE(files.Send("GET /files HTTP/1.1\r\n\r\n"));
  auto a = files.Read(milliseconds(20000));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "100");
}

// Over TLS a client that leaves before its answer is written is an error on that connection, not
// the end of the server (OpenSSL's own socket writes would raise SIGPIPE).
TEST(TransportDescriptors, ATlsClientGoneBeforeItsAnswerLeavesTheServerUp) {
  char tmpl[] = "/tmp/manless-sigpipeXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  testpki::Authority ca("site test CA");
  auto [cert, key] = ca.Issue("IP:127.0.0.1", -std::chrono::hours(1), std::chrono::hours(24));
  testpki::Save(dir + "/ca.pem", ca.CertPem());
  testpki::Save(dir + "/cert.pem", cert);
  testpki::Save(dir + "/key.pem", key);
  ChildServer child(1024, 30000, dir + "/cert.pem", dir + "/key.pem");
  ASSERT_GT(child.Port(), 0);
  for (int i = 0; i < 3; ++i) {
    tlshttp::Client gone(child.Port(), "127.0.0.1", dir + "/ca.pem");
    ASSERT_TRUE(gone.Send("GET /big HTTP/1.1\r\n\r\n"));
  }  // closed with the answer still on its way
  std::this_thread::sleep_for(milliseconds(300));
  tlshttp::Client after(child.Port(), "127.0.0.1", dir + "/ca.pem");
  EXPECT_TRUE(after.Handshaken()) << "the server is gone";
  ASSERT_TRUE(after.Send("GET /ping HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(after.Read());
  std::filesystem::remove_all(dir);
}

// With a soft limit of 512 descriptors the cap is 384 connections, so however many connections
// come, the process still opens the files it needs.
TEST(TransportDescriptors, TheCapLeavesAReserveToTheRestOfTheProcess) {
  ChildServer child(512, 30000);
  ASSERT_GT(child.Port(), 0);
  Clients idle;
  const char* hosts[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4",
                         "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"};
  for (const char* host : hosts) Connect(idle, child.Port(), host, 75);
  rawhttp::Client files(child.Port(), "127.0.0.9");
  ASSERT_TRUE(files.Send("GET /files HTTP/1.1\r\n\r\n"));
  auto a = files.Read(milliseconds(20000));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "100");
  EXPECT_TRUE(support::WaitUntil([&] { return OpenOf(idle) <= 384u; }, milliseconds(10000))) << OpenOf(idle);
}

// Out of descriptors: an idle connection gives its descriptor to a new one; with none to give the
// loop rests instead of failing accept after accept, and new connections are served once
// descriptors come back.
TEST(TransportDescriptors, OutOfDescriptorsTheLoopRestsAndPingsStillGetThrough) {
  ChildServer child(256, 60000);
  const int port = child.Port();
  ASSERT_GT(port, 0);
  Clients idle;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Ping(idle, port, "127.0.0.1"));
  rawhttp::Client grab(port, "127.0.0.2");
  ASSERT_TRUE(grab.Send("GET /grab HTTP/1.1\r\n\r\n"));
  auto grabbed = grab.Read(milliseconds(10000));
  ASSERT_TRUE(grabbed);
  EXPECT_GT(std::atoi(grabbed->body.c_str()), 0);

  // Every descriptor is taken: idle connections make room for new ones.
  Clients pings;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Ping(pings, port, "127.0.0.3")) << i;

  // Now nothing can give its slot: every open connection has a request in a handler (a head or
  // a body sent in part would give it).
  Clients busy;
  for (Clients* group : {&idle, &pings}) {
    for (auto& c : *group) {
      if (c->ClosedNow()) continue;
      ASSERT_TRUE(c->Send("GET /ping HTTP/1.1\r\n\r\nGET /wait HTTP/1.1\r\n\r\n"));
      ASSERT_TRUE(c->Read(milliseconds(5000)));
      busy.push_back(std::move(c));
    }
  }
  ASSERT_TRUE(grab.Send("GET /ping HTTP/1.1\r\n\r\nGET /wait HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(grab.Read(milliseconds(5000)));

  // New connections wait in the backlog while the loop rests: it must not spin meanwhile.
  Clients waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<rawhttp::Client>(port, "127.0.0.4"));
    ASSERT_TRUE(waiting.back()->Send("GET /ping HTTP/1.1\r\n\r\n"));
  }
  const double before = child.CpuSeconds();
  EXPECT_FALSE(waiting[0]->Read(milliseconds(2000)));
  EXPECT_LT(child.CpuSeconds() - before, 0.5) << "the accept loop spins";

  // The handlers end and their connections fall idle: they give their slots to the waiting pings.
  for (auto& c : waiting) {
    auto a = c->Read(milliseconds(10000));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
}

}  // namespace
}  // namespace api::httpserver
