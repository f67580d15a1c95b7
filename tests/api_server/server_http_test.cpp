// The server's transport with short deadlines and a small body budget, over loopback sockets.
#include "api/server_http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/api_server/raw_client.h"

namespace api::httpserver {
namespace {

using std::chrono::milliseconds;

class Transport : public ::testing::Test {
 protected:
  void Start(Limits limits, Server::Handler handler) {
    server_ = std::make_unique<Server>(
        [](const std::string&, const std::string& path) {
          Plan p;
          p.maxBody = 1024 * 1024;
          p.onLoop = path == "/ping" || path == "/hold";  // "/hold": a test's way to stall the loop
          return p;
        },
        std::move(handler), limits);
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

}  // namespace
}  // namespace api::httpserver
