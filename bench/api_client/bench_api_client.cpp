// The client's own cost per request against a loopback server: a pooled handle that reuses its
// connection, against a fresh client (and connection) for every request. The raw exchange with
// libcurl alone is the floor both are compared with.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <iostream>

#include "api/client.h"
#include "api/http.h"
#include "api/loggers.h"
#include "sim/backoffice/backoffice.h"

namespace {

sim::BackOffice& Server() {
  static sim::BackOffice* bo = [] {
    auto* b = new sim::BackOffice();
    b->Start();
    // Keep the recorder from growing without bound during long runs.
    b->Route("POST", "/api/v2/gate/ask-help", [b](const sim::Request&) {
      b->ClearRequests();
      return sim::JsonReply({{"code", 200}, {"status", 1}, {"message", "help sent"}});
    });
    return b;
  }();
  return *bo;
}

api::HttpRequest Req() {
  api::HttpRequest r;
  r.method = "POST";
  r.url = Server().BaseUrl() + "/api/v2/gate/ask-help";
  r.body = "date=d&gate_id=G1&lpr_data=&source=MANLESS&ticket_id=&transaction_id=&type=t";
  r.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  return r;
}

// Transport only, reused connection.
void BM_HttpReused(benchmark::State& state) {
  api::HttpClient c(std::chrono::seconds(5));
  auto req = Req();
  for (auto _ : state) benchmark::DoNotOptimize(c.Do(req));
}
BENCHMARK(BM_HttpReused)->UseRealTime();

// Transport only, a new connection for each request.
void BM_HttpNewConnection(benchmark::State& state) {
  auto req = Req();
  for (auto _ : state) {
    api::HttpClient c(std::chrono::seconds(5));
    benchmark::DoNotOptimize(c.Do(req));
  }
}
BENCHMARK(BM_HttpNewConnection)->UseRealTime();

// A whole help request: form, headers, token lock, decoding and the six log lines.
void BM_AskHelpReused(benchmark::State& state) {
  api::ApiClientConfig cfg{Server().BaseUrl(), 5, "gate-user", "gate-pass", 0};
  auto c = api::NewApiClient(cfg);
  for (auto _ : state) benchmark::DoNotOptimize(c->AskHelp("G1", "t", "", "", "", "", "", "d"));
}
BENCHMARK(BM_AskHelpReused)->UseRealTime();

// The client-side work alone, without the network: form encoding and answer decoding.
void BM_EncodeAndDecode(benchmark::State& state) {
  const std::string answer =
      R"({"code":200,"status":1,"message":"success","data":{"transaction_id":"TRX-0001","plate_number":"B1234XYZ",)"
      R"("lpr_data":"LPR-0001","image":{"license_plate":"a","vehicle":"b","face":"c"},"ipl_amount":["5000"],)"
      R"("lpr_detected":1,"is_member":0,"is_membership":0}})";
  for (auto _ : state) {
    api::Form f;
    f.Set("gate_id", "G1").Set("vehicle_type", "MOBIL").Set("plate_number", "").Set("date", "2025-03-07 08:05:09.25");
    benchmark::DoNotOptimize(f.Encode());
    auto e = api::DecodeEnvelope(answer);
    benchmark::DoNotOptimize(api::Text(e.value.data, "plate_number"));
  }
}
BENCHMARK(BM_EncodeAndDecode);

}  // namespace

int main(int argc, char** argv) {
  // Exchange log lines go to the console; keep them out of the figures' output.
  if (!freopen("/dev/null", "w", stdout)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
