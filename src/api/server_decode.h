// Request bodies of the local control server: the wire records, their decoding from JSON and
// their one-line text form for the request log.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "api/server.h"
#include "base/error.h"

namespace api::serverwire {

// Each record lists its members once, in wire order, for the decoder, the log text and the encoder.
struct Image {
  std::string license_plate, vehicle, face;
  template <class S, class V>
  static void Members(S& s, V& v) {
    v("license_plate", s.license_plate);
    v("vehicle", s.vehicle);
    v("face", s.face);
  }
};

struct SetStateRequest {
  std::string state, reason, plate_number, in_date, out_date, member_name;
  Image image;
  template <class S, class V>
  static void Members(S& s, V& v) {
    v("state", s.state);
    v("reason", s.reason);
    v("plate_number", s.plate_number);
    v("in_date", s.in_date);
    v("out_date", s.out_date);
    v("member_name", s.member_name);
    v("image", s.image);
  }
};

struct SetLprRequest {
  std::string transaction_id, plate_number, lpr_data;
  double lpr_detected = 0, is_member = 0, is_membership = 0;
  template <class S, class V>
  static void Members(S& s, V& v) {
    v("transaction_id", s.transaction_id);
    v("plate_number", s.plate_number);
    v("lpr_data", s.lpr_data);
    v("lpr_detected", s.lpr_detected);
    v("is_member", s.is_member);
    v("is_membership", s.is_membership);
  }
};

struct SetNfcRequest {
  std::int64_t status = 0;
  std::string raw, card_type, card_number;
  template <class S, class V>
  static void Members(S& s, V& v) {
    v("status", s.status);
    v("raw", s.raw);
    v("card_type", s.card_type);
    v("card_number", s.card_number);
  }
};

struct NfcStatusRequest {
  std::int64_t status = 0;
  template <class S, class V>
  static void Members(S& s, V& v) {
    v("status", s.status);
  }
};

struct SetParkingRateRequest {
  std::string transaction_id, parking_rate, amount_fine, qris_value, in_date, out_date, plate_number, lpr_data;
  Image image;
  bool generate_qris = false;
  template <class S, class V>
  static void Members(S& s, V& v) {
    v("transaction_id", s.transaction_id);
    v("parking_rate", s.parking_rate);
    v("amount_fine", s.amount_fine);
    v("qris_value", s.qris_value);
    v("in_date", s.in_date);
    v("out_date", s.out_date);
    v("plate_number", s.plate_number);
    v("lpr_data", s.lpr_data);
    v("image", s.image);
    v("generate_qris", s.generate_qris);
  }
};

struct LoggerRequest {
  std::string date_since, hour_since, date_until, hour_until, tag;
  template <class S, class V>
  static void Members(S& s, V& v) {
    v("date_since", s.date_since);
    v("hour_since", s.hour_since);
    v("date_until", s.date_until);
    v("hour_until", s.hour_until);
    v("tag", s.tag);
  }
};

struct ResetTransactionRequest {
  std::string gate_id;
  template <class S, class V>
  static void Members(S& s, V& v) {
    v("gate_id", s.gate_id);
  }
};

struct LockStateRequest {
  std::string state;
  template <class S, class V>
  static void Members(S& s, V& v) {
    v("state", s.state);
  }
};

struct OtaRequest {
  std::string ota_url;
  template <class S, class V>
  static void Members(S& s, V& v) {
    v("ota_url", s.ota_url);
  }
};

struct CvLoopEventRequest {
  std::string loop_status, loop_type;
  template <class S, class V>
  static void Members(S& s, V& v) {
    v("loop_status", s.loop_status);
    v("loop_type", s.loop_type);
  }
};

struct CvLoopStateRequest {
  bool loop1_state = false, loop2_state = false;
  template <class S, class V>
  static void Members(S& s, V& v) {
    v("loop1_state", s.loop1_state);
    v("loop2_state", s.loop2_state);
  }
};

// The property update with its wire keys.
struct PropertyData {
  GatePropertyUpdate u;
  template <class S, class V>
  static void Members(S& s, V& v) {
    auto& u = s.u;
    v("gate_id", u.GateID);
    v("bridge_url", u.BridgeBaseUrl);
    v("max_opened_gate_duration", u.MaxOpenedGateDuration);
    v("max_life_cycle_duration", u.MaxLifeCycleDuration);
    v("gate_lock_state", u.GateLockState);
    v("ui_base_url", u.UiBaseUrl);
    v("webserver_base_url", u.WebserverBaseUrl);
    v("check_lpr_delay", u.CheckLprDelay);
    v("manless_delay_check_xendit", u.ManlessDelayCheckXendit);
    v("ho_gate", u.HO);
    v("ip", u.BaseUrl);
    v("version_update_url", u.VersioUpdateUrl);
    v("version_service2_update_url", u.VersionService2UpdateUrl);
    v("version_fe_update_url", u.VersionFEUpdateURL);
    v("light_mode", u.LightModeTime);
    v("dark_mode", u.DarkModeTime);
    v("show_ads", u.ShowAds);
    v("ads_width", u.AdsWidth);
    v("ads_height", u.AdsHeight);
    v("ads_start_date", u.AdsStartDate);
    v("ads_stop_date", u.AdsStopDate);
    v("main_engine_base_url", u.MainEngineBaseUrl);
    v("main_engine_check_delay", u.MainEngineCheckDelay);
    v("ota_fe_schedule", u.OTAFESchedule);
    v("ota_fe_download", u.OTAFEDownload);
    v("pinout_loop1", u.Loop1);
    v("pinout_loop2", u.Loop2);
    v("pinout_limit_up", u.LimitUp);
    v("pinout_limit_down", u.LimitDown);
    v("pinout_relay1", u.Relay1);
    v("pinout_relay2", u.Relay2);
    v("pinout_relay3", u.Relay3);
    v("pinout_relay4", u.Relay4);
    v("pinout_relay5", u.Relay5);
    v("pinout_emergency", u.Emergency);
    v("pinout_ticket", u.Ticket);
    v("qr_endpoint", u.QREndpoint);
    v("qr_vid", u.QRVID);
    v("qr_pid", u.QRPID);
    v("printer_vid", u.PrinterVID);
    v("printer_pid", u.PrinterPID);
    v("loop2_debouncing_time", u.Loop2DebouncingTime);
    v("relay_open_duration", u.RelayOpenDuration);
    v("relay_close_duration", u.RelayCloseDuration);
  }
};

struct UpdatePropertyRequest {
  std::string type;
  std::int64_t location_id = 0;
  PropertyData data;
  template <class S, class V>
  static void Members(S& s, V& v) {
    v("type", s.type);
    v("location_id", s.location_id);
    v("data", s.data);
  }
};

struct VehicleLockRequest {
  bool is_lock = false;
  template <class S, class V>
  static void Members(S& s, V& v) {
    v("is_lock", s.is_lock);
  }
};

struct IntercomRequest {
  std::string sdp;
  template <class S, class V>
  static void Members(S& s, V& v) {
    v("sdp", s.sdp);
  }
};

// Why a body could not be decoded: 422 when its type is not one we parse, 500 when it is malformed.
struct BodyError {
  int status = 0;
  std::string text;
  explicit operator bool() const { return status != 0; }
};

// The members a record reads: its own keys and, for a nested record, that record's keys. Parsing
// keeps only these, so a large member nobody reads is never built in memory.
struct KeyFilter {
  std::vector<std::string> top;
  std::vector<std::pair<std::string, std::vector<std::string>>> nested;
};

// Parses a request body into a JSON object, given the request's Content-Type. Invalid UTF-8 is
// replaced by U+FFFD first; members outside the filter (all kept when it is null) are skipped.
BodyError ParseBody(const std::string& contentType, const std::string& body, const KeyFilter* filter,
                    nlohmann::json& out);

// The text with each invalid UTF-8 sequence replaced by U+FFFD.
std::string ReplaceInvalidUtf8(const std::string& text);

// Collects a record's keys into a filter.
struct KeyCollector {
  std::vector<std::string>& keys;
  KeyFilter* filter = nullptr;  // set only at the top level

