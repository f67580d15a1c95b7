#include "api/ui.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "api/form.h"
#include "api/loggers.h"
#include "metrics/gate.h"

namespace api {

namespace {

// Which step of a request failed: building it, or sending it.
struct PostResult {
  // Create and Send differ only in the log line that send() writes. On Ok, err stays empty.
  enum Stage { Ok, Create, Send } stage = Ok;
  base::Error err;
};

// One POST to the display service; the answer's status and body are not looked at.
PostResult Post(HttpClient& http, const std::string& url, const char* contentType, std::string body,
                std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", contentType}};
  req.body = std::move(body);
  req.limit = timeout;
  // Connecting never gets more time than the whole request, even when the caller's timeout is
  // shorter than the usual connect limit.
  req.connectLimit = std::min(timeout, kUiConnectTimeout);
  req.noProxy = true;  // the display is on this board
  req.maxAnswer = kAnswerSmall;
  auto [resp, fail] = http.Do(req);
  // A failure at the Built stage means the request could not be formed; every other stage counts
  // as a send failure.
  if (fail.err) return {fail.stage == HttpStage::Built ? PostResult::Create : PostResult::Send, fail.err};
  // An oversized answer is reported as a failure, although by then the service has already
  // replied.
  if (resp.tooLarge) return {PostResult::Send, base::Error("Post \"" + url + "\": " + TooLargeText(resp))};
  return {};
}

// The fallback decides what a bad timestamp looks like: Payment passes the original text, while
// the gate screens pass an empty one that OrDots turns into "...".
std::string MonthNameOr(const std::string& t, const std::string& fallback) {
  auto r = base::FormatDateToMonthName(t);
  return r.err ? fallback : r.value;
}

std::string OrDots(const std::string& s) {
  return s.empty() ? "..." : s;
}

// Keeps a multi-line message on one log line: "Wait" and "please" on two lines are logged as
// "Wait|please". The text sent to the display keeps its line breaks.
std::string Piped(std::string s) {
  for (auto& c : s)
    if (c == '\n') c = '|';
  return s;
}

}  // namespace

// The fixed texts of one screen. The pointers are not owned; each method fills a static instance
// from string literals, so they outlive any call. The path brings its own leading slash, as it is
// appended directly to the base URL.
struct ApiUI::Screen {
  const char* path;
  const char* skipLine;
  const char* requestLine;
  const char* bodyLabel;
  const char* marshalLine;
};

ApiUI::ApiUI(std::string baseUrl, std::string version, std::function<bool()> monitorStateGetter)
    : baseUrl_(std::move(baseUrl)), monitorStateGetter_(std::move(monitorStateGetter)), version_(std::move(version)) {}

// No monitor getter is given, so every request is skipped until SetMonitorStateGetter() supplies
// one.
std::unique_ptr<ApiUI> NewApiUI(std::string baseUrl) {
  return std::make_unique<ApiUI>(std::move(baseUrl), std::string(), nullptr);
}

void ApiUI::SetBaseUrl(std::string url) {
  std::lock_guard<std::mutex> lk(mu_);
  baseUrl_ = std::move(url);
}

void ApiUI::SetVersion(std::string version) {
  std::lock_guard<std::mutex> lk(mu_);
  version_ = std::move(version);
}

void ApiUI::SetAdsConfig(bool status, std::int64_t width, std::int64_t height) {
  std::lock_guard<std::mutex> lk(mu_);
  adsStatus_ = status;
  adsWidth_ = width;
  adsHeight_ = height;
}

// The getter runs on the thread that sends a screen. Without one, the mode is "light".
void ApiUI::SetModeGetter(std::function<std::string()> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  modeGetter_ = std::move(fn);
}

void ApiUI::SetTimedAds(base::SystemTime startTime, base::SystemTime endTime) {
  std::lock_guard<std::mutex> lk(mu_);
  startTimeAds_ = startTime;
  endTimeAds_ = endTime;
}

void ApiUI::SetDefaultAds(std::string url) {
  std::lock_guard<std::mutex> lk(mu_);
  defaultAds_ = std::move(url);
}

void ApiUI::SetAdsSource(std::vector<std::string> urls) {
  std::lock_guard<std::mutex> lk(mu_);
  adsSource_ = std::move(urls);
}

void ApiUI::SetMonitorStateGetter(std::function<bool()> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  monitorStateGetter_ = std::move(fn);
}

// Bounds each later POST as a whole; a request already under way keeps the value it copied.
void ApiUI::SetRequestTimeout(std::chrono::milliseconds total) {
  std::lock_guard<std::mutex> lk(mu_);
  timeout_ = total;
}

State ApiUI::GetState() const {
  std::lock_guard<std::mutex> lk(mu_);
  return state_;
}

// Changes the state alone. The remembered fields stay, so a following RefreshCurrentUI() fills the
// new screen with whatever they hold.
void ApiUI::SetState(State state) {
  std::lock_guard<std::mutex> lk(mu_);
  state_ = state;
}

// The getter is copied and called without the lock. It is foreign code and may call back into this
// object, which would lock the same non-recursive mutex twice.
bool ApiUI::monitorOn() const {
  std::function<bool()> getter;
  {
    std::lock_guard<std::mutex> lk(mu_);
    getter = monitorStateGetter_;
  }
  return getter && getter();
}

std::vector<std::string> ApiUI::GetCurrentAds() const {
  return GetCurrentAdsAt(std::chrono::system_clock::now());
}

// Both ends of the window are inclusive: for 10:00 to 11:00, exactly 11:00 still shows the timed
// ads. Outside the window, or with no timed ads set, the result is the default ad alone, so the
// list is never empty, though that one entry may be an empty string.
std::vector<std::string> ApiUI::GetCurrentAdsAt(base::SystemTime now) const {
  std::lock_guard<std::mutex> lk(mu_);
  if (now < startTimeAds_ || now > endTimeAds_) return {defaultAds_};
  if (!adsSource_.empty()) return adsSource_;
  return {defaultAds_};
}

// The common path of the JSON screens. The store closure runs under mu_, so it must only write to
// the memory and never call a method that locks. It runs before send() returns, which is why the
// callers may capture their arguments by reference.
base::Error ApiUI::send(const Screen& screen, State state, const std::function<void(Memory&)>& store,
                        const std::vector<std::pair<const char*, std::string>>& own, const std::string& successLine) {
  // A skipped screen counts as success but is not remembered: state and memory keep the last
  // screen that got past this check.
  if (!monitorOn()) {
    logUi().Info(screen.skipLine);
    return {};
  }
  logUi().Info(screen.requestLine);

  std::string url;
  std::function<std::string()> modeGetter;
  bool adsStatus;
  std::int64_t adsWidth, adsHeight;
  std::chrono::milliseconds timeout;
  {
    // State and fields change under one lock, so a refresh sees them together. This happens before
    // the POST, so a screen that fails to arrive is still remembered and can be replayed. The
    // settings are copied for use after the lock is gone.
    std::lock_guard<std::mutex> lk(mu_);
    state_ = state;
    if (store) store(mem_);
    url = baseUrl_ + screen.path;
    modeGetter = modeGetter_;
    adsStatus = adsStatus_;
    adsWidth = adsWidth_;
    adsHeight = adsHeight_;
    timeout = timeout_;
  }
  // From here on the mutex must be free: the mode getter may call back, and GetCurrentAds() locks
  // it again.
  std::string mode = modeGetter ? modeGetter() : "light";

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // The ordered JSON keeps insertion order: the screen's own members first, then the shared ones.
  // A screen member with a shared name would be overwritten below.
  for (const auto& [k, v] : own) body[k] = v;
  body["ads_source"] = GetCurrentAds();
  body["ads_status"] = adsStatus;
  body["ads_width"] = adsWidth;
  body["ads_height"] = adsHeight;
  body["mode"] = mode;

  std::string text;
  try {
    // Bytes that are not UTF-8 (a misread plate, say) become U+FFFD rather than losing the screen.
    text = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    logUi().Error(screen.bodyLabel, body.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::ignore));
    logUi().Error(screen.marshalLine, e.what());
    return base::Error(e.what());
  }

