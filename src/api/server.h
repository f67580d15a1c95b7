// The local control server: operators, the back office, the NFC service, the camera loop service
// and the intercom console command the gate over HTTP. The server decodes each request, calls the
// one callback gate control registered for the route and turns its result into a JSON answer; it
// holds no gate logic of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/server_http.h"
#include "base/error.h"

namespace security {
class AccessPolicy;
}

namespace api {

// Running and rollback versions of this build, with their change-log lines.
inline constexpr const char* kProgramVersion = "1.30.0";
inline constexpr const char* kProgramChangeLog = "Add play IPL amount sound";
inline constexpr const char* kRollbackVersion = "1.28.2";
inline constexpr const char* kRollbackChangeLog = "Fix checksum bug in OTA Update for frontend";

// Arguments of the set-state callback; the gate id is always empty from this route.
struct GateStateCommand {
  std::string gateId;
  std::string state;
  std::string reason;
  std::string plateNumber;
  std::string inDate;
  std::string outDate;
  std::string memberName;
  std::string plateImage;
  std::string vehicleImage;
  std::string faceImage;
};

struct LprStateCommand {
  std::string transactionId;
  std::string plateNumber;
  std::string lprData;
  bool lprDetected = false;
  bool isMember = false;
  bool isMembership = false;
};

struct NfcCommand {
  std::int64_t status = 0;
  std::string raw;
  std::string cardType;
  std::string cardNumber;
};

struct ParkingRateCommand {
  std::int64_t parkingRate = 0;
  std::int64_t amountFine = 0;
  std::string qrisValue;
  std::string inDate;
  std::string outDate;
  std::string plateNumber;
  std::string lprData;
  std::string plateImage;
  std::string vehicleImage;
  std::string faceImage;
  std::string transactionId;
  bool generateQris = false;
};

struct LogQuery {
  std::string dateSince;
  std::string hourSince;
  std::string dateUntil;
  std::string hourUntil;
  std::string tag;
};

struct GateStateAnswer {
  std::string position;   // "opening", "opened", "closing", "closed"
  std::string lockState;  // "lock", "unlock"
};

struct RollbackAnswer {
  std::string toVersion;
  std::string fromVersion;
};

struct ManlessVersionInfo {
  std::string gate;
  std::string location;
  std::string manlessVersion;
  std::string otaManlessVersion;
  std::string feVersion;
  std::string otaFeVersion;
};

// A partial property update: an absent (or null) member leaves its setting unchanged. Numbers and
// flags arrive as texts too.
struct GatePropertyUpdate {
  std::optional<std::string> GateID;
  std::optional<std::string> BridgeBaseUrl;
  std::optional<std::string> MaxOpenedGateDuration;
  std::optional<std::string> MaxLifeCycleDuration;
  std::optional<std::string> GateLockState;
  std::optional<std::string> UiBaseUrl;
  std::optional<std::string> WebserverBaseUrl;
  std::optional<std::string> CheckLprDelay;
  std::optional<std::string> ManlessDelayCheckXendit;
  std::optional<std::string> HO;
  std::optional<std::string> BaseUrl;
  std::optional<std::string> VersioUpdateUrl;
  std::optional<std::string> VersionService2UpdateUrl;
  std::optional<std::string> VersionFEUpdateURL;
  std::optional<std::string> LightModeTime;
  std::optional<std::string> DarkModeTime;
  std::optional<std::string> ShowAds;
  std::optional<std::string> AdsWidth;
  std::optional<std::string> AdsHeight;
  std::optional<std::string> AdsStartDate;
  std::optional<std::string> AdsStopDate;
  std::optional<std::string> MainEngineBaseUrl;
  std::optional<std::string> MainEngineCheckDelay;
  std::optional<std::string> OTAFESchedule;
  std::optional<std::string> OTAFEDownload;
  std::optional<std::string> Loop1;
  std::optional<std::string> Loop2;
  std::optional<std::string> LimitUp;
  std::optional<std::string> LimitDown;
  std::optional<std::string> Relay1;
  std::optional<std::string> Relay2;
  std::optional<std::string> Relay3;
  std::optional<std::string> Relay4;
  std::optional<std::string> Relay5;
  std::optional<std::string> Emergency;
  std::optional<std::string> Ticket;
  std::optional<std::string> QREndpoint;
  std::optional<std::string> QRVID;
  std::optional<std::string> QRPID;
  std::optional<std::string> PrinterVID;
  std::optional<std::string> PrinterPID;
  std::optional<std::string> Loop2DebouncingTime;
  std::optional<std::string> RelayOpenDuration;
  std::optional<std::string> RelayCloseDuration;
};

using SetGateStateFn = std::function<base::Error(const GateStateCommand&)>;
using SetLprStateFn = std::function<base::Error(const LprStateCommand&)>;
using SetNfcFn = std::function<base::Error(const NfcCommand&)>;
using SetParkingRateFn = std::function<base::Error(const ParkingRateCommand&)>;
using ResetTransactionFn = std::function<base::Error(const std::string& gateId)>;
using UpdateNfcStatusFn = std::function<base::Error(std::int64_t status)>;
using GetLogFn = std::function<base::Result<std::string>(const LogQuery&)>;
using SetLockGateFn = std::function<base::Error(const std::string& state)>;
using RestartServiceFn = std::function<base::Error()>;
using GetGateStateFn = std::function<base::Result<GateStateAnswer>()>;
using FirmwareUpdateFn = std::function<base::Result<std::string>(const std::string& otaUrl)>;
using IsRollbackableFn = std::function<base::Result<bool>()>;
using RollbackFn = std::function<base::Result<RollbackAnswer>()>;
using CVLoopEventFn = std::function<base::Error(const std::string& loopStatus, const std::string& loopType)>;
using CVLoopStateFn = std::function<base::Error(bool loop1, bool loop2)>;
using UpdatePropertyFn = std::function<base::Result<std::int64_t>(std::int64_t locationId, const GatePropertyUpdate&)>;
using VehicleLockCheckFn = std::function<base::Error(bool isLock)>;
using IntercomEventFn = std::function<base::Result<std::string>(const std::string& sdp)>;
using GetManlessVersionFn = std::function<base::Result<ManlessVersionInfo>()>;

// What a route answers, independent of the socket it came over.
struct ServerReply {
  int status = 200;
  std::string contentType;
  std::string body;
};

// The address the server listens on, taken from a "http://host:port", "host:port" or ":port" text.
struct ListenAddress {
  std::string host;
  int port = 0;
};
base::Result<ListenAddress> ParseListenAddress(const std::string& text);

class HttpApp;

class ApiServer {
 public:
  // Creates the HTTP server with its routes; it does not listen yet.
  ApiServer();
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Registration, done once during start-up before serving begins.
  void OnSetGateState(SetGateStateFn fn);
  void OnSetLprState(SetLprStateFn fn);
  void OnSetNFCState(SetNfcFn fn);
  void OnSetParkingRateState(SetParkingRateFn fn);
  void OnResetTransactionHandlerState(ResetTransactionFn fn);
  void OnUpdateNFCStatusState(UpdateNfcStatusFn fn);
  void OnGetLogHandlerState(GetLogFn fn);
  void OnSetLockGateState(SetLockGateFn fn);
  void OnSetRestartServiceState(RestartServiceFn fn);
  void OnGetGateStateState(GetGateStateFn fn);
  void OnFirmwareUpdateState(FirmwareUpdateFn fn);
  void OnIsRollbackableState(IsRollbackableFn fn);
  void OnRollbackState(RollbackFn fn);
  void OnCVLoopEvent(CVLoopEventFn fn);
  void OnCVLoopState(CVLoopStateFn fn);
  void OnUpdateProperty(UpdatePropertyFn fn);
  void OnVehicleLockCheck(VehicleLockCheckFn fn);
  void OnIntercomEvent(IntercomEventFn fn);
  void OnGetManlessVersion(GetManlessVersionFn fn);

