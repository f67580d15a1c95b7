// The dashboard's event stream read by real HTTP clients on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "logger/task.h"
#include "sim/dashboard/event_hub.h"
#include "sim/dashboard/server.h"

namespace sim::dashboard {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Checks cond every 5 ms on the calling thread, the first time before any sleep. Past the limit it
// asks once more, so a condition that came true during the last sleep still counts. cond may have
// side effects: the slow-page test publishes from inside it.
template <class F>
bool PollFor(F cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Reads "/events" like a browser does and keeps every event with its id.
class Reader {
 public:
  explicit Reader(int port) {
    task_ = logger::Spawn("sse-reader", [this, port] {
      httplib::Client cli("127.0.0.1", port);
      // A read that gets nothing for 5 s ends the Get, which also bounds how long Stop can wait on
      // a silent stream.
      cli.set_read_timeout(5, 0);
      cli.Get("/events", [this](const char* data, size_t n) {
        std::lock_guard<std::mutex> lk(mu_);
        // Network chunks do not line up with events, so an unfinished tail stays in buf_ until the
        // next chunk completes it.
        buf_.append(data, n);
        for (size_t end; (end = buf_.find("\n\n")) != std::string::npos;) {
          std::string frame = buf_.substr(0, end);
          buf_.erase(0, end + 2);
          if (frame.rfind("id: ", 0) != 0) continue;  // a keep-alive comment
          // For "id: 7\ndata: {}" nl is 5: the id is the one character from 4, and the JSON starts
          // at 12, past the newline and the six characters of "data: ".
          auto nl = frame.find('\n');
          ids_.push_back(std::stoull(frame.substr(4, nl - 4)));
          events_.push_back(json::parse(frame.substr(nl + 7)));
        }
        // Returning false makes httplib abandon the otherwise endless response. The flag is looked
        // at only when a chunk arrives.
        return !stop_;
      });
      ended_ = true;
    });
  }
  ~Reader() { Stop(); }
  void Stop() {
    // The flag has to be set before the join, or the thread would go on reading. A second call
    // finds nothing to join, so the destructor may follow an explicit Stop.
    stop_ = true;
    if (task_.joinable()) task_.join();
  }
  // Hands out a copy taken under the lock, so a test can index it while the thread keeps
  // appending.
  std::vector<json> Events() const {
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
  }
  std::vector<std::uint64_t> Ids() const {
    std::lock_guard<std::mutex> lk(mu_);
    return ids_;
  }
  // Counts without copying: a slow sanitizer build must not spend the wait copying events.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 5s) const {
    return PollFor(
        [&] {
          std::lock_guard<std::mutex> lk(mu_);
          return events_.size() >= n;
        },
        limit);
  }
  bool Ended() const { return ended_; }

 private:
  // Guards buf_, events_ and ids_, which the reader thread fills while the test thread looks. It
  // is mutable because the const getters lock it too.
  mutable std::mutex mu_;
  std::string buf_;
  std::vector<json> events_;
  std::vector<std::uint64_t> ids_;
  std::atomic<bool> stop_{false}, ended_{false};
  std::thread task_;
};

class EventStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(hub_, [this](const json& a) {
      // Recorded before the answer is returned, so a test that has its reply can look at actions_.
      actions_.push_back(a);
      return json{{"ok", true}};
    });
    // Start's result tests false on success. A fatal failure here keeps the test body from running
    // without a server.
    ASSERT_FALSE(server_->Start());
  }
  // Members are destroyed in reverse order, so server_ goes first, while the hub and the actions_
  // its callback writes to still exist.
  EventHub hub_{64, 100};
  std::vector<json> actions_;
  std::unique_ptr<Server> server_;
};

TEST_F(EventStreamTest, SnapshotThenEveryEventInOrder) {
  // Superseded by the third event, which has the same key: three published events make a snapshot
  // of two.
  hub_.Publish({{"type", "pins"}, {"key", "pins/in"}, {"loop1", false}});
  hub_.Publish({{"type", "log"}, {"n", 0}});
  hub_.Publish({{"type", "pins"}, {"key", "pins/in"}, {"loop1", true}});
  Reader r(server_->Port());
  // The snapshot: the keyless event and only the latest state of the key, in publishing order.
  ASSERT_TRUE(r.WaitFor(2));
  ASSERT_TRUE(PollFor([&] { return hub_.Subscribers() == 1; }, 5s));
  // The byte 0xff is not valid UTF-8, and json's dump throws on it by default. All 40 arriving
  // shows that such text does not break the stream.
  for (int i = 1; i <= 40; ++i) hub_.Publish({{"type", "log"}, {"n", i}, {"text", std::string("bad \xff byte")}});
  ASSERT_TRUE(r.WaitFor(42));
  auto events = r.Events();
  auto ids = r.Ids();
  EXPECT_EQ(events[0]["n"], 0);
  EXPECT_EQ(events[1]["loop1"], true);
  // Two snapshot events come first, so live event i sits at index i + 1: n = 1 at 2 and n = 40 at
  // 41.
  for (int i = 1; i <= 40; ++i) EXPECT_EQ(events[static_cast<size_t>(i + 1)]["n"], i);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(events.size(), 42u);
}

