// Any bytes, under any status, as the answer to each cloud, bridge and main-engine request, served
// by the fake back office on loopback: every request must end with a result, never a crash, and an
// answer that does not decode is never taken for a success.
//
// Input: byte 0 picks the request, byte 1 the HTTP status, the rest is the answer's body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "api/answer.h"
#include "api/client.h"
#include "api/gate.h"
#include "api/main_engine.h"
#include "backoffice/backoffice.h"

namespace {

struct Cloud {
  sim::BackOffice office;
  std::mutex mu;
  int status = 200;
  std::string body;
  std::unique_ptr<api::ApiClient> client;
  std::unique_ptr<api::ApiMainEngine> engine;

  Cloud() {
    auto answer = [this](const sim::Request&) {
      std::lock_guard<std::mutex> lk(mu);
      return sim::Reply{status, body};
    };
    // Exact routes win over patterns: every path the requests use is taken over, so none of the
    // office's realistic default answers stands in for the input.
    for (const char* path :
         {"/api/v1/login", "/api/v2/gate/list", "/api/v2/gate/in/check-lpr", "/api/v2/gate/out/check-lpr",
          "/api/v2/gate/in", "/api/v2/gate/delete-transaction", "/api/v2/trigger-member-notification",
          "/api/v2/check-parking-rates", "/api/v2/gate/out", "/api/v2/gate/generate-qris",
          "/api/v2/gate/check-xendit-status", "/api/v2/gate/ask-help", "/api/v2/gate/log/tracking",
          "/api/v2/gate/out/response", "/api/gate_log", "/api/v1/main-engine/location-package/GATE-01/manless"}) {
      office.Route("GET", path, answer);
      office.Route("POST", path, answer);
    }
    office.RoutePattern("GET", ".*", answer);
    office.RoutePattern("POST", ".*", answer);
    if (office.Start() < 0) std::abort();
    client = api::NewApiClient(api::ApiClientConfig{office.BaseUrl(), 5, "user", "secret", 0});
    client->SetBrideBaseUrl(office.BaseUrl());
    engine = api::NewApiMainEngine(office.BaseUrl());
    office.ClearRequests();  // the client logs in once when made
  }
};

Cloud& TheCloud() {
  static Cloud* c = new Cloud();  // lives for the whole run; the server thread keeps answering
  return *c;
}

constexpr int kStatuses[] = {200, 200, 200, 200, 201, 400, 401, 404, 500, 502};

// The gate parameters end the process, by design, when the gate lacks a required property; such
// answers are not sent.
bool EndsTheProcess(const api::Envelope* env) {
  const auto kRequired = api::RequiredGateProperties();
  if (!env || env->status == 0) return false;
  const api::Json* list = api::Member(env->data, "gate_list");
  if (!list || !list->is_array()) return false;
  for (const auto& g : *list) {
    if (!g.is_object() || api::Text(g, "gate_id") != "GATE-01" || !api::IsText(g, "gate_id")) continue;
    const api::Json* p = api::Member(g, "property_list");
    for (const char* key : kRequired)
      if (!p || !api::Has(*p, key)) return true;
    return false;
  }
  return false;
}

// Runs request `which`; returns whether it reported success.
bool Run(Cloud& c, int which, const api::Envelope* env) {
  api::ApiClient& a = *c.client;
  switch (which) {
    case 0: {
      bool ok = !a.Login();
      if (ok && (!env || a.Token() != env->token)) std::abort();
      return ok;
    }
    case 1: {
      if (EndsTheProcess(env)) return false;
      api::Gate gate;
      api::Pinout pinout;
      return !a.GetParameters(7, "GATE-01", gate, pinout);
    }
    case 2: return !a.CheckLPR("GATE-01", "in", "car", "B1234XYZ", "2024-01-02 03:04:05").err;
    case 3: return !a.CheckLPR("GATE-01", "out", "car", "B1234XYZ", "2024-01-02 03:04:05").err;
    case 4: return !a.GateIn("GATE-01", "card", "0102", "car", "lpr", "TRX-1", "B1234XYZ", "2024-01-02").err;
    case 5: return !a.CancelGateIn("TRX-1", "GATE-01");
    case 6: return !a.MemberLock("TRX-1", "2024-01-02 03:04:05");
    case 7: return !a.CheckParkingRates("GATE-01", "TCK-1", 5000, "B1234XYZ", "lpr", "2024-01-02").err;
    case 8: return !a.GateOut("GATE-01", "TRX-1", "s", "card", "0102", "B1234XYZ", "2024-01-02", "").err;
    case 9: return !a.GenerateQRIS("TRX-1", "GATE-01", "2024-01-02").err;
    case 10: return !a.CheckXenditStatus("TRX-1").err;
    case 11: return !a.AskHelp("GATE-01", "emergency_loop", "t", "m", "B1234XYZ", "TCK-1", "TRX-1", "2024-01-02");
    case 12: return !a.LifeCycleTracking("TRK-1", "GATE-01", "code", "1", "d");
    case 13: return !a.GateResponse("out", "TRX-1");
    case 14: return !a.SendLog("GATE-01", {{"TAG", "2024-01-02 03:04:05", "line"}});
    default: {
      auto r = c.engine->MainEnginePackageCheck("GATE-01");
      if (!r.err && env) {
        const api::Json* list = api::Member(env->data, "features");
        if (r.value.features.has_value() != (list && list->is_array())) std::abort();
      }
      return !r.err;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Cloud& c = TheCloud();
  const int which = data[0] % 16;
  std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
  {
    std::lock_guard<std::mutex> lk(c.mu);
    c.status = kStatuses[data[1] % std::size(kStatuses)];
    c.body = body;
  }
  auto env = api::DecodeEnvelope(body);
  const bool ok = Run(c, which, env.err ? nullptr : &env.value);
  if (ok && env.err) std::abort();  // an undecodable answer is never a success
  for (const auto& r : c.office.Requests())
    if (r.answerStatus != 0 && r.answerBody != body) std::abort();  // the input was what got answered
  c.office.ClearRequests();
  return 0;
}
