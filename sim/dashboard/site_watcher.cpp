#include "sim/dashboard/site_watcher.h"

#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "sim/dashboard/icon_svg.h"
#include "sim/dashboard/qr_svg.h"

namespace sim::dashboard {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Bytes of path from offset on, at most limit of them.
std::string ReadFrom(const std::string& path, std::uintmax_t offset, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(static_cast<std::streamoff>(offset));
  std::string out(limit, '\0');
  in.read(out.data(), static_cast<std::streamsize>(limit));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

// Texts the page shows but need not see whole.
std::string Clip(const std::string& s, size_t n = 2000) {
  return s.size() <= n ? s : s.substr(0, n) + "...";
}

}  // namespace

SiteWatcher::SiteWatcher(Site& site, std::string gate, EventHub& hub)
    : site_(site), gate_(std::move(gate)), hub_(hub) {}

json SiteWatcher::event(const std::string& type) const {
  return json{{"type", type}, {"gate", gate_}};
}

void SiteWatcher::Poll() {
  pollPins();
  pollScreens();
  pollJobs();
  pollLog();
  pollSound();
  // The local server is asked less often: it is the controller's, and each question is a log line.
  // After the pins changed it is asked soon, so the state in words follows the barrier.
  if (polls_++ % 20 == 0 || stateSoon_ == 1) pollState();
  if (stateSoon_ > 0) --stateSoon_;
}

void SiteWatcher::pollPins() {
  // Inputs are active low, relays active high.
  auto input = [&](const char* name) { return !site_.Level(name); };
  const int opens = site_.Rises("relay1"), closes = site_.Rises("relay2");
  const bool up = input("limit_up"), down = input("limit_down");
  // Where the arm is, from the arm itself: it moves in its own time after a relay pulse.
  const ArmState arm = site_.Arm();
  const double at = std::round(arm.position * 20) / 20;
  std::string words = arm.direction > 0 ? "going up" : arm.direction < 0 ? "going down" : "";
  if (words.empty()) words = down ? "down" : up ? "up" : "stopped part way";
  json p = event("pins");
  p["key"] = "pins/" + gate_;
  p["loop1"] = input("loop1");
  p["loop2"] = input("loop2");
  p["limit_up"] = up;
  p["limit_down"] = down;
  p["ticket"] = input("ticket");
  p["emergency"] = input("emergency");
  p["relay1"] = site_.Level("relay1");
  p["relay2"] = site_.Level("relay2");
  p["lamp"] = site_.Level("relay4");
  p["opens"] = opens;
  p["closes"] = closes;
  p["arm"] = at;
  p["arm_dir"] = arm.direction;
  p["arm_words"] = words;
  if (p != pins_) {
    if (pins_.is_null() || p["limit_up"] != pins_["limit_up"] || p["limit_down"] != pins_["limit_down"] ||
        p["opens"] != pins_["opens"] || p["closes"] != pins_["closes"])
      stateSoon_ = 3;
    pins_ = p;
    hub_.Publish(std::move(p));
  }
}

void SiteWatcher::pollScreens() {
  auto requests = site_.display().Requests();
  if (requests.size() < screenAt_) screenAt_ = 0;  // the recording was cleared
  for (; screenAt_ < requests.size(); ++screenAt_) {
    const auto& r = requests[screenAt_];
    if (!DisplayStandIn::IsScreenPath(r.path)) continue;
    json e = event("screen");
    e["key"] = "screen/" + gate_;
    e["path"] = r.path;
    e["screen"] = r.json;
    e["summary"] = SummarizeScreen(r);
    if (r.json.is_object() && r.json.contains("qris") && r.json["qris"].is_string())
      e["qr_svg"] = QrSvg(r.json["qris"].get<std::string>());
    if (r.json.is_object() && r.json.contains("icon_url") && r.json["icon_url"].is_string()) {
      const std::string file = IconFile(r.json["icon_url"].get<std::string>());
      if (!file.empty()) e["icon"] = "/icon/" + file;
    }
    e["at"] = std::chrono::duration_cast<std::chrono::milliseconds>(r.at.time_since_epoch()).count();
    screen_ = e;
    // The screens shown, as a list the page keeps over a reload.
    json shown = event("screen_shown");
    shown["path"] = r.path;
    shown["summary"] = Clip(SummarizeScreen(r), 300);
    const std::string message = r.json.is_object() ? r.json.value("message", "") : "";
    shown["message"] = Clip(message.substr(0, message.find('\n')), 200);
    shown["code"] = r.json.is_object() ? Clip(r.json.value("custom_code", ""), 40) : "";
    shown["at"] = e["at"];
    hub_.Publish(std::move(shown));
    // An alert with a code is something gone wrong: listed apart from the gate's ordinary screens.
    if (r.path == "/alert" && r.json.is_object() && !r.json.value("custom_code", "").empty()) {
      json a = event("alert");
      a["message"] = Clip(r.json.value("message", ""), 500);
      a["code"] = Clip(r.json.value("custom_code", ""), 40);
      a["at"] = e["at"];
      hub_.Publish(std::move(a));
    }
    hub_.Publish(std::move(e));
  }
}

void SiteWatcher::pollJobs() {
  auto jobs = site_.printer().Jobs();
  for (; jobAt_ < jobs.size(); ++jobAt_) {
    const auto& d = jobs[jobAt_].decoded;
    json e = event("ticket");
    e["text"] = d.Text();
    json lines = json::array();
    for (const auto& l : d.lines)
      lines.push_back({{"text", l.text}, {"align", l.align}, {"bold", l.bold}, {"qr", l.qr}});
    e["lines"] = lines;
    e["qr"] = d.qr;
    json svgs = json::array();
    for (const auto& q : d.qr) svgs.push_back(QrSvg(q));
    e["qr_svg"] = svgs;
    e["error"] = d.error;
    hub_.Publish(std::move(e));
  }
}

void SiteWatcher::pollLog() {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(site_.Dir() + "/log_files", ec))
    if (f.is_regular_file()) files.push_back(f.path().string());
  if (files.empty()) return;
  std::sort(files.begin(), files.end());
  if (logFile_.empty() || std::find(files.begin(), files.end(), logFile_) == files.end()) {
    logFile_ = files.back();
    logAt_ = 0;
  }
  std::string fresh = ReadFrom(logFile_, logAt_, 256 * 1024);
  size_t end = fresh.rfind('\n');
  if (end == std::string::npos) {
    // The old day's file is read to its end before the new one.
    if (logFile_ != files.back()) {
      logFile_ = files.back();
      logAt_ = 0;
    }
    return;
  }
  logAt_ += end + 1;
  std::istringstream in(fresh.substr(0, end + 1));
  json lines = json::array(), own = json::array();
  for (std::string line; std::getline(in, line);) {
    // The dashboard's own questions (the gate state it polls) are kept apart, so that they never
    // push the controller's own lines out of the history.
    if (DashboardOwnLine(line)) {
      own.push_back(Clip(line, 500));
      continue;
    }
    lines.push_back(Clip(line, 500));
    // The prompt player names each file it plays.
    auto at = line.find("Playing ");
    if (at != std::string::npos) {
      promptStarts_.push_back(LogLineMonotonic(line));
      if (promptStarts_.size() > 64) promptStarts_.pop_front();
      json p = event("prompt");
      p["text"] = Clip(line.substr(at + 8), 300);
      p["line"] = Clip(line, 500);
      hub_.Publish(std::move(p));
    }
  }
  if (!lines.empty()) {
    json e = event("log");
    e["lines"] = lines;
    hub_.Publish(std::move(e));
  }
  if (!own.empty()) {
    json e = event("log");
    e["lines"] = own;
    e["own"] = true;
    e["history"] = "own";
    hub_.Publish(std::move(e));
  }
}