TEST_F(EventStreamTest, SlowPageIsDroppedAndOthersKeepUp) {
  Reader fast(server_->Port());
  // A page that asks for the stream and never reads: a small receive buffer fills quickly.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(server_->Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The receive buffer is set before this call because TCP settles its window scaling during the
  // handshake.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string get = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(fd, get.data(), get.size()), static_cast<ssize_t>(get.size()));
  // Both pages must be subscribed before the flood starts, or the fast one could miss live events
  // and the slow one might not be there to drop.
  ASSERT_TRUE(PollFor([&] { return hub_.Subscribers() == 2; }, 5s));

  const std::string big(32 * 1024, 'x');
  int sent = 0;
  // Publishing never waits for a page: it goes on until the slow one is dropped.
  ASSERT_TRUE(PollFor(
      [&] {
        // One event goes out per poll, so the 5 ms pause paces the flood and lets the fast reader
        // keep up. sent counts every event published.
        hub_.Publish({{"type", "log"}, {"n", ++sent}, {"text", big}});
        return hub_.DroppedCount() == 1;
      },
      20s));
  // Published after the drop, to show that the remaining subscriber is still served.
  hub_.Publish({{"type", "log"}, {"n", ++sent}, {"text", "last"}});
  ASSERT_TRUE(fast.WaitFor(static_cast<size_t>(sent), 20s));
  auto events = fast.Events();
  EXPECT_EQ(events.back()["n"], sent);
  EXPECT_EQ(hub_.Subscribers(), 1u);
  ::close(fd);
}

TEST_F(EventStreamTest, ReconnectStartsFromAFreshSnapshot) {
  {
    // The inner block ends this reader, and its destructor joins the thread before the next events
    // are published.
    Reader first(server_->Port());
    hub_.Publish({{"type", "state"}, {"key", "state/out"}, {"v", 1}});
    ASSERT_TRUE(first.WaitFor(1));
  }
  for (int v = 2; v <= 5; ++v) hub_.Publish({{"type", "state"}, {"key", "state/out"}, {"v", v}});
  hub_.Publish({{"type", "ticket"}, {"text", "T1"}});
  Reader again(server_->Port());
  ASSERT_TRUE(again.WaitFor(2));
  auto events = again.Events();
  // The four updates share a key and collapse into v = 5, so with the ticket there are two events,
  // not a replay of all that was missed.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["v"], 5);
  EXPECT_EQ(events[1]["text"], "T1");
}

// Each kind of event, per gate, keeps a bound of its own: hours of periodic requests and of the
// dashboard's own questions in the log push out neither a gate's tickets nor another gate's log.
TEST(EventHistory, EachKindKeepsItsOwnBound) {
  // Here 50 is the bound for a kind without one of its own, and tickets get 3: of n = 0 to 4 the
  // last three stay.
  EventHub hub(64, 50, {{"ticket", 3}});
  for (int i = 0; i < 5; ++i) hub.Publish({{"type", "ticket"}, {"gate", "in"}, {"n", i}});
  hub.Publish({{"type", "log"}, {"gate", "in"}, {"lines", {"loop 1 detected"}}});
  hub.Publish({{"type", "log"}, {"gate", "out"}, {"lines", {"reset control."}}});
  hub.Publish({{"type", "help"}, {"gate", "in"}, {"outcome", "failed"}});
  for (int i = 0; i < 1000; ++i) {
    hub.Publish({{"type", "request"}, {"gate", "in"}, {"history", "periodic"}, {"n", i}});
    // The "history" field sets these apart from the plain log of the same gate, so a thousand of
    // them leave that single line in place.
    hub.Publish({{"type", "log"}, {"gate", "in"}, {"history", "own"}, {"n", i}});
    hub.Publish({{"type", "state"}, {"key", "state/in"}, {"n", i}});
  }
  auto sub = hub.Subscribe();
  std::string snap;
  ASSERT_EQ(sub->Take(snap, 1s), Subscriber::Next::Events);
  std::map<std::string, int> kinds;
  std::vector<int> tickets;
  // Walks the snapshot by its "data: " markers: the JSON runs from six characters past the marker
  // to the end of the line, and the step of 6 keeps find from matching the same marker again.
  for (size_t at = 0; (at = snap.find("data: ", at)) != std::string::npos; at += 6) {
    const json e = json::parse(snap.substr(at + 6, snap.find('\n', at) - at - 6));
    // Absent fields count as empty, so a state event, which has no gate, is counted under
    // "state//".
    ++kinds[e.value("type", "") + "/" + e.value("gate", "") + "/" + e.value("history", "")];
    if (e["type"] == "ticket") tickets.push_back(e["n"]);
  }
  EXPECT_EQ(tickets, (std::vector<int>{2, 3, 4}));  // the newest three, in order
  EXPECT_EQ(kinds["log/in/"], 1);
  EXPECT_EQ(kinds["log/out/"], 1);
  EXPECT_EQ(kinds["help/in/"], 1);
  EXPECT_EQ(kinds["request/in/periodic"], 50);
  EXPECT_EQ(kinds["log/in/own"], 50);
  EXPECT_EQ(kinds["state//"], 1);
}

TEST_F(EventStreamTest, PageAndActions) {
  httplib::Client cli("127.0.0.1", server_->Port());
  auto page = cli.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("EventSource(\"/events\")"), std::string::npos);
  // In turn: an empty body, no JSON, JSON that is no object, an object without "do", and a "do"
  // that is no string.
  for (const char* bad : {"", "not json", "[]", R"({"gate":"in"})", R"({"do":3})"}) {
    auto r = cli.Post("/action", bad, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
  }
  // Without a sound source, and with numbers that are not numbers, there is no sound.
  for (const char* bad : {"/sound?gate=in&first=0&frames=10", "/sound?gate=in&first=-1&frames=10", "/sound"}) {
    auto r = cli.Get(bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
  }
  auto ok = cli.Post("/action", R"({"do":"arrive","gate":"in"})", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // Exactly one recorded action also shows that none of the five refused bodies reached the
  // callback.
  ASSERT_EQ(actions_.size(), 1u);
  EXPECT_EQ(actions_[0]["do"], "arrive");
}

}  // namespace
}  // namespace sim::dashboard
