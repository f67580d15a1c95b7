// Memory under oversized answers: a loopback server (a child process, so its buffers are not
// counted) answers every cloud request with 50 MB, announced by Content-Length or streamed in
// chunks without one. The client refuses each at its bound; the figures are the client process's
// resident memory before, at its peak and after, and the time per answer.
//
//   answer_rss [answers=50] [threads=1] [unbounded]
//
// "unbounded" reads every answer whole (through the same client with a bound above 50 MB) for
// comparison.
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/http.h"
#include "api/loggers.h"

namespace {

constexpr size_t kAnswer = 50u << 20;
constexpr size_t kChunk = 1u << 20;

long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

[[noreturn]] void Serve(httplib::Server& s) {
  static const std::string chunk(kChunk, 'x');
  auto streamed = [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= kAnswer) {
        sink.done();
        return true;
      }
      return sink.write(chunk.data(), chunk.size());
    });
  };
  auto announced = [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kAnswer, "application/json", [](size_t offset, size_t length, httplib::DataSink& sink) {
      (void)offset;
      return sink.write(chunk.data(), std::min(length, chunk.size()));
    });
  };
  s.Post("/api/v1/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":1,"token":"t"})", "application/json");
  });
  s.Post("/api/v2/check-parking-rates", streamed);
  s.Post("/api/v2/gate/out", announced);
  s.Post("/raw", streamed);
  s.listen_after_bind();
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int answers = argc > 1 ? std::atoi(argv[1]) : 50;
  int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  bool unbounded = argc > 3 && std::string(argv[3]) == "unbounded";

  httplib::Server server;
  int port = server.bind_to_any_port("127.0.0.1");
  pid_t child = fork();
  if (child == 0) Serve(server);
  server.stop();
  const std::string root = "http://127.0.0.1:" + std::to_string(port);

  // Quiet loggers: the figures are the only output.
  std::freopen("/dev/null", "w", stdout);
  api::ApiClientConfig cfg{root, 30, "u", "p", 0};
  std::unique_ptr<api::ApiClient> client;
  for (int i = 0; i < 200 && !client; ++i) {
    auto c = api::NewApiClient(cfg);
    if (!c->Token().empty())
      client = std::move(c);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  api::HttpClient raw(std::chrono::seconds(30));
  if (!client) {
    std::fprintf(stderr, "no server\n");
    return 1;
  }

  const long before = StatusKb("VmRSS:");
  ResetPeak();
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  int refused = 0, other = 0;
  std::mutex mu;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = t; i < answers; i += threads) {
        bool tooLarge = false;
        if (unbounded) {
          api::HttpRequest req{"POST", root + "/raw", {}, "x"};
          req.maxAnswer = kAnswer + 1;
          auto [resp, fail] = raw.Do(req);
          tooLarge = resp.body.size() != kAnswer;
        } else if (i % 2) {
          auto r = client->CheckParkingRates("G1", "T", 0, "B1", "", "d");
          tooLarge = r.err.Text() == "912";
        } else {
          // Gate-out logs 912 and hands back the decoding error itself.
          auto r = client->GateOut("G1", "T", "", "", "", "B1", "d", "");
          tooLarge = r.err.Text().find("answer larger than") != std::string::npos;
        }
        std::lock_guard<std::mutex> lk(mu);
        (tooLarge ? refused : other)++;
      }
    });
  }
  for (auto& w : workers) w.join();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const long peak = StatusKb("VmHWM:");
  const long after = StatusKb("VmRSS:");
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);

  std::fprintf(stderr,
               "%s answers=%d threads=%d refused=%d read_whole=%d  rss_before=%.1f MB  rss_peak=%.1f MB  "
               "rss_after=%.1f MB  per_answer=%.1f ms\n",
               unbounded ? "unbounded" : "bounded", answers, threads, refused, other, before / 1024.0, peak / 1024.0,
               after / 1024.0, ms / answers);
  return 0;
}