bool DashboardOwnLine(const std::string& line) {
  return line.find("get Gate State") != std::string::npos || line.find("Gate State: ") != std::string::npos ||
         line.find("get_gate_state") != std::string::npos;
}

void SiteWatcher::pollSound() {
  // One line per segment of sound heard: "<start ns> <end ns> <first frame> <frames>".
  const std::string path = site_.Dir() + "/sound.log";
  std::string fresh = ReadFrom(path, soundAt_, 64 * 1024);
  size_t end = fresh.rfind('\n');
  if (end == std::string::npos) return;
  soundAt_ += end + 1;
  std::istringstream in(fresh.substr(0, end + 1));
  for (std::string line; std::getline(in, line);) {
    Segment seg;
    std::istringstream f(line);
    if (!(f >> seg.start >> seg.end >> seg.first >> seg.frames)) continue;
    const bool same = heardId_ > 0 && JoinsHeard(heard_, seg, promptStarts_);
    if (same) {
      heard_.end = seg.end;
      heard_.frames = seg.first + seg.frames - heard_.first;
      heardNs_ += seg.end - seg.start;
    } else {
      heard_ = seg;
      heardNs_ = seg.end - seg.start;
      ++heardId_;
    }
    json e = event("sound");
    e["heard"] = heardId_;
    // The sound itself, and the time it took from first to last sample (longer when starved).
    e["ms"] = heardNs_ / 1000000;
    e["span_ms"] = (heard_.end - heard_.start) / 1000000;
    e["first"] = heard_.first;
    e["frames"] = heard_.frames;
    hub_.Publish(std::move(e));
  }
}

// A player starved of the processor leaves gaps in what the speaker got (tens to hundreds of
// milliseconds on a loaded machine); the sink then ends one segment and starts the next. Sound that
// goes on in the capture is one prompt heard until a prompt starts playing (the log's "Playing"
// lines, to the millisecond, give the starts); a long silence ends it too.
bool JoinsHeard(const Segment& heard, const Segment& next, const std::deque<long long>& promptStarts) {
  constexpr long long kSilenceNs = 5000 * 1000 * 1000LL, kSlackNs = 100 * 1000 * 1000LL;
  if (next.first != heard.first + heard.frames || next.start < heard.end || next.start - heard.end >= kSilenceNs)
    return false;
  for (long long t : promptStarts)
    if (t > heard.start + kSlackNs && t <= next.start + kSlackNs) return false;
  return true;
}