  template <class T>
  void operator()(const char* key, T& member) {
    keys.emplace_back(key);
    if constexpr (requires { T::Members(member, *this); }) {
      if (filter) {
        filter->nested.push_back({key, {}});
        KeyCollector sub{filter->nested.back().second};
        T::Members(member, sub);
      }
    }
  }
};

template <class R>
KeyFilter FilterOf() {
  KeyFilter f;
  R r;
  KeyCollector c{f.top, &f};
  R::Members(r, c);
  return f;
}

// Fills a record from a parsed object; members absent or null keep their defaults, a member of
// the wrong type is an error.
base::Error DecodeObject(nlohmann::json& obj, SetStateRequest& r);
base::Error DecodeObject(nlohmann::json& obj, SetLprRequest& r);
base::Error DecodeObject(nlohmann::json& obj, SetNfcRequest& r);
base::Error DecodeObject(nlohmann::json& obj, NfcStatusRequest& r);
base::Error DecodeObject(nlohmann::json& obj, SetParkingRateRequest& r);
base::Error DecodeObject(nlohmann::json& obj, LoggerRequest& r);
base::Error DecodeObject(nlohmann::json& obj, ResetTransactionRequest& r);
base::Error DecodeObject(nlohmann::json& obj, LockStateRequest& r);
base::Error DecodeObject(nlohmann::json& obj, OtaRequest& r);
base::Error DecodeObject(nlohmann::json& obj, CvLoopEventRequest& r);
base::Error DecodeObject(nlohmann::json& obj, CvLoopStateRequest& r);
base::Error DecodeObject(nlohmann::json& obj, UpdatePropertyRequest& r);
base::Error DecodeObject(nlohmann::json& obj, VehicleLockRequest& r);
base::Error DecodeObject(nlohmann::json& obj, IntercomRequest& r);

// Content type and body into a record in one step.
template <class R>
BodyError Decode(const std::string& contentType, const std::string& body, R& r) {
  static const KeyFilter filter = FilterOf<R>();
  nlohmann::json obj;
  if (auto e = ParseBody(contentType, body, &filter, obj)) return e;
  if (auto err = DecodeObject(obj, r)) return BodyError{500, err.Text()};
  return {};
}

// The log form of a record: members' plain texts in braces, blank-separated, nested records braced;
// a text longer than 256 bytes (an image) is cut to its first 64 bytes and "... (N bytes)".
std::string Text(const SetStateRequest& r);
std::string Text(const SetLprRequest& r);
std::string Text(const SetNfcRequest& r);
std::string Text(const SetParkingRateRequest& r);
std::string Text(const LoggerRequest& r);
std::string Text(const ResetTransactionRequest& r);
std::string Text(const LockStateRequest& r);
std::string Text(const OtaRequest& r);
std::string Text(const CvLoopEventRequest& r);
std::string Text(const CvLoopStateRequest& r);
std::string Text(const VehicleLockRequest& r);
std::string Text(const IntercomRequest& r);

// The update-property request as compact JSON; absent property members are left out.
std::string Json(const UpdatePropertyRequest& r);

// A decimal text read as a floating-point amount and truncated; text that is not a finite number
// in range gives 0.
std::int64_t TruncatedAmount(const std::string& text);

}  // namespace api::serverwire
