// Request bodies of every local-server route, with callbacks that succeed or fail: every input
// must give an answer (a JSON answer that parses back, or a plain-text error), never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "api/server.h"

namespace {

// Passes one request per input straight to the server's handler, with no socket involved. Byte 0
// picks the route, the content type and whether the callbacks fail; the remaining bytes are the
// body. One server is built on first use and kept for all runs, so its callbacks learn the wanted
// outcome from a global flag set before each request. The content type of the reply then decides
// which statuses are accepted.
struct Target {
  const char* method;
  const char* path;
};
const Target kTargets[] = {
    {"POST", "/api/v1/gate/set_state"},
    {"POST", "/api/v1/gate/set_lpr"},
    {"POST", "/api/v1/gate/set_nfc"},
    {"POST", "/api/v1/gate/set_nfc_status"},
    {"POST", "/api/v1/gate/set_parking_rate"},
    {"GET", "/api/v1/gate/logger"},
    {"POST", "/api/v1/gate/reset_transaction"},
    {"GET", "/api/v1/gate/ping"},
    {"POST", "/api/v1/gate/set_lock_state"},
    {"POST", "/api/v1/gate/restart_service"},
    {"GET", "/api/v1/gate/get_gate_state"},
    {"GET", "/api/v1/gate/version"},
    {"POST", "/api/v1/gate/ota"},
    {"GET", "/api/v1/gate/is-rollbackable"},
    {"POST", "/api/v1/gate/rollback"},
    {"POST", "/api/v1/gate/cv_loop_event"},
    {"POST", "/api/v1/gate/cv_loop_state"},
    {"POST", "/api/v1/gate/update-property"},
    {"POST", "/api/v1/gate/check-vehicle-lock"},
    {"POST", "/api/v1/intercom/signaling"},
    {"GET", "/api/v1/gate/manless-version"},
};
const char* const kContentTypes[] = {"application/json", "application/json; charset=utf-8", "text/plain", ""};

bool gFail = false;

// Echoing request text into the error makes the failure reply carry arbitrary input bytes too. The
// fixed prefix keeps the error text from being empty when there is nothing to echo.
base::Error Err(const std::string& echo) {
  return gFail ? base::Error("failed: " + echo) : base::Error();
}

api::ApiServer& Server() {
  // Allocated once and never deleted, so no destructor runs at process exit and the callbacks need
  // registering only once.
  static api::ApiServer* s = [] {
    auto* s = new api::ApiServer();
    s->OnSetGateState([](const api::GateStateCommand& c) { return Err(c.state + c.faceImage); });
    s->OnSetLprState([](const api::LprStateCommand& c) { return Err(c.plateNumber); });
    s->OnSetNFCState([](const api::NfcCommand& c) { return Err(c.raw); });
    s->OnSetParkingRateState([](const api::ParkingRateCommand& c) { return Err(std::to_string(c.parkingRate)); });
    s->OnResetTransactionHandlerState([](const std::string& id) { return Err(id); });
    s->OnUpdateNFCStatusState([](std::int64_t) { return Err(""); });
    // On failure the value is still filled in next to the error, so the handler gets both at once.
    s->OnGetLogHandlerState([](const api::LogQuery& q) { return base::Result<std::string>{q.tag, Err(q.tag)}; });
    s->OnSetLockGateState([](const std::string& st) { return Err(st); });
    s->OnSetRestartServiceState([] { return Err(""); });
    s->OnGetGateStateState([] { return base::Result<api::GateStateAnswer>{{"closed", "lock"}, Err("")}; });
    s->OnFirmwareUpdateState([](const std::string& u) { return base::Result<std::string>{u, Err(u)}; });
    s->OnIsRollbackableState([] { return base::Result<bool>{gFail, Err("")}; });
    s->OnRollbackState([] { return base::Result<api::RollbackAnswer>{{}, Err("")}; });
    s->OnCVLoopEvent([](const std::string& st, const std::string& ty) { return Err(st + ty); });
    s->OnCVLoopState([](bool, bool) { return Err(""); });
    s->OnUpdateProperty([](std::int64_t, const api::GatePropertyUpdate& u) {
      return base::Result<std::int64_t>{0, Err(u.GateID.value_or(""))};
    });
    s->OnVehicleLockCheck([](bool) { return Err(""); });
    s->OnIntercomEvent([](const std::string& sdp) { return base::Result<std::string>{sdp, Err(sdp)}; });
    s->OnGetManlessVersion([] { return base::Result<api::ManlessVersionInfo>{{}, Err("")}; });
    return s;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The three choices share byte 0: 0x35 is 53, and 53 % 21 picks entry 11, the version route; 53
  // >> 5 is 1, the JSON type with a charset; bit 0x10 is set, so callbacks fail.
  const Target& t = kTargets[data[0] % std::size(kTargets)];
  const char* ct = kContentTypes[(data[0] >> 5) % std::size(kContentTypes)];
  gFail = (data[0] & 0x10) != 0;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

  api::ServerReply r = Server().Handle(t.method, t.path, ct, body);
  if (r.contentType == "application/json") {
    // With exceptions turned off, a body that does not parse comes back as a discarded value,
    // which the next check turns into an abort.
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || r.status != 200) std::abort();
  } else if (r.status != 500 && r.status != 422) {
    std::abort();
  }
  return 0;
}