// The CLOCK_MONOTONIC time of a log line's stamp "[YYYY-MM-DD hh:mm:ss.mmm]" (local time), or -1.
long long LogLineMonotonic(const std::string& line) {
  std::tm tm{};
  int ms = 0;
  if (line.size() < 25 || line[0] != '[') return -1;
  const char* rest = strptime(line.c_str() + 1, "%Y-%m-%d %H:%M:%S", &tm);
  if (!rest) return -1;
  if (*rest == '.') ms = std::atoi(rest + 1);
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == -1) return -1;
  const auto wall = std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(ms);
  const auto sinceWall = std::chrono::system_clock::now() - wall;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             (std::chrono::steady_clock::now() - sinceWall).time_since_epoch())
      .count();
}

void SiteWatcher::pollState() {
  httplib::Client cli("127.0.0.1", site_.WebPort());
  cli.set_connection_timeout(0, 300000);
  cli.set_read_timeout(1, 0);
  auto r = cli.Get("/api/v1/gate/get_gate_state");
  json e = event("state");
  e["key"] = "state/" + gate_;
  if (!r) {
    e["up"] = false;
  } else {
    e["up"] = true;
    e["status"] = r->status;
    auto body = json::parse(r->body, nullptr, false);
    e["state"] = body.is_discarded() ? json(Clip(r->body, 500)) : body;
  }
  if (e != state_) {
    state_ = e;
    hub_.Publish(std::move(e));
  }
}

bool PeriodicRequest(const std::string& path) {
  return path == "/generate_204" || path == "/api/gate_log";
}

std::map<std::string, Answered> BackOfficeWatcher::Last(const std::string& gate) const {
  auto it = last_.find(gate);
  return it == last_.end() ? std::map<std::string, Answered>{} : it->second;
}

void BackOfficeWatcher::Poll() {
  auto requests = backOffice_.Requests();
  if (requests.size() < at_) at_ = 0;
  const auto now = std::chrono::steady_clock::now();
  // In order: a request still waiting for its answer holds back the ones after it, until it is
  // clearly never answered (a connection shut without an answer records none).
  for (; at_ < requests.size(); ++at_) {
    const auto& r = requests[at_];
    if (r.answerStatus == 0 && now - r.received < timeout_ + std::chrono::seconds(8)) break;
    auto g = gateOfPort_.find(r.port);
    const std::string gate = g == gateOfPort_.end() ? "" : g->second;
    const bool periodic = PeriodicRequest(r.path);
    json e{{"type", "request"},    {"method", r.method},       {"path", r.path},
           {"body", Clip(r.body)}, {"status", r.answerStatus}, {"answer", Clip(r.answerBody)}};
    if (!gate.empty()) e["gate"] = gate;
    if (periodic) {
      e["periodic"] = true;
      e["history"] = "periodic";
    }
    Answered a;
    a.path = r.path;
    a.status = r.answerStatus;
    a.received = r.received;
    a.ms = r.answerStatus == 0 ? 0
                               : std::chrono::duration_cast<std::chrono::milliseconds>(r.answered - r.received).count();
    a.gaveUp = r.answerStatus != 0 && std::chrono::milliseconds(a.ms) >= timeout_;
    auto body = json::parse(r.answerBody, nullptr, false);
    if (body.is_object() && body.contains("code") && body["code"].is_number_integer()) a.code = body["code"].get<int>();
    a.words = DescribeAnswer(r, timeout_);
    // When it was sent, on the wall clock the screens are stamped with.
    e["at"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                  (std::chrono::system_clock::now() - (now - r.received)).time_since_epoch())
                  .count();
    e["ms"] = a.ms;
    e["code"] = a.code;
    e["gave_up"] = a.gaveUp;
    e["ok"] = AnswerOk(r) && !a.gaveUp;
    e["words"] = a.words;
    if (!periodic) last_[gate][r.path] = a;
    const bool form = r.Header("Content-Type").find("x-www-form-urlencoded") != std::string::npos;
    if (form) {
      json fields = json::object();
      for (const auto& [k, v] : r.Form()) fields[k] = Clip(v, 300);
      e["form"] = fields;
    }
    if (r.path.find("ask-help") != std::string::npos) {
      // What the gate asks for, read as fields rather than as the encoded form it was sent in,
      // and what became of it: sent, refused or given up on.
      json h{{"type", "help"}, {"status", r.answerStatus}, {"code", a.code}, {"ms", a.ms}, {"gave_up", a.gaveUp}};
      h["outcome"] = e["ok"].get<bool>() ? "sent" : a.gaveUp || r.answerStatus == 0 ? "failed" : "refused";
      h["words"] = a.words;
      h["at"] = e["at"];
      if (!gate.empty()) h["gate"] = gate;
      h["fields"] = e.contains("form") ? e["form"] : json(Clip(r.body));
      hub_.Publish(std::move(e));
      hub_.Publish(std::move(h));
    } else {
      hub_.Publish(std::move(e));
    }
  }
}

}  // namespace sim::dashboard