  PostResult r = Post(http_, url, "application/json", text, timeout);
  // Each attempt updates the display's health metric, good or bad. Skipped screens leave it as it
  // was.
  metrics::DeviceState(metrics::kDisplay, r.stage == PostResult::Ok);
  if (r.stage != PostResult::Ok) {
    // The body is logged only on failure, to show what the display missed.
    logUi().Error(screen.bodyLabel, text);
    logUi().Error(r.stage == PostResult::Create ? "Failed to create request: " : "Failed to send request: ", r.err);
    return r.err;
  }
  logUi().Info(successLine);
  return {};
}

// Has no fields, so the store closure is null and the memory of earlier screens is untouched.
base::Error ApiUI::Standby() {
  static const Screen s{"/standby", "Monitor is disabled. skip standby request", "Standby request",
                        "Standby request body: ", "Failed to marshal JSON: "};
  return send(s, State::Standby, nullptr, {}, "Set Standby");
}

// Overwrites only the message and code. Fields of other screens, such as the plate, stay in memory
// but are not used when this state is replayed.
base::Error ApiUI::Wait(const std::string& message, const std::string& customCode) {
  static const Screen s{"/wait", "Monitor is disabled. skip wait request", "Wait request",
                        "Wait request body: ", "Wait failed marshal JSON: "};
  return send(
      s, State::Wait,
      [&](Memory& m) {
        m.lastMessage = message;
        m.lastCustomCode = customCode;
      },
      {{"message", message}, {"custom_code", customCode}}, "Wait success with message: " + Piped(message));
}

