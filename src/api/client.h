// The cloud API client: login and token renewal, and one operation per back-office request.
// Failures reach callers as errors whose text is the back office's three-digit result code.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/answer.h"
#include "api/form.h"
#include "api/gate.h"
#include "api/http.h"
#include "base/error.h"
#include "base/timetext.h"

namespace api {

// Longest period in seconds the client takes (time limit, renewal); beyond it the clocks the
// periods are added to would overflow.
inline constexpr std::int64_t kMaxPeriodSeconds = 0x7fffffff;

struct ApiClientConfig {
  std::string BaseUrl;       // no trailing slash; paths are appended directly
  std::int64_t Timeout = 0;  // seconds, whole request
  std::string Username;
  std::string Password;
  std::int64_t RenewRate = 0;  // seconds; zero or less never renews
};

// Results of the plate check.
struct LprCheck {
  std::string trxId, plateNumber, lprData;
  bool lprDetected = false, isMember = false, isMembership = false;
  std::string nameMember, lpImage, vehicleImage, faceImage, inDate, outDate;
  std::vector<std::string> iplAmount;
};

struct GateInResult {
  std::string ticketId, plateNumber, lpImage, vhImage, fcImage;
  bool cardBalStatus = false;
  std::string nameMember;
  std::vector<std::string> iplAmount;
};

struct ParkingRates {
  std::string lp;
  base::SystemTime ti{}, to{};  // zero time point when absent or unparsable
  std::int64_t pr = 0, fine = 0, eWalletBalance = 0;
  std::string qris, trxId, lpImage, vehicleImage, faceImage, eWalletType, nameMember;
  std::vector<std::string> iplAmount;
};

// One record of the bridge log upload.
struct LogRecord {
  std::string tag, timestamp, message;
};

class ApiClient {
 public:
  explicit ApiClient(ApiClientConfig config);
  // Stops the renewal task (waiting for a login in progress).
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  base::Error Login();

  void SetBaseUrl(const std::string& url);
  void SetBrideBaseUrl(const std::string& url);
  void SetTrackingCode(const std::string& code);
  std::string BaseUrl() const;
  std::string TrackingCode() const;
  std::string Token() const;

  base::Error GetParameters(std::int64_t locationId, const std::string& gateId, Gate& gate, Pinout& pinout);

  base::Result<LprCheck> CheckLPR(const std::string& gateId, const std::string& gateType,
                                  const std::string& vehicleType, const std::string& plate_number,
                                  const std::string& date);
  base::Result<GateInResult> GateIn(const std::string& gateId, const std::string& credType, const std::string& credData,
                                    const std::string& vehicleType, const std::string& lprData,
                                    const std::string& trxId, const std::string& plate_number, const std::string& date);
  base::Error CancelGateIn(const std::string& trxId, const std::string& gateId);
  base::Error MemberLock(const std::string& trxId, const std::string& date);

  base::Result<ParkingRates> CheckParkingRates(const std::string& gateId, const std::string& ticketId,
                                               std::int64_t cardBal, const std::string& plateNumber,
                                               const std::string& lprData, const std::string& date);
  base::Result<std::string> GateOut(const std::string& gateId, const std::string& trxId, const std::string& settlement,
                                    const std::string& paymentcardType, const std::string& paymentcardNumber,
                                    const std::string& plateNumber, const std::string& date, const std::string& qr);
  base::Result<std::string> GenerateQRIS(const std::string& trxId, const std::string& gateId, const std::string& date);
  base::Result<std::int64_t> CheckXenditStatus(const std::string& trxID);

  base::Error AskHelp(const std::string& gateId, const std::string& t, const std::string& title,
                      const std::string& message, const std::string& lpr, const std::string& ticketId,
                      const std::string& trxId, const std::string& date);
  base::Error LifeCycleTracking(const std::string& trackingId, const std::string& gateId,
                                const std::string& trackingCode, const std::string& order,
                                const std::string& description);
  base::Error GateResponse(const std::string& gateType, const std::string& transactionId);
  base::Error SendLog(const std::string& gateId, const std::vector<LogRecord>& data);

  // Time texts of requests and screens.
  static std::string GetTimeStr() { return base::GetTimeStr(); }
  static std::int64_t GetTimestamp() { return base::GetTimestamp(); }
  static base::Result<std::string> FormatDateToMonthName(const std::string& in) {
    return base::FormatDateToMonthName(in);
  }

 private:
  friend std::unique_ptr<ApiClient> NewApiClient(ApiClientConfig config);

  // One form exchange with the common headers and bearer token.
  std::pair<HttpResponse, HttpError> SendForm(const std::string& method, const std::string& path, const Form& form,
                                              bool withToken = true, size_t maxAnswer = kAnswerSmall);
  void StartRenewal();
  void RenewLoop();
  std::string BridgeBaseUrl() const;

  mutable std::shared_mutex tokenMutex_;  // guards token_, trackingCode_, config_.BaseUrl, bridgeBaseUrl_
  ApiClientConfig config_;
  HttpClient client_;
  std::string token_;
  std::string trackingCode_;
  std::string bridgeBaseUrl_;

  std::mutex renewMu_;
  std::condition_variable renewCv_;
  bool stop_ = false;
  std::thread renewer_;
};

// Builds the client, logs in once (a failure is logged, the client is returned all the same)
// and starts the token renewal.
std::unique_ptr<ApiClient> NewApiClient(ApiClientConfig config);

// Logs the start, finish and latency lines of an exchange under its lower-case log name.
void LogLatency(const std::string& name, const std::string& startText, std::int64_t startMs,
                const char* startLabel = " start: ");

}  // namespace api
