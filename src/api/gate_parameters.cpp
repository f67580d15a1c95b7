// The gate list: this gate's identity, device pin-out and settings.
#include <array>
#include <charconv>
#include <cmath>
#include <thread>

#include "api/client.h"
#include "api/defaults.h"
#include "api/loggers.h"
#include "logger/exit.h"

namespace api {
namespace {

// The count must match the names: a larger one would leave null pointers at the end, which the
// check in GetParameters would then use as keys.
constexpr std::array<const char*, 29> kRequired = {"pinout_loop1",
                                                   "pinout_loop2",
                                                   "pinout_limit_up",
                                                   "pinout_limit_down",
                                                   "pinout_relay1",
                                                   "pinout_relay2",
                                                   "pinout_relay3",
                                                   "pinout_relay4",
                                                   "pinout_relay5",
                                                   "pinout_emergency",
                                                   "pinout_ticket",
                                                   "qr_endpoint",
                                                   "qr_vid",
                                                   "qr_pid",
                                                   "payment_key",
                                                   "payment_port",
                                                   "loop2_debouncing_time",
                                                   "printer_vid",
                                                   "printer_pid",
                                                   "bridge_url",
                                                   "gate_lock_state",
                                                   "ui_base_url",
                                                   "webserver_base_url",
                                                   "check_lpr_delay",
                                                   "max_opened_gate_duration",
                                                   "max_life_cycle_duration",
                                                   "relay_open_duration",
                                                   "relay_close_duration",
                                                   "ip"};

// Property values are texts; any other JSON type reads as absent.
struct Props {
  // Only a reference, so the document must outlive the Props; in GetParameters it is part of the
  // decoded answer or a static empty object.
  const Json& list;
  bool Present(const char* key) const { return IsText(list, key); }
  // The default stands in for an absent or non-text member only; a present but empty text stays
  // empty.
  std::string Str(const char* key, const std::string& def = "") const { return Present(key) ? Text(list, key) : def; }
  // Out-of-range numbers are refused as text that is no number is (0), with a line of their own.
  std::int64_t Int(const char* key, std::int64_t def = 0, std::int64_t max = kMaxSetting) const {
    // The default covers absence, not bad content. For frame_size with default 480, no member
    // gives 480, "960" gives 960, "abc" gives 0, and "3000000000" gives 0 with an error line,
    // being above kMaxSetting.
    if (!Present(key)) return def;
    bool outOfRange = false;
    // The bounds are symmetric, so negative numbers down to -max pass.
    std::int64_t v = ParseIntTextIn(Text(list, key), -max, max, &outOfRange);
    if (outOfRange) logClient().Errorf("parameter %s out of range: %s", key, Text(list, key));
    return v;
  }
  int Pin(const char* key) const { return static_cast<int>(Int(key)); }  // within int by kMaxSetting
  // Matches the exact lower-case text: "True" and "1" count as false, and so does an absent
  // property.
  bool TrueText(const char* key) const { return Str(key) == "true"; }
  // As with Int, the default serves an absent property and malformed text gives 0: "1.5" reads as
  // 1.5, while "1,5" stops at the comma and gives 0.
  float Float(const char* key, float def) const {
    if (!Present(key)) return def;
    std::string s = Text(list, key);
    std::string_view v(s);
    // from_chars accepts no leading plus.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    float f = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), f);
    if (v.empty() || ec != std::errc() || p != v.data() + v.size() || !std::isfinite(f)) return 0;
    return f;
  }
};

// The property is a text that itself holds a JSON array of file names. With root R, the text
// ["a.jpg", "", null] gives the single address R/ads-banner/a.jpg. Absent or invalid input gives
// an empty list, and the invalid kind is also logged.
std::vector<std::string> TimedAds(const Props& p, const std::string& root) {
  std::vector<std::string> out;
  if (!p.Present("timed_ads_url")) return out;
  auto parsed = ParseJson(p.Str("timed_ads_url"));
  if (!parsed.err && !parsed.value.is_array())
    parsed.err = base::Error(std::string("json: cannot read ") + parsed.value.type_name() + " as a list of names");
  if (parsed.err) {
    logClient().Error("timed_ads_url invalid:", parsed.err);
    return out;
  }
  for (const auto& name : parsed.value) {
    // A null reads as an empty name; any other non-text element spoils the whole list.
    if (!name.is_string() && !name.is_null()) {
      logClient().Error("timed_ads_url invalid:",
                        base::Error(std::string("json: cannot read ") + name.type_name() + " as a file name"));
      // Returns a fresh empty list, dropping the addresses already gathered from earlier elements.
      return {};
    }
    if (name.is_string() && !name.get<std::string>().empty())
      out.push_back(root + "/ads-banner/" + name.get<std::string>());
  }
  return out;
}

}  // namespace

// The span views a constant array with static lifetime, so callers may keep it.
std::span<const char* const> RequiredGateProperties() {
  return kRequired;
}

// Fetches the gate list of a location, finds the entry with gateId and copies its identity and
// properties into gate and pinout. Every error return comes before the first assignment, so on
// failure both keep their former content. A missing required property is no error return: it ends
// the process.
base::Error ApiClient::GetParameters(std::int64_t locationId, const std::string& gateId, Gate& gate, Pinout& pinout) {
  auto& log = logClient();
  std::int64_t startMs = base::GetTimestamp();
  std::string startText = base::GetTimeStr();
  Form form;
  auto [resp, fail] =
      SendForm("GET", "/api/v2/gate/list?location_id=" + std::to_string(locationId), form, true, kAnswerGateList);
  // Two kinds of failure are told apart from here on: no usable answer, and an answer whose status
  // is 0, which carries the back office's own message.
  if (fail.err) {
    log.Error("Get parameter failed: ", fail.err.Text());
    return fail.err;
  }
  auto env = DecodeEnvelope(resp);
  if (env.err) {
    log.Error("Get parameter failed: ", env.err.Text());
    return env.err;
  }
  const Envelope& e = env.value;
  // The answer holds the card-reader key: only the envelope is logged, never "data".
  log.Info("Get Parameter Status Code: ", resp.status);
  log.Info("Get Parameter response: ", OneLine(e, false));
  LogLatency("get parameter", startText, startMs);
  if (e.status == 0) {
    log.Error("Get parameter failed");
    return base::Error(e.message);
  }

  const Json* found = nullptr;
  // Member gives nullptr when data is null or lacks the list, so such an answer ends in the
  // not-found error below.
  if (const Json* list = Member(e.data, "gate_list"); list && list->is_array()) {
    for (const auto& g : *list) {
      // IsText comes first because Text reads a missing id as "", which would match an empty
      // gateId. The first matching entry wins.
      if (g.is_object() && IsText(g, "gate_id") && Text(g, "gate_id") == gateId) {
        found = &g;
        break;
      }
    }
  }
  if (!found) {
    std::string text = base::Sprintf("Gate with gate_id %s not found", gateId);
    log.Error(text);
    return base::Error(text);
  }
  // Refers into env, which lives until the function returns; the fields below are copied out of
  // it.
  const Json& g = *found;
  gate.GateID = Text(g, "gate_id");
  gate.Name = Text(g, "name");
  gate.Type = Text(g, "type");
  gate.VehicleType = Text(g, "vehicle_type");
  gate.HasGateResponse = Integer(g, "has_gate_response");
  gate.LocationID = Integer(g, "location_id");
  gate.LocationName = Text(g, "location_name");

  // Stands in when the gate has no usable property list, so that the check below reports each
  // required name as missing. It is static because Props keeps a reference.
  static const Json kEmpty = Json::object();
  const Json* plist = Member(g, "property_list");
  Props p{(plist && plist->is_object()) ? *plist : kEmpty};

  // The loop runs on after a miss, so one start logs all the missing names and not just the first.
  bool missing = false;
  for (const char* key : kRequired) {
    // Has asks for a member that is not null, whatever its type; the Props readers then accept
    // texts only.
    if (!Has(p.list, key)) {
      log.Errorf("missing required parameter: %s", key);
      missing = true;
    }
  }
  if (missing) {
    // Gives the log lines time to reach their files before the process ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    logger::ExitProcess(1);
  }

  // Required properties are read without a default of their own, relying on the check above. Text
  // that is no number gives pin 0.
  pinout.Loop1 = p.Pin("pinout_loop1");
  pinout.Loop2 = p.Pin("pinout_loop2");
  pinout.LimitUp = p.Pin("pinout_limit_up");
  pinout.LimitDown = p.Pin("pinout_limit_down");
  pinout.Relay1 = p.Pin("pinout_relay1");
  pinout.Relay2 = p.Pin("pinout_relay2");
  pinout.Relay3 = p.Pin("pinout_relay3");
  pinout.Relay4 = p.Pin("pinout_relay4");
  pinout.Relay5 = p.Pin("pinout_relay5");
  pinout.Emergency = p.Pin("pinout_emergency");
  pinout.Ticket = p.Pin("pinout_ticket");
  pinout.QREndpoint = p.Pin("qr_endpoint");
  pinout.QRVID = p.Pin("qr_vid");
  pinout.QRPID = p.Pin("qr_pid");
  pinout.STIKey = p.Str("payment_key");
  pinout.STIPort = p.Str("payment_port");
  pinout.Loop2DebouncingTime = p.Pin("loop2_debouncing_time");
  pinout.PrinterVID = p.Pin("printer_vid");
  pinout.PrinterPID = p.Pin("printer_pid");
  pinout.RelayOpenDuration = p.Pin("relay_open_duration");
  pinout.RelayCloseDuration = p.Pin("relay_close_duration");

  gate.BridgeBaseUrl = p.Str("bridge_url");
  gate.GateLockState = p.Str("gate_lock_state");
  gate.UiBaseUrl = p.Str("ui_base_url");
  gate.WebserverBaseUrl = p.Str("webserver_base_url");
  gate.CheckLprDelay = p.Int("check_lpr_delay");
  gate.MaxOpenedGateDuration = p.Int("max_opened_gate_duration");
  gate.MaxLifeCycleDuration = p.Int("max_life_cycle_duration");
  gate.BaseUrl = p.Str("ip");

  const std::string update = kUpdateServerRoot;
  // The prefix of the advertisement addresses is the client's current base address, not the "ip"
  // property just stored in gate.BaseUrl. One copy is taken so that both uses below agree even if
  // another thread changes it.
  const std::string root = BaseUrl();
  gate.HO = p.TrueText("ho_gate");
  gate.ManlessDelayCheckXendit = p.Int("manless_delay_check_xendit", 30);
  gate.STIDisable = p.TrueText("sti_disable");
  gate.VersioUpdateUrl = p.Str("version_update_url", update + "/ota-update/kiv-manless/version.txt");
  gate.VersionService2UpdateUrl =
      p.Str("version_service2_update_url", update + "/ota-update/kiv-manless/version_service2.txt");
  gate.VersionFEUpdateURL = p.Str("version_fe_update_url", update + "/ota-update/kiv-frontend/version.txt");
  // The lower limit is for values in minutes: 35791394 is the largest accepted, and times 60 it
  // still stays within kMaxSetting.
  gate.OTAFEDownload = p.Int("ota_fe_download", 60, kMaxMinutes);
  gate.OTAFESchedule = p.Str("ota_fe_schedule");
  gate.DarkModeTime = p.Str("dark_mode", "18:00:00 - 04:59:59");
  gate.MainEngineCheckDelay = p.Int("main_engine_check_delay", 60, kMaxMinutes);
  if (p.Present("show_ads")) {
    bool ok = false;
    // Advertisements are on when the property is absent, and on for "1" or "+1"; other texts, such
    // as "0" or "true", turn them off.
    gate.ShowAds = ParseIntText(p.Str("show_ads"), &ok) == 1 && ok;
  } else {
    gate.ShowAds = true;
  }
  gate.AdsWidth = p.Int("ads_width", 1237);
  gate.AdsHeight = p.Int("ads_height", 103);
  // Both dates are stored as texts and not parsed here, so a malformed one passes unnoticed at
  // this point.
  gate.AdsStartDate = p.Str("ads_start_date", "01-01-2025 01:00:00");
  gate.AdsStopDate = p.Str("ads_end_date", "31-12-2025 23:59:59");
  gate.MainEngineBaseUrl = p.Str("main_engine_base_url", kMainEngineRoot);
  gate.DefaultAdsUrl = p.Str("default_ads_base_url", root + "/ads-banner/default_ads.jpg");
  gate.TimedAdsUrl = TimedAds(p, root);
  // The audio defaults belong together: 480 samples at 48000 a second last 10 milliseconds, the
  // default of opus_write_duration. Each property is read by itself, so changing one does not
  // adjust the others.
  gate.SampleRate = p.Int("sample_rate", 48000);
  gate.FrameSize = p.Int("frame_size", 480);
  gate.ChannelsIntercom = p.Int("channels_intercom", 1);
  gate.OpusWriteDuration = p.Int("opus_write_duration", 10);
  // An absent gain takes the default, but unreadable text gives a gain of 0.
  gate.InputGain = p.Float("input_gain", 20.0f);
  gate.OutputGain = p.Float("output_gain", 1.0f);
  gate.RestartFeDelay = p.Int("restart_fe_delay", 3);

  log.Info("Get parameter success");
  return {};
}

}  // namespace api
