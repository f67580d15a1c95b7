/*
 * Answers the HTTP requests that control and query a gate. Handle looks up method and path in a
 * fixed table and runs the route's method, which decodes the body if it needs one, fetches the
 * callback stored by the matching On... setter and runs it through Call. Callbacks work on the
 * request thread, and what they throw is turned into an error. Failed commands are reported inside
 * the JSON body with HTTP status 200, so clients must read the status field. What happens without
 * a callback differs by route: simple commands report success, others report failure. Refused
 * builds the 403 replies in the shape that each route's clients expect.
 */
#include "api/server.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "api/loggers.h"
#include "api/server_decode.h"
#include "base/gofmt.h"
#include "metrics/gate.h"

namespace api {

using nlohmann::json;
using namespace serverwire;

namespace {

// The HTTP status is 200 even when the JSON tells of a failure. A caller that needs another status
// changes it on the returned reply, as Refused does.
ServerReply JsonReply(const json& j) {
  // Error texts may echo bytes of a broken body; they must not break the answer's encoding.
  return ServerReply{200, "application/json", j.dump(-1, ' ', false, json::error_handler_t::replace)};
}

// The reply for a body the route could not decode: plain text, 500 or 422.
ServerReply BodyErrorReply(const BodyError& e) {
  return ServerReply{e.status, "text/plain; charset=utf-8", e.text};
}

// The two fields shared by the plain answers. Handlers add their own keys, such as data or
// position, to the returned object.
json Standard(bool status, const std::string& message) {
  return json{{"status", status}, {"message", message}};
}

// A command route's answer and its closing log line.
ServerReply CommandAnswer(const base::Error& err, const std::string& failLine, logger::Level failLevel,
                          const std::string& successLine) {
  // The callback's own error text goes to the client, while failLine goes only to the log.
  if (err) {
    logServer().Logf(failLevel, "%s", failLine);  // the line carries request values
    return JsonReply(Standard(false, err.Text()));
  }
  // An empty successLine means that success is not logged, which updateNFCStatus uses.
  if (!successLine.empty()) logServer().Info(successLine);
  return JsonReply(Standard(true, "success"));
}

// Builds a failed result for both kinds of callback return type: a plain base::Error, or a struct
// with an err member. The branch is chosen at compile time, so a type only has to fit its own one.
// The struct is value-initialised, which leaves its value at the default; isRollbackable depends
// on that to read false after an exception.
template <class R>
R Failed(const std::string& text) {
  if constexpr (std::is_same_v<R, base::Error>) {
    return base::Error(text);
  } else {
    R r{};
    r.err = base::Error(text);
    return r;
  }
}

// Runs a callback on the request thread; anything it throws becomes its error.
template <class F, class... A>
auto Call(const char* route, const F& fn, const A&... a) -> decltype(fn(a...)) {
  using R = decltype(fn(a...));
  // The second catch is needed for thrown objects that do not derive from std::exception. Without
  // it they would leave the handler and pass through Handle, so no reply would be made and the
  // request would not be counted.
  try {
    return fn(a...);
  } catch (const std::exception& e) {
    logServer().Errorf("%s: handler threw: %s", route, e.what());
    return Failed<R>(e.what());
  } catch (...) {
    logServer().Errorf("%s: handler threw an unknown exception", route);
    return Failed<R>("unknown exception");
  }
}

// Shared by the version and rollback answers, including the refused ones, so that these report the
// same two keys.
json VersionData() {
  return json{{"version", kProgramVersion}, {"change_log", kProgramChangeLog}};
}

}  // namespace

// The check-vehicle-lock path is written without its leading slash; routes are completed to
// absolute paths when they are registered.
const ApiServer::Route ApiServer::kRoutes[] = {
    {"POST", "/api/v1/gate/set_state", &ApiServer::setGateStateHandler},
    {"POST", "/api/v1/gate/set_lpr", &ApiServer::setLprStateHandler},
    {"POST", "/api/v1/gate/set_nfc", &ApiServer::SetNFCHandler},
    {"POST", "/api/v1/gate/set_nfc_status", &ApiServer::updateNFCStatus},
    {"POST", "/api/v1/gate/set_parking_rate", &ApiServer::setParkingRateHandler},
    {"GET", "/api/v1/gate/logger", &ApiServer::getLoggerHandler},
    {"POST", "/api/v1/gate/reset_transaction", &ApiServer::ResetTransaction},
    {"GET", "/api/v1/gate/ping", &ApiServer::pingManlessHandler},
    {"POST", "/api/v1/gate/set_lock_state", &ApiServer::setLockGateState},
    {"POST", "/api/v1/gate/restart_service", &ApiServer::setRestartServiceState},
    {"GET", "/api/v1/gate/get_gate_state", &ApiServer::getGateStateHandler},
    {"GET", "/api/v1/gate/version", &ApiServer::getFirmwareVersion},
    {"POST", "/api/v1/gate/ota", &ApiServer::firwareUpdate},
    {"GET", "/api/v1/gate/is-rollbackable", &ApiServer::isRollbackable},
    {"POST", "/api/v1/gate/rollback", &ApiServer::rollback},
    {"POST", "/api/v1/gate/cv_loop_event", &ApiServer::cvLoopEvent},
    {"POST", "/api/v1/gate/cv_loop_state", &ApiServer::cvLoopState},
    {"POST", "/api/v1/gate/update-property", &ApiServer::updateProperty},
    {"POST", "api/v1/gate/check-vehicle-lock", &ApiServer::vehicleLockCheck},
    {"POST", "/api/v1/intercom/signaling", &ApiServer::intercomEventHandler},
    {"GET", "/api/v1/gate/manless-version", &ApiServer::getManlessVersion},
    {"GET", "/metrics", &ApiServer::metricsHandler},
};

// The table is static, so the span stays valid after the call.
std::span<const ApiServer::Route> ApiServer::Routes() {
  return kRoutes;
}

// Gives the one form used for registration and metrics: "api/v1/gate/check-vehicle-lock" gets a
// slash in front, while a path that already has one is returned unchanged.
std::string ApiServer::RoutePath(const char* path) {
  return path[0] == '/' ? path : std::string("/") + path;
}

// Takes the part behind the last slash, in table order: "/api/v1/intercom/signaling" gives
// "signaling" and "/metrics" gives "metrics". Two routes with the same last part would give the
// same name twice, since nothing is filtered.
std::vector<std::string> ApiServer::RouteNames() {
  std::vector<std::string> names;
  for (const Route& r : kRoutes) {
    std::string p = RoutePath(r.path);
    names.push_back(p.substr(p.rfind('/') + 1));
  }
  return names;
}

// Builds the 403 answer with the keys that the route's normal answer has, so a client that reads
// those fields still finds them. Paths without a special case, unknown ones included, get the
// plain status and message. When the keys of a route's answer change, the matching branch here
// must change too.
ServerReply ApiServer::Refused(const std::string& path) {
  constexpr const char* kForbidden = "forbidden";
  auto reply = [](const json& j) {
    ServerReply r = JsonReply(j);
    r.status = 403;
    return r;
  };
  auto is = [&](const char* route) { return IsRoutePath(route, path); };
  if (is("/api/v1/gate/update-property") || is("api/v1/gate/check-vehicle-lock"))
    return reply(json{{"status", false}, {"code", 403}, {"message", kForbidden}});
  if (is("/api/v1/gate/manless-version")) {
    // These are the six keys that getManlessVersion returns, all with empty values.
    json data{{"gate", ""},       {"location", ""},      {"manless_version", ""}, {"ota_manless_version", ""},
              {"fe_version", ""}, {"ota_fe_version", ""}};
    return reply(json{{"status", false}, {"code", 403}, {"message", kForbidden}, {"data", data}});
  }
  // Same three keys as in intercomEventHandler; there is no status field on this route.
  if (is("/api/v1/intercom/signaling")) return reply(json{{"sdp", ""}, {"code", 403}, {"message", kForbidden}});
  json j = Standard(false, kForbidden);
  if (is("/api/v1/gate/is-rollbackable") || is("/api/v1/gate/rollback")) {
    json data = VersionData();
    data["rollback_version"] = kRollbackVersion;
    // The two routes spell this key differently, and the refusal follows each one:
    // "rolback_change_log" for rollback and "rollback_change_log" for is-rollbackable.
    data[is("/api/v1/gate/rollback") ? "rolback_change_log" : "rollback_change_log"] = kRollbackChangeLog;
    j["data"] = data;
  }
  return reply(j);
}

// Exact comparison, so a trailing slash or a query string in the path does not match. For a route
// written without its leading slash, the path must start with one and the rest must equal the
// route: "/api/v1/gate/check-vehicle-lock" matches, the same text without the slash does not.
bool ApiServer::IsRoutePath(const char* route, const std::string& path) {
  if (route[0] == '/') return path == route;
  return !path.empty() && path[0] == '/' && path.compare(1, std::string::npos, route) == 0;
}

// The setters from here on share one pattern: the function is taken by value and moved into the
// Callbacks member that the route's handler reads. A pointer to the wrong member would compile if
// the function types agree, and would connect the callback to another route.
void ApiServer::OnSetGateState(SetGateStateFn fn) {
  set(&Callbacks::onSetGateStateHandler, std::move(fn));
}
void ApiServer::OnSetLprState(SetLprStateFn fn) {
  set(&Callbacks::onSetLprStateHandler, std::move(fn));
}
void ApiServer::OnSetNFCState(SetNfcFn fn) {
  set(&Callbacks::onSetNFCHandler, std::move(fn));
}
void ApiServer::OnSetParkingRateState(SetParkingRateFn fn) {
  set(&Callbacks::onSetParkingRateHandler, std::move(fn));
}
// The callback receives the gate_id of the request and nothing else.
void ApiServer::OnResetTransactionHandlerState(ResetTransactionFn fn) {
  set(&Callbacks::onResetTransactionHandler, std::move(fn));
}
void ApiServer::OnUpdateNFCStatusState(UpdateNfcStatusFn fn) {
  set(&Callbacks::onUpdateNFCStatusHandler, std::move(fn));
}
void ApiServer::OnGetLogHandlerState(GetLogFn fn) {
  set(&Callbacks::onGetLogHandler, std::move(fn));
}
void ApiServer::OnSetLockGateState(SetLockGateFn fn) {
  set(&Callbacks::onSetLockGate, std::move(fn));
}
void ApiServer::OnSetRestartServiceState(RestartServiceFn fn) {
  set(&Callbacks::onRestartService, std::move(fn));
}
void ApiServer::OnGetGateStateState(GetGateStateFn fn) {
  set(&Callbacks::onGetStateHandler, std::move(fn));
}
// The callback receives the URL from the request and returns the version text that the reply
// shows.
void ApiServer::OnFirmwareUpdateState(FirmwareUpdateFn fn) {
  set(&Callbacks::onFirmwareUpdateHandler, std::move(fn));
}
// While no function is set, the route answers that the firmware is not rollbackable.
void ApiServer::OnIsRollbackableState(IsRollbackableFn fn) {
  set(&Callbacks::onIsRollbackableHandler, std::move(fn));
}
void ApiServer::OnRollbackState(RollbackFn fn) {
  set(&Callbacks::onRollbackHandler, std::move(fn));
}
void ApiServer::OnCVLoopEvent(CVLoopEventFn fn) {
  set(&Callbacks::onCVLoopEventHandler, std::move(fn));
}
void ApiServer::OnCVLoopState(CVLoopStateFn fn) {
  set(&Callbacks::onCVLoopStateHandler, std::move(fn));
}
// While no function is set, the route answers with code 400 instead of success.
void ApiServer::OnUpdateProperty(UpdatePropertyFn fn) {
  set(&Callbacks::onUpdatePropertyHandler, std::move(fn));
}
void ApiServer::OnVehicleLockCheck(VehicleLockCheckFn fn) {
  set(&Callbacks::onVehicleLockCheckHandler, std::move(fn));
}
// The callback receives the caller's sdp text and returns the sdp text for the reply.
void ApiServer::OnIntercomEvent(IntercomEventFn fn) {
  set(&Callbacks::onIntercomEventHandler, std::move(fn));
}
void ApiServer::OnGetManlessVersion(GetManlessVersionFn fn) {
  set(&Callbacks::onGetManlessVersionHandler, std::move(fn));
}

// The first entry with the same method and path wins. A known path with the wrong method finds no
// entry and gets the same 404 as an unknown path.
ServerReply ApiServer::Handle(const std::string& method, const std::string& path, const std::string& contentType,
                              const std::string& body) const {
  for (const Route& r : kRoutes) {
    if (method == r.method && IsRoutePath(r.path, path)) {
      // The handler must run before the request is counted, because the reply's status is one of
      // the metric's labels.
      ServerReply reply = (this->*r.fn)(contentType, body);
      // The label comes from the table, in its completed form, and not from the request.
      CountRequest(RoutePath(r.path), reply.status);
      return reply;
    }
  }
  // Unknown paths share the label "other". Using the requested path here would create a new time
  // series for every mistyped address.
  CountRequest("other", 404);
  return ServerReply{404, "text/plain; charset=utf-8", "Not Found"};
}

void ApiServer::CountRequest(const std::string& route, int status) {
  metrics::Gate().httpRequests.With({route, std::to_string(status)}).Inc();
}

// Handle counts a request after its handler has returned, so the rendered text cannot yet include
// the current one.
ServerReply ApiServer::metricsHandler(const std::string&, const std::string&) const {
  return ServerReply{200, metrics::kContentType, metrics::DefaultRegistry().Render()};
}

// The pattern for the command routes: a body that cannot be decoded ends with the plain text
// reply, then the request is logged and the callback is run. Without a callback err stays empty,
// and the client is told of success.
ServerReply ApiServer::setGateStateHandler(const std::string& ct, const std::string& body) const {
  SetStateRequest req;
  if (auto e = Decode(ct, body, req)) return BodyErrorReply(e);
  logServer().Infof("Gate State: %v", Text(req));
  base::Error err;
  if (auto fn = callback(&Callbacks::onSetGateStateHandler)) {
    // The values are matched by position, and many of them are texts. A changed order would still
    // compile and put a date or picture in the wrong field. The first one is passed empty.
    GateStateCommand c{"",
                       req.state,
                       req.reason,
                       req.plate_number,
                       req.in_date,
                       req.out_date,
                       req.member_name,
                       req.image.license_plate,
                       req.image.vehicle,
                       req.image.face};
    err = Call("set_state", fn, c);
  }
  // The requested state becomes part of the log lines: "open" is logged as "open gate success".
  return CommandAnswer(err, req.state + " gate failed", logger::Level::Error, req.state + " gate success");
}

ServerReply ApiServer::setLprStateHandler(const std::string& ct, const std::string& body) const {
  SetLprRequest req;
  if (auto e = Decode(ct, body, req)) return BodyErrorReply(e);
  logServer().Infof("set LPR: %v", Text(req));
  base::Error err;
  if (auto fn = callback(&Callbacks::onSetLprStateHandler)) {
    // The numeric flags become booleans by testing for more than zero, so 1 is true while 0 and -1
    // are false. The order must follow LprStateCommand.
    LprStateCommand c{req.transaction_id,   req.plate_number,  req.lpr_data,
                      req.lpr_detected > 0, req.is_member > 0, req.is_membership > 0};
    err = Call("set_lpr", fn, c);
  }
  return CommandAnswer(err, "set LPR failed", logger::Level::Error, "set LPR success");
}

ServerReply ApiServer::SetNFCHandler(const std::string& ct, const std::string& body) const {
  SetNfcRequest req;
  if (auto e = Decode(ct, body, req)) return BodyErrorReply(e);
  logServer().Infof("set NFC: %v", Text(req));
  base::Error err;
  if (auto fn = callback(&Callbacks::onSetNFCHandler)) {
    // The command is a temporary that lives until Call returns. A callback that takes it by
    // reference must copy whatever it wants to keep for later.
    err = Call("set_nfc", fn, NfcCommand{req.status, req.raw, req.card_type, req.card_number});
  }
  return CommandAnswer(err, "set NFC failed", logger::Level::Error, "set NFC success");
}

// Quieter than the other commands: the request itself is not logged, a failure is logged only at
// info level, and success leaves no line.
ServerReply ApiServer::updateNFCStatus(const std::string& ct, const std::string& body) const {
  NfcStatusRequest req;
  if (auto e = Decode(ct, body, req)) return BodyErrorReply(e);
  base::Error err;
  if (auto fn = callback(&Callbacks::onUpdateNFCStatusHandler)) err = Call("set_nfc_status", fn, req.status);
  return CommandAnswer(err, "update NFC Status Failed", logger::Level::Info, "");
}

ServerReply ApiServer::setParkingRateHandler(const std::string& ct, const std::string& body) const {
  SetParkingRateRequest req;
  if (auto e = Decode(ct, body, req)) return BodyErrorReply(e);
  logServer().Infof("set parking rate: %v", Text(req));
  base::Error err;
  if (auto fn = callback(&Callbacks::onSetParkingRateHandler)) {
    // Both amounts pass through TruncatedAmount, and the other fields go over as decoded. Several
    // neighbours are texts, so an exchange of dates, plate or pictures would not be noticed by the
    // compiler.
    ParkingRateCommand c{TruncatedAmount(req.parking_rate),
                         TruncatedAmount(req.amount_fine),
                         req.qris_value,
                         req.in_date,
                         req.out_date,
                         req.plate_number,
                         req.lpr_data,
                         req.image.license_plate,
                         req.image.vehicle,
                         req.image.face,
                         req.transaction_id,
                         req.generate_qris};
    err = Call("set_parking_rate", fn, c);
  }
  return CommandAnswer(err, "set parking rate failed", logger::Level::Error, "set parking rate success");
}

// A GET route that still reads its body: the time range and the tag are decoded from there and not
// from the path. Without a callback the default result is returned as a success.
ServerReply ApiServer::getLoggerHandler(const std::string& ct, const std::string& body) const {
  LoggerRequest req;
  if (auto e = Decode(ct, body, req)) return BodyErrorReply(e);
  logServer().Infof("get logger: %v", Text(req));
  base::Result<std::string> res;
  if (auto fn = callback(&Callbacks::onGetLogHandler)) {
    res = Call("logger", fn, LogQuery{req.date_since, req.hour_since, req.date_until, req.hour_until, req.tag});
  }
  if (res.err) {
    logServer().Error("get logger Failed");
    return JsonReply(Standard(false, res.err.Text()));
  }
  logServer().Info("get logger success");
  // The log text is added as data only on success; the failure answer above has no such key.
  json j = Standard(true, "success");
  j["data"] = res.value;
  return JsonReply(j);
}

ServerReply ApiServer::ResetTransaction(const std::string& ct, const std::string& body) const {
  ResetTransactionRequest req;
  if (auto e = Decode(ct, body, req)) return BodyErrorReply(e);
  logServer().Infof("reset transaction: %v", Text(req));
  base::Error err;
  if (auto fn = callback(&Callbacks::onResetTransactionHandler)) err = Call("reset_transaction", fn, req.gate_id);
  return CommandAnswer(err, "reset member transaction failed", logger::Level::Error,
                       "reset member transaction success");
}

// The static reply is encoded once, on the first call, and C++ guarantees that this happens only
// once even with several request threads. The return makes a copy, so a caller may change its
// reply freely.
ServerReply ApiServer::pingManlessHandler(const std::string&, const std::string&) const {
  static const ServerReply kPing = JsonReply(Standard(true, "success"));  // the busiest route
  return kPing;
}

ServerReply ApiServer::setLockGateState(const std::string& ct, const std::string& body) const {
  LockStateRequest req;
  if (auto e = Decode(ct, body, req)) return BodyErrorReply(e);
  logServer().Infof("set Manless Lock State request: %v", Text(req));
  base::Error err;
  if (auto fn = callback(&Callbacks::onSetLockGate)) err = Call("set_lock_state", fn, req.state);
  return CommandAnswer(err, "Set Manless Lock State Failed", logger::Level::Error, "set Manless Lock State success");
}

// Content type and body are ignored, so an empty request is enough. The reply is made only after
// the callback has returned; a callback that ends the process at once would leave the client
// without an answer.
ServerReply ApiServer::setRestartServiceState(const std::string&, const std::string&) const {
  logServer().Info("set manless restart service");
  base::Error err;
  if (auto fn = callback(&Callbacks::onRestartService)) err = Call("restart_service", fn);
  return CommandAnswer(err, "set manless restart failed", logger::Level::Info, "set manless restart success");
}

ServerReply ApiServer::getGateStateHandler(const std::string&, const std::string&) const {
  logServer().Info("get Gate State Request");
  base::Result<GateStateAnswer> res;
  if (auto fn = callback(&Callbacks::onGetStateHandler)) res = Call("get_gate_state", fn);
  if (res.err) {
    logServer().Error("Get Gate State failed");
    return JsonReply(Standard(false, res.err.Text()));
  }
  logServer().Info("get Gate State success");
  // Position and lock state are placed next to status and message, not under a data key as in the
  // logger and version answers.
  json j = Standard(true, "success");
  j["position"] = res.value.position;
  j["state"] = res.value.lockState;
  return JsonReply(j);
}

// Needs no callback, so it can answer before the rest of the program has registered its functions.
ServerReply ApiServer::getFirmwareVersion(const std::string&, const std::string&) const {
  json j = Standard(true, "success");
  j["data"] = VersionData();
  return JsonReply(j);
}

ServerReply ApiServer::firwareUpdate(const std::string& ct, const std::string& body) const {
  OtaRequest req;
  if (auto e = Decode(ct, body, req)) return BodyErrorReply(e);
  logServer().Infof("OTA firmware update request: %v", Text(req));
  base::Result<std::string> res;
  if (auto fn = callback(&Callbacks::onFirmwareUpdateHandler)) res = Call("ota", fn, req.ota_url);
  if (res.err) {
    logServer().Error("OTA firmware update failed: " + res.err.Text());
    return JsonReply(Standard(false, res.err.Text()));
  }
  logServer().Info("OTA firmware update success");
  json j = Standard(true, "success");
  // The version is the text returned by the callback. The change log is a fixed hint, because the
  // one known to this process belongs to the program that is still running.
  j["data"] = json{{"version", res.value}, {"change_log", "restart service to load the change log"}};
  return JsonReply(j);
}

ServerReply ApiServer::isRollbackable(const std::string&, const std::string&) const {
  bool ok = false;
  // Only the value is used. Without a callback, or when it throws, the answer is false.
  if (auto fn = callback(&Callbacks::onIsRollbackableHandler)) ok = Call("is-rollbackable", fn).value;
  // The status field holds the answer to the question here. False means that no rollback is
  // possible, and does not tell whether the check itself failed.
  json j = Standard(ok, ok ? "the manless firmware is rollbackable"
                           : "the manless firmware is NOT rollbackable, you have to rollback manually");
  json data = VersionData();
  data["rollback_version"] = kRollbackVersion;
  data["rollback_change_log"] = kRollbackChangeLog;
  j["data"] = data;
  return JsonReply(j);
}

// Three outcomes: success, an error from the callback, and no callback at all. The last two both
// give status false and differ only in the message.
ServerReply ApiServer::rollback(const std::string&, const std::string&) const {
  json j;
  if (auto fn = callback(&Callbacks::onRollbackHandler)) {
    auto res = Call("rollback", fn);
    j = res.err ? Standard(false, base::Sprintf("rollback failed. the app version is not changed. error due to: %v",
                                                res.err.Text()))
                : Standard(true, "rollback successed. restart the app to complete the process");
  } else {
    j = Standard(false,
                 "rollback failed. the app version is not changed. please check the firmware version to check the "
                 "firmware version anf change logs");
  }
  // Added in every case. After a successful rollback this still describes the running program,
  // since the change is completed by a restart.
  json data = VersionData();
  data["rollback_version"] = kRollbackVersion;
  data["rolback_change_log"] = kRollbackChangeLog;  // peers read this spelling
  j["data"] = data;
  return JsonReply(j);
}

// A body that cannot be decoded is answered with JSON and HTTP status 200, not with the plain text
// reply of the command routes. Clients of this route can always parse the answer as JSON.
ServerReply ApiServer::cvLoopEvent(const std::string& ct, const std::string& body) const {
  CvLoopEventRequest req;
  if (auto e = Decode(ct, body, req)) return JsonReply(Standard(false, e.text));
  logServer().Infof("cv as loop request: %v", Text(req));
  auto fn = callback(&Callbacks::onCVLoopEventHandler);
  // Unlike the simple commands, a missing callback counts as a failure here. The message is empty,
  // and the reason is only in the log.
  if (!fn) {
    logServer().Warnf("cv as %s event is not implemented yet", req.loop_type);
    return JsonReply(Standard(false, ""));
  }
  base::Error err = Call("cv_loop_event", fn, req.loop_status, req.loop_type);
  // One text serves both the log and the reply. A loop type of "entry" gives "cv as entry event
  // success", and a failure adds the callback's error text.
  std::string msg = err ? base::Sprintf("cv as %s event failed: %v", req.loop_type, err.Text())
                        : base::Sprintf("cv as %s event success", req.loop_type);
  logServer().Info(msg);
  return JsonReply(Standard(!err, msg));
}

// Follows cvLoopEvent, but hands over the states of both loops in one call, so the callback gets
// them as a pair from the same request.
ServerReply ApiServer::cvLoopState(const std::string& ct, const std::string& body) const {
  CvLoopStateRequest req;
  if (auto e = Decode(ct, body, req)) return JsonReply(Standard(false, e.text));
  logServer().Infof("cv as loop request: %v", Text(req));
  auto fn = callback(&Callbacks::onCVLoopStateHandler);
  if (!fn) {
    logServer().Warn("cv as loop state is not implemented yet");
    return JsonReply(Standard(false, ""));
  }
  // The two states are passed by position, loop 1 first. An exchange would compile and swap the
  // loops.
  base::Error err = Call("cv_loop_state", fn, req.loop1_state, req.loop2_state);
  std::string msg = err ? base::Sprintf("set cv loop state failed: %v", err.Text()) : "set cv loop state success";
  logServer().Info(msg);
  return JsonReply(Standard(!err, msg));
}

// The result is told by the code inside the JSON while the HTTP status stays 200: 400 for a bad
// body or a missing callback, 500 for an error from the callback, and 200 when the update was
// done.
ServerReply ApiServer::updateProperty(const std::string& ct, const std::string& body) const {
  auto answer = [](bool status, int code, const std::string& message) {
    return JsonReply(json{{"status", status}, {"code", code}, {"message", message}});
  };
  UpdatePropertyRequest req;
  if (auto e = Decode(ct, body, req)) {
    logServer().Errorf("update property failed: %s", e.text);
    return answer(false, 400, e.text);
  }
  logServer().Infof("update property request: %s", Json(req));
  auto fn = callback(&Callbacks::onUpdatePropertyHandler);
  if (fn) {
    // Callback errors and exceptions arrive here in the same form, since Call turns what is thrown
    // into err. Both therefore end in code 500.
    auto res = Call("update-property", fn, req.location_id, req.data.u);
    if (res.err) {
      logServer().Error("update property failed");
      return answer(false, 500, base::Sprintf("update property failed: %s", res.err.Text()));
    }
  }
  logServer().Info("Update property success");
  if (!fn) return answer(false, 400, "Update property not implemented");
  return answer(true, 200, "Data berhasil disinkron");
}

// Uses the same three-field answer as updateProperty, but a missing callback gives code 0 with an
// empty message instead of 400.
ServerReply ApiServer::vehicleLockCheck(const std::string& ct, const std::string& body) const {
  auto answer = [](bool status, int code, const std::string& message) {
    return JsonReply(json{{"status", status}, {"code", code}, {"message", message}});
  };
  VehicleLockRequest req;
  if (auto e = Decode(ct, body, req)) {
    logServer().Info("Vehicle lock check failed");
    return answer(false, 400, e.text);
  }
  logServer().Infof("vehicle lock check request: %v", Text(req));
  auto fn = callback(&Callbacks::onVehicleLockCheckHandler);
  if (!fn) return answer(false, 0, "");
  // The variable is true when there is an error, so the block handles the failure and the code
  // after it runs only on success.
  if (auto err = Call("check-vehicle-lock", fn, req.is_lock)) {
    logServer().Error("Vehicle lock check failed");
    return answer(false, 500, base::Sprintf("vehicle lock check failed: %s", err.Text()));
  }
  logServer().Info("Vehicle lock check success");
  // The callback returns only an error, so the text is chosen from the is_lock value in the
  // request and not from a state that was read back.
  return answer(true, 200, req.is_lock ? "Kendaraan terkunci" : "Kendaraan tidak terkunci");
}

// The sdp key is present in all answers and empty unless the exchange succeeded. Bad bodies and
// callback errors both give code 500 with the same prefix, so only the text behind it tells them
// apart.
ServerReply ApiServer::intercomEventHandler(const std::string& ct, const std::string& body) const {
  auto answer = [](const std::string& sdp, int code, const std::string& message) {
    return JsonReply(json{{"sdp", sdp}, {"code", code}, {"message", message}});
  };
  IntercomRequest req;
  if (auto e = Decode(ct, body, req)) return answer("", 500, "Internal Server Error: " + e.text);
  logServer().Infof("intercom event request: %v", Text(req));
  auto fn = callback(&Callbacks::onIntercomEventHandler);
  // Code 0 with an empty message tells a client that nothing is connected here, as distinct from
  // the 500 of a failed exchange.
  if (!fn) return answer("", 0, "");
  auto res = Call("intercom signaling", fn, req.sdp);
  if (res.err) return answer("", 500, "Internal Server Error: " + res.err.Text());
  return answer(res.value, 200, "Local Success Connect to Manless");
}

ServerReply ApiServer::getManlessVersion(const std::string&, const std::string&) const {
  // The data object is written with all six keys in every case. Failures pass a default info, so
  // clients need no separate handling for missing keys. Refused repeats the same keys and must be
  // kept in step.
  auto answer = [](bool status, int code, const std::string& message, const ManlessVersionInfo& v) {
    json data{{"gate", v.gate},
              {"location", v.location},
              {"manless_version", v.manlessVersion},
              {"ota_manless_version", v.otaManlessVersion},
              {"fe_version", v.feVersion},
              {"ota_fe_version", v.otaFeVersion}};
    return JsonReply(json{{"status", status}, {"code", code}, {"message", message}, {"data", data}});
  };
  logServer().Info("get manless version request");
  auto fn = callback(&Callbacks::onGetManlessVersionHandler);
  // A missing callback gives code 0 and an empty message, as in vehicleLockCheck, while an error
  // from the callback below gives 500 with its text.
  if (!fn) return answer(false, 0, "", {});
  auto res = Call("manless-version", fn);
  if (res.err) {
    logServer().Error("get manless version failed");
    return answer(false, 500, base::Sprintf("get manless version failed: %s", res.err.Text()), {});
  }
  logServer().Info("get manless version success");
  return answer(true, 200, "get manless version success", res.value);
}

}  // namespace api