// Empty values are sent as they are, without the placeholders of the gate screens. ShowQRIS() also
// ends here, so a QR code is shown by sending the whole payment screen again.
base::Error ApiUI::Payment(const std::string& message, const std::string& license_plate,
                           const std::string& timestamp_in, const std::string& timestamp_out,
                           const std::string& duration, const std::string& price, const std::string& fine,
                           const std::string& qris, const std::string& qris_message, const std::string& totalPrice) {
  static const Screen s{"/payment", "Monitor is disabled. skip payment request", "Payment request",
                        "Payment request body: ", "Payment failed marshal JSON: "};
  // A timestamp that cannot be converted is shown as it came rather than lost. The converted text
  // is what goes into memory.
  const std::string timeIn = MonthNameOr(timestamp_in, timestamp_in);
  const std::string timeOut = MonthNameOr(timestamp_out, timestamp_out);
  return send(
      s, State::Payment,
      [&](Memory& m) {
        m.lastMessage = message;
        m.lastLP = license_plate;
        m.lastTimeIn = timeIn;
        m.lastTimeOut = timeOut;
        m.lastDuration = duration;
        m.lastPrice = price;
        m.lastFine = fine;
        m.lastQris = qris;
        m.lastQrisMessage = qris_message;
        m.lastTotalPrice = totalPrice;
      },
      {{"message", message},
       {"license_plate", license_plate},
       {"time_in", timeIn},
       {"time_out", timeOut},
       {"duration", duration},
       {"price", price},
       {"fine", fine},
       {"qris", qris},
       {"qris_message", qris_message},
       {"total_price", totalPrice}},
      "UI payment success");
}

