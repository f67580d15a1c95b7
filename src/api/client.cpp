/*
 * Holds the cloud session: logs in, keeps the bearer token and sends form requests with it.
 * NewApiClient logs in once and then starts a thread that repeats Login at a fixed rate, while
 * other threads may be sending. tokenMutex_ covers the token and the addresses, and renewMu_
 * covers only the stop flag, so stopping never waits for a lock held across an exchange.
 */
#include "api/client.h"

#include <algorithm>

#include "api/loggers.h"
#include "logger/task.h"
#include "metrics/gate.h"

namespace api {

namespace {

// Zero and negative limits become 0, and large ones are cut to kMaxPeriodSeconds.
std::chrono::seconds Limit(std::int64_t timeout) {
  return std::chrono::seconds(timeout > 0 ? std::min(timeout, kMaxPeriodSeconds) : 0);
}

}  // namespace

// The limit is read from config_, as the parameter has been moved from by then; this needs config_
// declared before client_.
ApiClient::ApiClient(ApiClientConfig config) : config_(std::move(config)), client_(Limit(config_.Timeout)) {}

ApiClient::~ApiClient() {
  {
    std::lock_guard<std::mutex> lk(renewMu_);
    // Set under the lock so that the loop cannot miss it between testing the flag and going to
    // sleep.
    stop_ = true;
  }
  renewCv_.notify_all();
  if (renewer_.joinable()) renewer_.join();
}

std::unique_ptr<ApiClient> NewApiClient(ApiClientConfig config) {
  auto c = std::make_unique<ApiClient>(std::move(config));
  if (base::Error err = c->Login()) logClient().Error("Renew token error: ", err.Text());
  // Started after the first login, so the two never log in at the same time.
  c->StartRenewal();
  logClient().Info("API created");
  return c;
}

void ApiClient::SetBaseUrl(const std::string& url) {
  std::unique_lock lk(tokenMutex_);
  config_.BaseUrl = url;
}
void ApiClient::SetBrideBaseUrl(const std::string& url) {
  std::unique_lock lk(tokenMutex_);
  bridgeBaseUrl_ = url;
}
void ApiClient::SetTrackingCode(const std::string& code) {
  std::unique_lock lk(tokenMutex_);
  trackingCode_ = code;
}
std::string ApiClient::BaseUrl() const {
  std::shared_lock lk(tokenMutex_);
  return config_.BaseUrl;
}
std::string ApiClient::BridgeBaseUrl() const {
  std::shared_lock lk(tokenMutex_);
  return bridgeBaseUrl_;
}
std::string ApiClient::TrackingCode() const {
  std::shared_lock lk(tokenMutex_);
  return trackingCode_;
}
std::string ApiClient::Token() const {
  std::shared_lock lk(tokenMutex_);
  return token_;
}

std::pair<HttpResponse, HttpError> ApiClient::SendForm(const std::string& method, const std::string& path,
                                                       const Form& form, bool withToken, size_t maxAnswer) {
  HttpRequest req;
  req.maxAnswer = maxAnswer;
  req.method = method;
  // BaseUrl and Token each lock briefly and return copies, so no lock is held during the exchange.
  req.url = BaseUrl() + path;
  req.body = form.Encode();
  req.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  if (withToken) req.headers.emplace_back("Authorization", "Bearer " + Token());
  metrics::BackOfficeTimer timer(path);
  auto answer = client_.Do(req);
  timer.Done(answer.second.err ? 0 : answer.first.status);
  return answer;
}

void LogLatency(const std::string& name, const std::string& startText, std::int64_t startMs, const char* startLabel) {
  std::string finishText = base::GetTimeStr();
  std::int64_t finishMs = base::GetTimestamp();
  logClient().Info(name, startLabel, startText);
  logClient().Info(name, " finish: ", finishText);
  logClient().Infof(name + " latency: %d ms", finishMs - startMs);
}

base::Error ApiClient::Login() {
  Form form;
  std::string user, pass;
  {
    // Copied in a scope of its own: SendForm locks the same mutex again through BaseUrl, which
    // this thread must not do while holding it.
    std::shared_lock lk(tokenMutex_);
    user = config_.Username;
    pass = config_.Password;
  }
  form.Set("username", user).Set("password", pass);
  auto [resp, fail] = SendForm("POST", "/api/v1/login", form, false);
  if (fail.err) {
    logClient().Error("Login failed");
    return fail.err;
  }
  auto env = DecodeEnvelope(resp);
  if (env.err) {
    logClient().Error("Login failed: ", env.err.Text());
    return env.err;
  }
  if (env.value.status != 0) {
    {
      // Only a successful login replaces the token; after a failed renewal the old one stays in
      // use.
      std::unique_lock lk(tokenMutex_);
      token_ = env.value.token;
    }
    logClient().Info("Cloud API login success");
    return {};
  }
  logClient().Error("Login failed: ", env.value.message);
  return base::Error(env.value.message);
}

void ApiClient::StartRenewal() {
  if (config_.RenewRate <= 0) return;  // never wakes: no thread at all
  if (config_.RenewRate > kMaxPeriodSeconds) {
    // Refused as the configuration refuses it: such a period would overflow into back-to-back logins.
    logClient().Errorf("Renew token error: renew rate %d seconds out of range", config_.RenewRate);
    return;
  }
  // Must run once at most: assigning over a running thread would terminate the process.
  renewer_ = logger::Spawn("token-renew", [this] { RenewLoop(); });
}

void ApiClient::RenewLoop() {
  const auto rate = std::chrono::seconds(config_.RenewRate);
  auto next = std::chrono::steady_clock::now() + rate;
  for (;;) {
    {
      std::unique_lock lk(renewMu_);
      // True means stop, false means the tick is due. The lock is released before the login, so
      // the destructor can set the flag meanwhile.
      if (renewCv_.wait_until(lk, next, [this] { return stop_; })) return;
    }
    if (base::Error err = Login()) logClient().Error("Renew token error: ", err.Text());
    // With a rate of 60, a tick due at 60 and a login ending at 200, next goes to 120 and then
    // 180, which fires at once; the one after is 240.
    next += rate;
    auto now = std::chrono::steady_clock::now();
    // Ticks that fell due while the login ran collapse into one, due at once; the grid of
    // ticks keeps its phase.
    while (next + rate <= now) next += rate;
  }
}

}  // namespace api