  // Who may call which route (docs/security.md); null, the default, leaves every route open. Set
  // before serving. A refused request is answered from its head, its body never read.
  void SetAccess(std::shared_ptr<const security::AccessPolicy> policy);
  // Before Serve: HTTPS with this certificate and key (the transport's UseTls).
  base::Error UseTls(const std::string& certFile, const std::string& keyFile);
  bool Tls() const;
  // The routes' names as the access file writes them: the last segment of each path.
  static std::vector<std::string> RouteNames();
  // The answer to a request refused on `path`: the route's own JSON form with "status" false
  // (and "code" 403 where the form has a code), sent with HTTP status 403.
  static ServerReply Refused(const std::string& path);

  // Binds and serves on the calling thread until Stop() or a fatal socket error. A bind failure
  // is logged with its reason and returned.
  base::Error Listen(const std::string& address);

  // The two halves of Listen, for callers that need the bound port first (port 0 picks one).
  base::Error Bind(const std::string& address);
  base::Error Serve();
  int Port() const;

  // Ends Serve(); safe from any thread, also before Serve() has started.
  void Stop();

  // Answers one request without a socket: the routes call it, and so does the fuzz target.
  ServerReply Handle(const std::string& method, const std::string& path, const std::string& contentType,
                     const std::string& body) const;

