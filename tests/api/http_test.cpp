// The one HTTP client against real loopback servers: answers over their bound, announced or not,
// are refused without being held, and the probe tells an answering host from a closed port.
#include "api/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "api/ui.h"
#include "tests/support/wait.h"

namespace api {
namespace {

class Streamer : public ::testing::Test {
 protected:
  void SetUp() override {
    // 64 MiB offered, either with its length announced or in chunks of 1 MiB with no length.
    server_.Get("/announced", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(64u << 20, 'x'), "application/json");
    });
    server_.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= (64u << 20)) {
          sink.done();
          return true;
        }
        static const std::string chunk(1u << 20, 'y');
        return sink.write(chunk.data(), chunk.size());
      });
    });
    server_.Post("/standby", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1u << 20, 'z'), "application/json");
    });
    server_.Post("/wait",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    server_.Get("/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status":1,"pad":")" + std::string(60000, 'p') + "\"}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         !server_.is_running() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(server_.is_running());
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(Streamer, AnswersOverTheirBoundAreRefusedAnswersUnderItRead) {
  // 64 MiB are read below: a sanitizer build beside other tests needs its stretched limit.
  HttpClient client(support::Scaled(std::chrono::seconds(10)));
  for (const char* path : {"/announced", "/chunked"}) {
    HttpRequest req{"GET", Url(path), {}, {}};
    auto [resp, fail] = client.Do(req);
    EXPECT_FALSE(fail.err) << path << ": " << fail.err.Text();
    EXPECT_TRUE(resp.tooLarge) << path;
    EXPECT_TRUE(resp.body.empty()) << path;
    EXPECT_EQ(TooLargeText(resp), "answer larger than 65536 bytes");
  }
  // Bounds fit their content: a 60 KB answer is read whole under the smallest one.
  HttpRequest small{"GET", Url("/small"), {}, {}};
  auto [resp, fail] = client.Do(small);
  EXPECT_FALSE(fail.err);
  EXPECT_FALSE(resp.tooLarge);
  EXPECT_EQ(resp.status, 200);
  EXPECT_GT(resp.body.size(), 60000u);
  // The same client goes on with its pooled connections.
  HttpRequest bigger{"GET", Url("/chunked"), {}, {}};
  bigger.maxAnswer = 128u << 20;
  auto whole = client.Do(bigger);
  EXPECT_FALSE(whole.first.tooLarge);
  EXPECT_EQ(whole.first.body.size(), 64u << 20);
}

// The display client is on the same client: its answers are bounded too.
TEST_F(Streamer, DisplayAnswerOverItsBoundFailsTheScreen) {
  ApiUI ui(Url(""), "1.30.0", [] { return true; });
  base::Error err = ui.Standby();
  EXPECT_EQ(err.Text(), "Post \"" + Url("/standby") + "\": answer larger than 65536 bytes");
  EXPECT_FALSE(ui.Wait("Mohon tunggu", "100"));
}

TEST_F(Streamer, ReachableOnlyWhenSomethingAnswers) {
  // The stand-in streams its large answer slowly in a sanitizer build: time enough to see it start.
  HttpClient client(support::Scaled(std::chrono::seconds(3)));
  EXPECT_TRUE(client.Reachable(Url("/small")));
  EXPECT_TRUE(client.Reachable(Url("/no-such-page")));  // a 404 is an answer
  EXPECT_TRUE(client.Reachable(Url("/announced")));     // refused for its size, but there
  server_.stop();
  thread_.join();
  thread_ = std::thread([] {});
  EXPECT_FALSE(client.Reachable(Url("/small")));
  EXPECT_FALSE(client.Reachable("not a url"));
}

}  // namespace
}  // namespace api