// The display gets placeholders for missing values: "..." for the message, time and images, six
// spaces for the plate. An empty member name is sent as it is. The memory keeps the empty values,
// so placeholders exist only in the request.
base::Error ApiUI::GateIn(const std::string& message, const std::string& memberName, const std::string& license_plate,
                          const std::string& timestamp_in, const std::string& image_1, const std::string& image_2,
                          const std::string& image_3) {
  static const Screen s{"/gate_in", "Monitor is disabled. skip gate in request", "Gate In request",
                        "GateIn request body: ", "GateIn failed marshal JSON: "};
  const std::string timeIn = MonthNameOr(timestamp_in, "");
  return send(
      s, State::GateIn,
      [&](Memory& m) {
        m.lastMessage = message;
        m.lastMemberName = memberName;
        m.lastLP = license_plate;
        m.lastTimeIn = timeIn;
        m.lastImg_1 = image_1;
        m.lastImg_2 = image_2;
        m.lastImg_3 = image_3;
      },
      {{"message", OrDots(message)},
       {"member_name", memberName},
       {"license_plate", license_plate.empty() ? "      " : license_plate},
       {"time_in", OrDots(timeIn)},
       {"image_1", OrDots(image_1)},
       {"image_2", OrDots(image_2)},
       {"image_3", OrDots(image_3)}},
      "Gate In success");
}

// Uses the same placeholders as GateIn(), also for the exit time. Balance, prices and duration go
// out unchanged even when empty. The card balance travels under the key "prepaid_balance".
base::Error ApiUI::GateOut(const std::string& message, const std::string& memberName, const std::string& cardBalance,
                           const std::string& license_plate, const std::string& timestamp_in,
                           const std::string& timestamp_out, const std::string& price, const std::string& totalPrice,
                           const std::string& duration, const std::string& image_1, const std::string& image_2,
                           const std::string& image_3) {
  static const Screen s{"/gate_out", "Monitor is disabled. skip gate out request", "Gate Out request",
                        "GateOut request body: ", "GateOut failed marshal JSON: "};
  const std::string timeIn = MonthNameOr(timestamp_in, "");
  const std::string timeOut = MonthNameOr(timestamp_out, "");
  return send(
      s, State::GateOut,
      [&](Memory& m) {
        m.lastMessage = message;
        m.lastMemberName = memberName;
        m.lastCardBalance = cardBalance;
        m.lastLP = license_plate;
        m.lastTimeIn = timeIn;
        m.lastTimeOut = timeOut;
        m.lastPrice = price;
        m.lastTotalPrice = totalPrice;
        m.lastDuration = duration;
        m.lastImg_1 = image_1;
        m.lastImg_2 = image_2;
        m.lastImg_3 = image_3;
      },
      {{"message", OrDots(message)},
       {"member_name", memberName},
       {"prepaid_balance", cardBalance},
       {"license_plate", license_plate.empty() ? "      " : license_plate},
       {"time_in", OrDots(timeIn)},
       {"time_out", OrDots(timeOut)},
       {"price", price},
       {"total_price", totalPrice},
       {"duration", duration},
       {"image_1", OrDots(image_1)},
       {"image_2", OrDots(image_2)},
       {"image_3", OrDots(image_3)}},
      "Gate Out success");
}

base::Error ApiUI::Alert(const std::string& message, const std::string& customCode, const std::string& iconUrl) {
  metrics::Gate().alerts.With({metrics::AlertCodeLabel(customCode)}).Inc();
  static const Screen s{"/alert", "Monitor is disabled. skip alert request", "Alert request",
                        "Alert request body: ", "Alert failed marshal JSON: "};
  return send(
      s, State::Alert,
      [&](Memory& m) {
        m.lastMessage = message;
        m.lastCustomCode = customCode;
        m.lastIconUrl = iconUrl;
      },
      {{"message", message}, {"custom_code", customCode}, {"icon_url", iconUrl}},
      "Alert success with message: " + Piped(message));
}

base::Error ApiUI::ShowQRIS(const std::string& message, const std::string& license_plate,
                            const std::string& timestamp_in, const std::string& timestamp_out,
                            const std::string& duration, const std::string& price, const std::string& fine,
                            const std::string& qris, const std::string& qris_message, const std::string& totalPrice) {
  // The last recorded screen decides, whether or not its POST succeeded. After Wait or Alert, for
  // example, the call fails and neither the display nor the memory changes.
  if (GetState() != State::Payment) {
    logUi().Error("Show QRIS failed, can not show QRIS now, QRIS will be shown the next payment ui");
    return base::Error("can not show QRIS now, QRIS will be shown the next payment ui");
  }
  return Payment(message, license_plate, timestamp_in, timestamp_out, duration, price, fine, qris, qris_message,
                 totalPrice);
}

