// Display client: one HTTP request per screen of the vehicle cycle, sent to the local display
// service, with a memory of the last screen so the whole screen can be sent again when the
// light/dark mode or the advertisement settings change.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/http.h"
#include "base/error.h"
#include "base/timetext.h"

namespace api {

enum class State : int { Standby = 0, Wait = 1, Payment = 2, GateIn = 3, GateOut = 4, Alert = 5 };

// A display request that has not finished by then is abandoned with an error, so a hung display
// never holds a vehicle flow (see docs/display.md).
inline constexpr std::chrono::milliseconds kUiRequestTimeout{5000};
inline constexpr std::chrono::milliseconds kUiConnectTimeout{2000};

// The unset instant of the advertisement period: earlier than any real time.
inline constexpr base::SystemTime kZeroTime = base::SystemTime::min();

class ApiUI {
 public:
  ApiUI(std::string baseUrl, std::string version, std::function<bool()> monitorStateGetter);
  ApiUI(const ApiUI&) = delete;
  ApiUI& operator=(const ApiUI&) = delete;

  void SetBaseUrl(std::string url);
  void SetVersion(std::string version);
  void SetAdsConfig(bool status, std::int64_t width, std::int64_t height);
  void SetModeGetter(std::function<std::string()> fn);
  void SetTimedAds(base::SystemTime startTime, base::SystemTime endTime);
  void SetDefaultAds(std::string url);
  void SetAdsSource(std::vector<std::string> urls);
  // Whether the monitor feature is on; while unset every screen is skipped as if it were off.
  void SetMonitorStateGetter(std::function<bool()> fn);
  void SetRequestTimeout(std::chrono::milliseconds total);

  base::Error Standby();
  base::Error Wait(const std::string& message, const std::string& customCode);
  base::Error Payment(const std::string& message, const std::string& license_plate, const std::string& timestamp_in,
                      const std::string& timestamp_out, const std::string& duration, const std::string& price,
                      const std::string& fine, const std::string& qris, const std::string& qris_message,
                      const std::string& totalPrice);
  base::Error GateIn(const std::string& message, const std::string& memberName, const std::string& license_plate,
                     const std::string& timestamp_in, const std::string& image_1, const std::string& image_2,
                     const std::string& image_3);
  base::Error GateOut(const std::string& message, const std::string& memberName, const std::string& cardBalance,
                      const std::string& license_plate, const std::string& timestamp_in,
                      const std::string& timestamp_out, const std::string& price, const std::string& totalPrice,
                      const std::string& duration, const std::string& image_1, const std::string& image_2,
                      const std::string& image_3);
  base::Error Alert(const std::string& message, const std::string& customCode, const std::string& iconUrl);

  // Shows a QRIS code on the payment screen that is already up; refused on any other screen.
  base::Error ShowQRIS(const std::string& message, const std::string& license_plate, const std::string& timestamp_in,
                       const std::string& timestamp_out, const std::string& duration, const std::string& price,
                       const std::string& fine, const std::string& qris, const std::string& qris_message,
                       const std::string& totalPrice);

  base::Error Indicator(bool loop1, bool loop2, bool limit_top, bool limit_bottom, bool network, bool payment_reader,
                        bool qr_reader, bool printer, bool button_1, bool button_2);
  base::Error RestartUIService();

  // Sends the last screen again with its stored values; errors are dropped.
  void RefreshCurrentUI();

  std::vector<std::string> GetCurrentAds() const;
  std::vector<std::string> GetCurrentAdsAt(base::SystemTime now) const;

  State GetState() const;
  void SetState(State state);

 private:
  struct Memory {
    std::string lastMessage, lastCustomCode, lastLP, lastTimeIn, lastTimeOut, lastDuration, lastPrice, lastFine,
        lastQris, lastQrisMessage, lastTotalPrice, lastMemberName, lastImg_1, lastImg_2, lastImg_3, lastIconUrl,
        lastCardBalance;
  };
  struct Screen;

  bool monitorOn() const;
  base::Error send(const Screen& screen, State state, const std::function<void(Memory&)>& store,
                   const std::vector<std::pair<const char*, std::string>>& own, const std::string& successLine);

  HttpClient http_{kUiRequestTimeout};  // each request names its own limit
  mutable std::mutex mu_;               // guards everything below; never held while a request is in flight
  std::string baseUrl_;
  State state_ = State::Standby;
  std::function<std::string()> modeGetter_;
  std::function<bool()> monitorStateGetter_;
  std::vector<std::string> adsSource_;
  std::string defaultAds_;
  base::SystemTime startTimeAds_ = kZeroTime;
  base::SystemTime endTimeAds_ = kZeroTime;
  bool adsStatus_ = false;
  std::int64_t adsWidth_ = 0;
  std::int64_t adsHeight_ = 0;
  Memory mem_;
  std::string version_;
  std::chrono::milliseconds timeout_ = kUiRequestTimeout;
};

// A client with an empty version and no monitor getter yet (both set by the start-up).
std::unique_ptr<ApiUI> NewApiUI(std::string baseUrl);

}  // namespace api
