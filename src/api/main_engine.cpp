/*
 * Asks the main engine over HTTP for a location's package and feature list and turns the JSON
 * answer into a PackageCheck. The object's own HttpClient makes the exchange, and the decoded
 * envelope's data fills the result. An error comes only from the exchange or the decoding; the
 * HTTP status and envelope code are just logged.
 */
#include "api/main_engine.h"

#include "api/answer.h"
#include "api/client.h"
#include "api/loggers.h"
#include "metrics/gate.h"

namespace api {

// The 10 second limit reaches the client as 10000 ms and covers the whole exchange, because the
// request below leaves its own limit at zero.
ApiMainEngine::ApiMainEngine(std::string url) : baseUrl(std::move(url)), client_(kTimeLimit) {}

std::unique_ptr<ApiMainEngine> NewApiMainEngine(const std::string& baseUrl) {
  return std::make_unique<ApiMainEngine>(baseUrl);
}

base::Result<PackageCheck> ApiMainEngine::MainEnginePackageCheck(const std::string& gateID) {
  auto& log = logClient();
  std::int64_t startMs = base::GetTimestamp();
  std::string startText = base::GetTimeStr();
  base::Result<PackageCheck> r;
  HttpRequest req;
  req.method = "GET";
  req.url = baseUrl + "/api/v1/main-engine/location-package/" + gateID + "/manless";
  req.headers = {{"Content-Type", "application/json"}};
  metrics::BackOfficeTimer timer("/api/v1/main-engine/location-package/" + gateID + "/manless");
  auto [resp, fail] = client_.Do(req);
  // A failed exchange has no HTTP status, so it is recorded as 0.
  timer.Done(fail.err ? 0 : resp.status);
  if (fail.err) {
    if (fail.stage == HttpStage::Built) {
      log.Errorf("main engine package check request failed: %s", fail.err.Text());
    } else {
      log.Errorf("main engine package check failed: %s", fail.err.Text());
    }
    r.err = fail.err;
    return r;
  }
  auto env = DecodeEnvelope(resp);
  if (env.err) {
    log.Errorf("main engine package check failed: %s", env.err.Text());
    r.err = env.err;
    return r;
  }
  const Envelope& e = env.value;
  log.Info("main engine package check status status code: ", resp.status);
  log.Info("main engine package check status err code ", e.code);
  log.Info("main engine package check status response: ", OneLine(e, true));
  LogLatency("main engine package check status", startText, startMs);
  log.Infof("main engine package check status: %s", e.message);

  const Json& d = e.data;
  r.value.gateIDResp = Text(d, "gate_id");
  r.value.pkg = Text(d, "package");
  // Without an array here features stays unset, while an empty array gives an empty list. Entries
  // that are not objects are skipped.
  if (const Json* list = Member(d, "features"); list && list->is_array()) {
    std::vector<Feature> features;
    for (const auto& f : *list) {
      if (!f.is_object()) continue;
      features.push_back(
          Feature{Text(f, "code"), Text(f, "name"), Boolean(f, "enabled"), Boolean(f, "feature_active")});
    }
    r.value.features = std::move(features);
  }
  return r;
}

}  // namespace api