// Sends the input states as a form, with every flag as the text "true" or "false". State and
// memory are untouched, so a refresh still returns to the last real screen.
base::Error ApiUI::Indicator(bool loop1, bool loop2, bool limit_top, bool limit_bottom, bool network,
                             bool payment_reader, bool qr_reader, bool printer, bool button_1, bool button_2) {
  // Unlike the screens, this skip leaves no log line.
  if (!monitorOn()) return {};
  auto tf = [](bool b) { return std::string(b ? "true" : "false"); };
  std::string url, version;
  std::chrono::milliseconds timeout;
  {
    std::lock_guard<std::mutex> lk(mu_);
    url = baseUrl_ + "/indicator";
    version = version_;
    timeout = timeout_;
  }
  // Keys in ascending order.
  const std::map<std::string, std::string> fields = {
      {"button_1", tf(button_1)},
      {"button_2", tf(button_2)},
      {"limit_bottom", tf(limit_bottom)},
      {"limit_top", tf(limit_top)},
      {"loop_1", tf(loop1)},
      {"loop_2", tf(loop2)},
      {"network", tf(network)},
      {"payment_reader", tf(payment_reader)},
      {"printer", tf(printer)},
      {"qr_reader", tf(qr_reader)},
      {"version", version},
  };
  // A failure is neither logged nor put in the display metric; the caller gets the error and
  // decides.
  return Post(http_, url, "application/x-www-form-urlencoded", EncodeForm(fields), timeout).err;
}

// The POST has an empty body; the path alone carries the command. The remembered screen survives,
// so RefreshCurrentUI() can bring it back after the restart.
base::Error ApiUI::RestartUIService() {
  if (!monitorOn()) {
    logUi().Info("Monitor is disabled. skip restart ui service request");
    return {};
  }
  logUi().Info("Restart UI service");
  std::string url;
  std::chrono::milliseconds timeout;
  {
    std::lock_guard<std::mutex> lk(mu_);
    url = baseUrl_ + "/restart-service";
    timeout = timeout_;
  }
  PostResult r = Post(http_, url, "application/json", std::string(), timeout);
  if (r.err) {
    logUi().Error("Restart UI service failed: ", r.err);
    return r.err;
  }
  logUi().Info("Restart UI service success");
  return {};
}

// Shows the remembered screen again by calling its own method, so it passes the monitor check and
// is stored anew. Errors are dropped here, but send() has already logged them.
void ApiUI::RefreshCurrentUI() {
  State state;
  Memory m;
  {
    // One snapshot, so the replay never mixes the fields of two screens.
    std::lock_guard<std::mutex> lk(mu_);
    state = state_;
    m = mem_;
  }
  // The switch must run outside the lock, since each screen method locks mu_ itself. A new State
  // needs a case here, and its method must store every field that the case reads.
  switch (state) {
    case State::Standby: (void)Standby(); break;
    case State::Wait: (void)Wait(m.lastMessage, m.lastCustomCode); break;
    case State::Payment:
      (void)Payment(m.lastMessage, m.lastLP, m.lastTimeIn, m.lastTimeOut, m.lastDuration, m.lastPrice, m.lastFine,
                    m.lastQris, m.lastQrisMessage, m.lastTotalPrice);
      break;
    case State::GateIn:
      (void)GateIn(m.lastMessage, m.lastMemberName, m.lastLP, m.lastTimeIn, m.lastImg_1, m.lastImg_2, m.lastImg_3);
      break;
    case State::GateOut:
      (void)GateOut(m.lastMessage, m.lastMemberName, m.lastCardBalance, m.lastLP, m.lastTimeIn, m.lastTimeOut,
                    m.lastPrice, m.lastTotalPrice, m.lastDuration, m.lastImg_1, m.lastImg_2, m.lastImg_3);
      break;
    case State::Alert: (void)Alert(m.lastMessage, m.lastCustomCode, m.lastIconUrl); break;
  }
}

}  // namespace api