 private:
  struct Callbacks {
    SetGateStateFn onSetGateStateHandler;
    SetLprStateFn onSetLprStateHandler;
    SetNfcFn onSetNFCHandler;
    SetParkingRateFn onSetParkingRateHandler;
    ResetTransactionFn onResetTransactionHandler;
    UpdateNfcStatusFn onUpdateNFCStatusHandler;
    GetLogFn onGetLogHandler;
    SetLockGateFn onSetLockGate;
    RestartServiceFn onRestartService;
    GetGateStateFn onGetStateHandler;
    FirmwareUpdateFn onFirmwareUpdateHandler;
    IsRollbackableFn onIsRollbackableHandler;
    RollbackFn onRollbackHandler;
    CVLoopEventFn onCVLoopEventHandler;
    CVLoopStateFn onCVLoopStateHandler;
    UpdatePropertyFn onUpdatePropertyHandler;
    VehicleLockCheckFn onVehicleLockCheckHandler;
    IntercomEventFn onIntercomEventHandler;
    GetManlessVersionFn onGetManlessVersionHandler;
  };

  using RouteFn = ServerReply (ApiServer::*)(const std::string& contentType, const std::string& body) const;
  struct Route {
    const char* method;
    const char* path;
    RouteFn fn;
  };
  static const Route kRoutes[];
  static std::span<const Route> Routes();
  static std::string RoutePath(const char* path);
  // Whether a request path is the route's path, completed as RoutePath does, without building it.
  static bool IsRoutePath(const char* route, const std::string& path);
  // How the transport treats a request to this method and path: body limit, body read or dropped.
  static httpserver::Plan PlanFor(const std::string& method, const std::string& path);

  // A copy of one callback, taken under the lock so a late registration cannot race a request.
  template <class F>
  F callback(F Callbacks::*member) const {
    std::lock_guard<std::mutex> lock(mu_);
    return cb_.*member;
  }
  template <class F>
  void set(F Callbacks::*member, F fn) {
    std::lock_guard<std::mutex> lock(mu_);
    cb_.*member = std::move(fn);
  }

  ServerReply setGateStateHandler(const std::string& contentType, const std::string& body) const;
  ServerReply setLprStateHandler(const std::string& contentType, const std::string& body) const;
  ServerReply SetNFCHandler(const std::string& contentType, const std::string& body) const;
  ServerReply updateNFCStatus(const std::string& contentType, const std::string& body) const;
  ServerReply setParkingRateHandler(const std::string& contentType, const std::string& body) const;
  ServerReply getLoggerHandler(const std::string& contentType, const std::string& body) const;
  ServerReply ResetTransaction(const std::string& contentType, const std::string& body) const;
  ServerReply pingManlessHandler(const std::string& contentType, const std::string& body) const;
  ServerReply setLockGateState(const std::string& contentType, const std::string& body) const;
  ServerReply setRestartServiceState(const std::string& contentType, const std::string& body) const;
  ServerReply getGateStateHandler(const std::string& contentType, const std::string& body) const;
  ServerReply getFirmwareVersion(const std::string& contentType, const std::string& body) const;
  ServerReply firwareUpdate(const std::string& contentType, const std::string& body) const;
  ServerReply isRollbackable(const std::string& contentType, const std::string& body) const;
  ServerReply rollback(const std::string& contentType, const std::string& body) const;
  ServerReply cvLoopEvent(const std::string& contentType, const std::string& body) const;
  ServerReply cvLoopState(const std::string& contentType, const std::string& body) const;
  ServerReply updateProperty(const std::string& contentType, const std::string& body) const;
  ServerReply vehicleLockCheck(const std::string& contentType, const std::string& body) const;
  ServerReply intercomEventHandler(const std::string& contentType, const std::string& body) const;
  ServerReply getManlessVersion(const std::string& contentType, const std::string& body) const;
  // The Prometheus scrape: every metric of the process in the text exposition format.
  ServerReply metricsHandler(const std::string& contentType, const std::string& body) const;
  // Counts one answered request; a path that is no route counts as "other", so a scan of made-up
  // paths cannot grow the label set.
  static void CountRequest(const std::string& route, int status);

  // The refusal, or nothing when the head may go on to its route.
  std::optional<httpserver::Response> guard(const httpserver::Request& head) const;
  void logRefusal(const std::string& line) const;

  mutable std::mutex mu_;  // guards cb_ and access_
  Callbacks cb_;
  std::shared_ptr<const security::AccessPolicy> access_;
  // Lines left for refusals: a flood of refused requests must not flood the disk.
  mutable std::mutex refusalMu_;
  mutable std::chrono::steady_clock::time_point refusalWindow_{};  // the bucket's last refill
  mutable double refusalLines_ = 0;
  mutable long refusalsUnlogged_ = 0;
  std::unique_ptr<HttpApp> app;
};

std::unique_ptr<ApiServer> NewApiServer();

}  // namespace api
