/*
 * Turns actions from a control page into events at simulated gates and reports what visibly
 * followed. Act sends each action either to one gate, under that gate's busy lock, or to the site
 * as a whole. Gate handlers mostly note counts or a log position first, then act, then look for
 * something newer, so traces of earlier cars don't count. Meanwhile a poll thread runs the
 * watchers and turns what they last saw into one next-step hint per gate. scenarioMu_ guards the
 * scenario, the faults and the traffic run; mu_ guards the poll thread's stop flag.
 */
#include "sim/dashboard/dashboard.h"

#include <fstream>
#include <thread>

#include "logger/task.h"
#include "sim/common/build_speed.h"
#include "sim/dashboard/hint.h"

namespace sim::dashboard {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The success shape: Act reads "ok" to decide whether the scenario changes, and "done" is a
// sentence to be read by people.
json Ok(const std::string& what) {
  return json{{"ok", true}, {"done", what}};
}

json Failed(const std::string& why) {
  return json{{"ok", false}, {"error", why}};
}

// An error that tests true means failure; its text then replaces the success sentence.
json FromError(const base::Error& err, const std::string& what) {
  return err ? Failed(err.Text()) : Ok(what);
}

// Status 0 stands for no answer at all. Otherwise integer division picks out the 2xx range: 204 /
// 100 is 2 and ok, 404 / 100 is 4 and not. A body that gave no JSON is passed on as plain text.
json FromAnswer(const HttpAnswer& a) {
  if (a.status == 0) return Failed("the local control server did not answer: " + a.error);
  json r{{"ok", a.status / 100 == 2}, {"status", a.status}, {"answer", a.json.is_null() ? json(a.body) : a.json}};
  if (!r["ok"].get<bool>()) r["error"] = "the local control server answered " + std::to_string(a.status);
  return r;
}

// Polls every 20 ms. The condition is tried before the clock is read, so even a zero limit gives
// it one try, and it gets a last try after the final sleep. The wait can therefore run slightly
// past the limit.
template <class F>
bool Until(F cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Lets the back-office watcher name the gate behind a port. Each gate needs a port of its own,
// because a later gate would replace an earlier one with the same port.
std::map<int, std::string> GateOfPort(const std::vector<Gate>& gates) {
  std::map<int, std::string> m;
  for (const auto& g : gates) m[g.site->BackOfficePort()] = g.name;
  return m;
}

// One timeout serves the whole site: the first gate's, in seconds, or 2 s when there are no gates.
std::chrono::milliseconds RequestTimeout(const std::vector<Gate>& gates) {
  return std::chrono::seconds(gates.empty() ? 2 : gates.front().site->Options().requestTimeout);
}

// The gate's latest request to path after the first `from` of them.
std::optional<Request> After(Site& s, const std::string& path, size_t from) {
  // The count must be taken before the action. With 3 requests before and 5 now, the fifth is
  // returned, not the fourth; with 3 still there, nothing is.
  auto all = s.Requests(path);
  if (all.size() <= from) return std::nullopt;
  return all.back();
}

// A whole number from the action, within [lo, hi].
std::optional<std::int64_t> Number(const json& a, const char* key, std::int64_t lo, std::int64_t hi) {
  // Only JSON integers pass: 5000 does, while 5000.0 and "5000" are refused like a missing key.
  if (!a.contains(key) || !a[key].is_number_integer()) return std::nullopt;
  auto v = a[key].get<std::int64_t>();
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

}  // namespace

// The parameter is moved from first, so the later initialisers read gates_. Members initialise in
// declaration order, so gates_ has to be declared ahead of backOfficeWatcher_.
Dashboard::Dashboard(std::vector<Gate> gates, BackOffice& backOffice)
    : gates_(std::move(gates)),
      backOffice_(backOffice),
      server_(
          hub_, [this](const json& a) { return Act(a); },
          [this](const std::string& gate, std::uint64_t first, std::uint64_t frames) {
            return sound(gate, first, frames);
          }),
      backOfficeWatcher_(backOffice, hub_, GateOfPort(gates_), RequestTimeout(gates_)) {
  // One watcher per gate, in the order of gates_; publishHints pairs the two lists by index.
  for (auto& g : gates_) watchers_.push_back(std::make_unique<SiteWatcher>(*g.site, g.name, hub_));
  // What the fakes answer until the page changes it.
  scenario_ = {{"back_office", "up"},
               {"parking_rate", 5000},
               {"plate_code", 200},
               {"member", false},
               {"arm_travel_ms", gates_.empty() ? 0 : gates_.front().site->ArmTravel().count()},
               {"gates", json::object()}};
  for (const auto& g : gates_) {
    json gate = {{"display", true}, {"printer", true}, {"scanner", true}, {"rate", 0}};
    // The "reader" key exists only for a gate that has a card reader, so its absence differs from
    // an unplugged reader, which is false.
    if (g.site->cardReader()) gate["reader"] = true;
    scenario_["gates"][g.name] = gate;
  }
}

// The poll thread works on this object, so it has to be joined before the members go away.
Dashboard::~Dashboard() {
  Stop();
}

// The site and scenario events go to the hub before the server starts. The poll thread is spawned
// last, so a server that fails to start leaves no thread behind.
base::Error Dashboard::Start(int port, std::chrono::milliseconds period) {
  json gates = json::array();
  for (const auto& g : gates_) gates.push_back(g.name);
  hub_.Publish({{"type", "site"}, {"key", "site"}, {"gates", gates}});
  hub_.Publish({{"type", "scenario"}, {"key", "scenario"}, {"scenario", Scenario()}});
  if (auto err = server_.Start(port)) return err;
  poller_ = logger::Spawn("dashboard-poll", [this, period] { pollLoop(period); });
  return {};
}

// The traffic run ends first, while the poll thread and the server still work. It is moved out
// under the lock but stopped outside it, because waiting for vehicles can take long and the poll
// thread needs scenarioMu_ for its hints.
void Dashboard::Stop() {
  std::unique_ptr<Traffic> traffic;
  {
    std::lock_guard<std::mutex> lk(scenarioMu_);
    traffic = std::move(traffic_);
  }
  // The vehicles at the gates finish within their own deadlines.
  if (traffic) traffic->Stop();
  traffic.reset();
  {
    // The flag is set under the mutex so that the poll thread can't miss the wake-up between
    // testing stop_ and going to sleep.
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (poller_.joinable()) poller_.join();
  server_.Stop();
}

// The mutex is released during a round, so Stop can set the flag at once, though its join still
// waits for that round to end. The period is the pause between rounds, not the time from start to
// start. A stop set during a round is seen before the wait begins.
void Dashboard::pollLoop(std::chrono::milliseconds period) {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stop_) {
    lk.unlock();
    // The watchers go first, so the hints are built from this round's values.
    for (auto& w : watchers_) w->Poll();
    backOfficeWatcher_.Poll();
    publishHints();
    lk.lock();
    cv_.wait_for(lk, period, [&] { return stop_; });
  }
}

// The next-step line of each gate, from what its watchers last saw.
void Dashboard::publishHints() {
  // Copies are taken under one lock, so all gates in a round are judged by the same scenario and
  // faults, and the lock is free again before any publishing.
  json scenario, faults;
  bool traffic = false;
  {
    std::lock_guard<std::mutex> lk(scenarioMu_);
    scenario = scenario_;
    for (const auto& [gate, f] : faults_) faults[gate] = f;
    traffic = traffic_ && traffic_->Running();
  }
  for (size_t i = 0; i < gates_.size(); ++i) {
    const Gate& g = gates_[i];
    const SiteWatcher& w = *watchers_[i];
    GateView v;
    v.exit = g.site->Options().gateType == "out";
    const json& p = w.Pins();
    // Before the pins are known, the view keeps its own defaults; a single missing pin reads as no
    // car or arm down.
    if (p.is_object()) {
      v.loop1 = p.value("loop1", false);
      v.loop2 = p.value("loop2", false);
      v.arm = p.value("arm_words", std::string("down"));
    }
    const auto now = std::chrono::steady_clock::now();
    // The time is kept from the first round that sees loop 1 occupied and dropped when it clears,
    // so the next car starts afresh.
    if (!v.loop1)
      arrived_.erase(g.name);
    else if (!arrived_.count(g.name))
      arrived_[g.name] = now;
    const json& st = w.State();
    if (st.is_object()) {
      // A state without an "up" field counts as a running controller.
      v.controllerUp = st.value("up", true);
      if (st.contains("state") && st["state"].is_object()) v.position = st["state"].value("position", "");
    }
    const json& sc = w.Screen();
    if (sc.is_object()) {
      v.screenPath = sc.value("path", "");
      if (sc.contains("screen") && sc["screen"].is_object()) {
        const json& d = sc["screen"];
        v.screenMessage = d.value("message", "");
        v.screenCode = d.value("custom_code", "");
        const std::string q = d.value("qris", "");
        // rfind with position 0 is a starts-with test: only a text beginning with 000201 counts as
        // a QRIS on the screen.
        v.qris = q.rfind("000201", 0) == 0;
      }
    }
    if (v.loop1) {
      // The check goes out a moment after the arrival; what came before belongs to earlier cars.
      const auto since = arrived_[g.name] - 500ms;
      // A car first seen at 10.0 s gets the answers to requests received from 9.5 s on; one
      // received at 9.4 s is left out.
      for (const auto& [path, a] : backOfficeWatcher_.Last(g.name))
        if (a.received >= since) v.answers[path] = a;
    }
    v.backOffice = scenario.value("back_office", "up");
    v.traffic = traffic;
    // With no faults at all, this is a JSON null, for which contains gives false. A fault marked
    // inactive leaves the view's fault fields untouched.
    if (faults.contains(g.name) && faults[g.name].value("active", false)) {
      v.fault = faults[g.name].value("cause", "");
      v.faultRestarts = faults[g.name].value("restarts", 0);
    }
    const Hint h = NextStep(v);
    json e{{"type", "hint"}, {"key", "hint/" + g.name}, {"gate", g.name}, {"text", h.text}, {"staff", h.staff}};
    // Only a changed hint is published. The stored entry starts as null, so the first hint of a
    // gate always goes out.
    if (hints_[g.name] != e) {
      hints_[g.name] = e;
      hub_.Publish(std::move(e));
    }
  }
}

// What is stored is a maker, called once for each run that starts without a listener of its own. A
// run already going keeps the one it has. The maker is called with scenarioMu_ held, so it must
// not call back into methods that take that lock.
void Dashboard::SetTrafficListener(std::function<Traffic::Listener()> makeListener) {
  std::lock_guard<std::mutex> lk(scenarioMu_);
  makeTrafficListener_ = std::move(makeListener);
}

// The three fields set here overwrite the caller's. Only the latest fault of a gate is kept, so a
// fault is ended by sending one whose "active" is false.
void Dashboard::SetFault(const std::string& gate, json fault) {
  fault["type"] = "fault";
  fault["key"] = "fault/" + gate;
  fault["gate"] = gate;
  {
    std::lock_guard<std::mutex> lk(scenarioMu_);
    faults_[gate] = fault;
  }
  hub_.Publish(std::move(fault));
}

// Null before the first run and after Stop. A finished run stays here until the next one starts,
// so its state can still be read.
json Dashboard::TrafficState() const {
  std::lock_guard<std::mutex> lk(scenarioMu_);
  return traffic_ ? traffic_->State() : json();
}

// The loudspeaker's capture is 44.1 kHz, 2 channels, 16-bit little-endian (docs/simulation.md).
base::Result<std::string> Dashboard::sound(const std::string& gate, std::uint64_t first, std::uint64_t frames) {
  // Cuts a stretch out of the raw capture and puts a WAV header before it. A frame is one sample
  // for each channel: 2 channels of 2 bytes make 4 bytes.
  constexpr std::uint32_t kRate = 44100, kChannels = 2, kFrameBytes = 4;
  constexpr std::uint64_t kMaxFrames = 60ull * kRate;  // a prompt is seconds long
  base::Result<std::string> r;
  const Gate* g = nullptr;
  for (const auto& c : gates_)
    if (c.name == gate) g = &c;
  if (!g) {
    r.err = base::Error("no such gate");
    return r;
  }
  // Checked before the buffer is allocated; the limit is 60 x 44100 = 2646000 frames, about 10.6
  // MB.
  if (frames == 0 || frames > kMaxFrames) {
    r.err = base::Error("a sound is 1 to " + std::to_string(kMaxFrames) + " frames long");
    return r;
  }
  std::ifstream in(g->site->Dir() + "/sound.raw", std::ios::binary);
  if (!in) {
    r.err = base::Error("nothing was played yet");
    return r;
  }
  // Frames become bytes here: first = 44100, one second in, is byte 176400.
  in.seekg(static_cast<std::streamoff>(first * kFrameBytes));
  std::string pcm(frames * kFrameBytes, '\0');
  in.read(pcm.data(), static_cast<std::streamsize>(pcm.size()));
  // The capture may end before the requested stretch does. What was read is cut to whole frames,
  // so 4099 bytes become 4096 and no half sample reaches the player.
  pcm.resize(static_cast<size_t>(in.gcount()) / kFrameBytes * kFrameBytes);
  if (pcm.empty()) {
    r.err = base::Error("no sound there");
    return r;
  }
  // WAV numbers are little-endian, so the lowest byte goes out first whatever the host's byte
  // order: 44100 in 4 bytes is 44 AC 00 00.
  auto le = [](std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const auto size = static_cast<std::uint32_t>(pcm.size());
  std::string& w = r.value;
  w = "RIFF";
  // The RIFF size leaves out its own 8 leading bytes: the header is 44 bytes, so 36 plus the
  // samples remain. One second gives 36 + 176400 = 176436.
  le(w, 36 + size, 4);
  w += "WAVEfmt ";
  // The length of the format fields that follow: 2 + 2 + 4 + 4 + 2 + 2 bytes.
  le(w, 16, 4);
  le(w, 1, 2);  // PCM
  le(w, kChannels, 2);
  le(w, kRate, 4);
  le(w, kRate * kFrameBytes, 4);
  le(w, kFrameBytes, 2);
  le(w, 16, 2);
  w += "data";
  le(w, size, 4);
  w += pcm;
  return r;
}

json Dashboard::Scenario() const {
  std::lock_guard<std::mutex> lk(scenarioMu_);
  return scenario_;
}

// Takes scenarioMu_ itself, so no caller may hold it. The whole scenario is published, not just
// the changed value, from a copy made under the lock.
void Dashboard::setScenario(const json::json_pointer& where, json value) {
  json now;
  {
    std::lock_guard<std::mutex> lk(scenarioMu_);
    scenario_[where] = std::move(value);
    now = scenario_;
  }
  hub_.Publish({{"type", "scenario"}, {"key", "scenario"}, {"scenario", now}});
}

// The lock is held from the check to the start, so two requests at once can't both start a run.
json Dashboard::StartTraffic(const TrafficOptions& options, std::function<void(const json& state)> onState) {
  std::lock_guard<std::mutex> lk(scenarioMu_);
  if (traffic_ && traffic_->Running()) return Failed("a traffic run is going on");
  // The finished run is destroyed before its successor is built on the same gates.
  traffic_.reset();
  if (!onState && makeTrafficListener_) onState = makeTrafficListener_();
  // The hub's copy gets the two extra fields; the listener receives the state as the run gave it.
  traffic_ = std::make_unique<Traffic>(gates_, backOffice_, options, [this, onState](const json& state) {
    json e = state;
    e["type"] = "traffic";
    e["key"] = "traffic";
    hub_.Publish(std::move(e));
    if (onState) onState(state);
  });
  traffic_->Start();
  return Ok("a traffic run of " + std::to_string(options.vehicles) + " vehicles started");
}

// The result is both returned and published as an action event. The two early returns, for an
// unknown gate and a busy one, publish nothing.
json Dashboard::Act(const json& a) {
  std::string what = a.value("do", "");
  // A gate that is missing or not a string counts as no gate, which makes the action one for the
  // site.
  std::string gate = a.contains("gate") && a["gate"].is_string() ? a["gate"].get<std::string>() : "";
  // A QRIS is paid at the exit: the back office releases the car there.
  if (what == "qris_paid" && gate.empty())
    for (const auto& g : gates_)
      if (g.site->Options().gateType == "out") gate = g.name;
  json result;
  if (gate.empty()) {
    result = actOnSite(what, a);
  } else {
    Gate* g = nullptr;
    for (auto& c : gates_)
      if (c.name == gate) g = &c;
    if (!g) return Failed("no gate \"" + gate.substr(0, 10) + "\" at this site");
    // The lock is tried, not waited for: a second action is refused at once instead of queueing
    // behind one that may take seconds. It stays held until the scenario is updated too.
    std::unique_lock<std::mutex> lk(*g->busy, std::try_to_lock);
    if (!lk.owns_lock()) {
      json busy = Failed("the " + g->name + " gate is busy with an earlier action or a traffic run");
      // The extra field lets a caller tell a busy gate from an action that failed.
      busy["busy"] = true;
      return busy;
    }
    result = actOnGate(*g, what, a);
    // The scenario records only what took effect. A successful set_rate has already proved that
    // "rate" exists, which the lookup on a const object relies on.
    if (result.value("ok", false)) {
      // The name becomes part of a JSON pointer, so a gate's name must not hold "/" or "~", which
      // have a meaning there.
      const json::json_pointer at("/gates/" + g->name);
      if (what == "display" || what == "printer" || what == "scanner")
        setScenario(at / what, a.value("up", true));
      else if (what == "reader")
        setScenario(at / "reader", false);
      else if (what == "set_rate")
        setScenario(at / "rate", a["rate"]);
    }
  }
  // Both texts come from the request, so they are cut before being shown to everyone.
  json e{{"type", "action"}, {"do", what.substr(0, 40)}, {"gate", gate.substr(0, 10)}, {"result", result}};
  hub_.Publish(std::move(e));
  return result;
}

// Act calls this with the gate's busy lock held, so the counts taken here are not disturbed by
// another action on the same gate.
json Dashboard::actOnGate(Gate& g, const std::string& what, const json& a) {
  Site& s = *g.site;
  const std::chrono::milliseconds limit = std::chrono::seconds(s.Options().requestTimeout);
  if (what == "arrive") {
    // The gate type is part of the path: type "out" gives /api/v2/gate/out/check-lpr.
    const std::string path = "/api/v2/gate/" + s.Options().gateType + "/check-lpr";
    const size_t checks = s.Requests(path).size();
    if (auto err = s.Arrive()) return Failed(err.Text());
    auto r = After(s, path, checks);
    return Ok("the car is on loop 1; the plate check was " + (r ? DescribeAnswer(*r, limit) : "not answered yet"));
  }
  if (what == "back_off") {
    s.Set("loop1", false);
    return Ok("the car backed off");
  }
  if (what == "pass") return FromError(s.PassAndClose(), "the car passed and the barrier closed");
  if (what == "ticket_button") return ticketButton(g);
  if (what == "entry_card" || what == "entry_qr") {
    // Having a card reader is what marks a gate as an exit here.
    if (s.cardReader()) return Failed("this is a credential of the entry gate");
    const bool card = what == "entry_card";
    return FromError(s.Present(card ? Site::Credential::NfcCard : Site::Credential::QrTicket),
                     card ? "the card was read; the car is let in" : "the QR ticket was scanned; the car is let in");
  }
  if (what == "help_button") return helpButton(g);
  if (what == "card") {
    if (!s.cardReader()) return Failed("this gate has no card reader");
    const std::string kind = a.value("card", "balance");
    if (kind != "balance" && kind != "empty" && kind != "wrong_mid")
      return Failed("a card is \"balance\", \"empty\" or \"wrong_mid\"");
    if (kind == "wrong_mid") {
      // The fault changes the next deduction only, so it must be in place before the card is
      // presented.
      CardReaderTwin::Fault f;
      f.MID = "FFFFFFFFFFFFFFFF";
      s.cardReader()->Inject(CardReaderTwin::Deduct, f);
    }
    const size_t rates = s.Requests("/api/v2/check-parking-rates").size();
    const size_t outs = s.Requests("/api/v2/gate/out").size();
    const size_t screens = s.display().Requests().size();
    // A wrong_mid card gets the same 100000 as a good one, so it does not fail for lack of money.
    const auto err = s.PayByCard(kind == "empty" ? 0 : 100000);
    std::string said;
    if (auto r = After(s, "/api/v2/check-parking-rates", rates))
      said = "the rate check was " + DescribeAnswer(*r, limit);
    if (auto r = After(s, "/api/v2/gate/out", outs)) said += "; the gate-out was " + DescribeAnswer(*r, limit);
    if (err) {
      // What the driver was shown instead: the last alert with a code.
      auto all = s.display().Requests();
      // Walks back from the newest screen and stops at those shown before the payment: with 4
      // before and 7 now, it looks at the 7th, 6th and 5th.
      for (size_t i = all.size(); i > screens; --i) {
        const auto& r = all[i - 1];
        if (r.path != "/alert" || !r.json.is_object() || r.json.value("custom_code", "").empty()) continue;
        said += (said.empty() ? "" : "; ") + std::string("the gate's screen says \"") +
                r.json.value("message", "").substr(0, 80) + "\" (" + r.json.value("custom_code", "") + ")";
        break;
      }
      return Failed(err.Text() + (said.empty() ? "" : ": " + said));
    }
    return Ok("the card paid: " + said + "; the open relay pulsed");
  }
  if (what == "scan_ticket") {
    const std::string ticket = a.contains("ticket") && a["ticket"].is_string() ? a["ticket"].get<std::string>() : "";
    // An empty ticket passes this check and means that the site makes one up.
    if (ticket.size() > 40 || ticket.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") != std::string::npos)
      return Failed("a ticket is up to 40 capitals, digits and dashes");
    const size_t rates = s.Requests("/api/v2/check-parking-rates").size();
    auto err = ticket.empty() ? s.ScanTicket() : s.ScanTicket(ticket);
    if (err) return Failed(err.Text());
    auto r = After(s, "/api/v2/check-parking-rates", rates);
    std::string stay;
    if (r) {
      // Exceptions are switched off for this parse. A body that isn't JSON gives a discarded
      // value, which is no object, so the stay is left out of the text.
      auto body = json::parse(r->answerBody, nullptr, false);
      if (body.is_object() && body.contains("data") && body["data"].is_object())
        stay = " for " + body["data"].value("plate_number", std::string("?")) + ", in since " +
               body["data"].value("in_date", std::string("?"));
    }
    return Ok("the ticket " + (ticket.empty() ? std::string("(made up)") : ticket) +
              " was scanned; the rate check was " + (r ? DescribeAnswer(*r, limit) : "not seen") + stay);
  }
  if (what == "scan_cash") return FromError(s.PayCash(), "the cash code was scanned");
  if (what == "qris_paid") {
    if (!s.cardReader()) return Failed("a QRIS is paid at the exit gate");
    return FromError(s.PayByQris(), "the QRIS was paid; the back office released the car");
  }
  if (what == "open" || what == "close" || what == "lock" || what == "unlock" || what == "reset") {
    // Both relays are counted before the post, since the pulse may come before the HTTP answer
    // does.
    const int opens = s.Rises("relay1"), closes = s.Rises("relay2");
    const auto mark = s.LogMark();
    HttpAnswer answer;
    if (what == "open" || what == "close")
      answer = s.Post("/api/v1/gate/set_state", {{"state", what}, {"reason", "manual"}});
    else if (what == "reset")
      answer = s.Post("/api/v1/gate/reset_transaction", {{"gate_id", s.GateId()}});
    else
      answer = s.Post("/api/v1/gate/set_lock_state", {{"state", what}});
    json r = FromAnswer(answer);
    // A refusal is returned as it stands; no effect is waited for.
    if (!r.value("ok", false)) return r;
    std::string followed;
    if (what == "open" || what == "close") {
      const char* relay = what == "open" ? "relay1" : "relay2";
      const int before = what == "open" ? opens : closes;
      // The HTTP answer and the relay pulse are separate facts. A missing pulse changes only the
      // sentence; "ok" still follows the HTTP status.
      followed = Until([&] { return s.Rises(relay) > before; }, Scaled(2s))
                     ? std::string("; the ") + (what == "open" ? "open" : "close") + " relay pulsed"
                     : std::string("; but no ") + (what == "open" ? "open" : "close") + " relay pulse within 2 s";
    } else if (what == "reset") {
      followed = Until([&] { return !s.LogLineSince(mark, {"reset control."}).empty(); }, Scaled(2s))
                     ? "; the controller logged \"reset control.\""
                     : "; no \"reset control.\" in its log within 2 s";
    } else {
      // Lock and unlock are checked by reading the gate state back once, without waiting.
      auto state = s.Get("/api/v1/gate/get_gate_state");
      followed = "; its gate state now reads " +
                 (state.json.is_object() ? state.json.value("state", std::string("?")) : std::string("?"));
    }
    r["done"] = "the controller answered " + std::to_string(answer.status) + followed;
    return r;
  }
  if (what == "set_rate") {
    auto rate = Number(a, "rate", 0, 100000000);
    if (!rate) return Failed("a rate is a whole number of rupiah");
    const size_t screens = s.display().RequestsTo("/payment").size();
    const size_t outs = s.Requests("/api/v2/gate/out").size();
    const HttpAnswer answer = s.PushRate(*rate);
    json r = FromAnswer(answer);
    if (!r.value("ok", false)) return r;
    // Starts as the failure text, which the condition below overwrites when a new payment screen
    // appears; that is why the result of Until isn't used.
    std::string followed = "; no payment screen within 2 s";
    Until(
        [&] {
          auto p = s.display().RequestsTo("/payment");
          if (p.size() <= screens) return false;
          followed = "; the screen says \"" + p.back().json.value("message", std::string()).substr(0, 80) + "\"";
          return true;
        },
        Scaled(2s));
    // A rate of 0 leaves nothing to pay, so a gate-out is looked for without any payment. For
    // other rates this wait is skipped.
    if (*rate == 0 && Until([&] { return s.Requests("/api/v2/gate/out").size() > outs; }, Scaled(3s)))
      followed += "; gate-out " + DescribeAnswer(s.Requests("/api/v2/gate/out").back(), limit);
    r["done"] = "the controller answered " + std::to_string(answer.status) + followed;
    return r;
  }
  if (what == "display") {
    if (a.value("up", true)) return FromError(s.StartDisplay(), "the display is up");
    s.display().Stop();
    return Ok("the display is down");
  }
  if (what == "printer") {
    if (a.value("up", true))
      s.printer().Plug();
    else
      s.printer().Unplug();
    return Ok("printer " + std::string(a.value("up", true) ? "plugged in" : "unplugged"));
  }
  if (what == "scanner") {
    if (a.value("up", true))
      s.scanner().Plug();
    else
      s.scanner().Unplug();
    return Ok("scanner " + std::string(a.value("up", true) ? "plugged in" : "unplugged"));
  }
  // This action only unplugs; unlike the other devices, it does not read "up".
  if (what == "reader") {
    if (!s.cardReader()) return Failed("this gate has no card reader");
    s.cardReader()->Disconnect();
    return Ok("the card reader is unplugged");
  }
  return Failed("unknown action");
}

// Waits for the first of three outcomes: a refusal in the controller's log, an answered gate-in,
// or a print job. An answered gate-in is then followed to the printed ticket and the relay pulse.
json Dashboard::ticketButton(Gate& g) {
  Site& s = *g.site;
  const std::chrono::milliseconds limit = std::chrono::seconds(s.Options().requestTimeout);
  const auto mark = s.LogMark();
  const size_t gateIns = s.Requests("/api/v2/gate/in").size();
  const size_t jobs = s.printer().Jobs().size();
  const int opens = s.Rises("relay1");
  s.Press("ticket");
  // The controller's refusals are log lines of its own; an entry's answer is the gate-in's.
  static const std::vector<std::string> kIgnored = {"LPR not detected", "ticket already been printed",
                                                    "gate in process is taken by another process",
                                                    "Ticket button disabled, skip"};
  std::string ignored;
  std::optional<Request> in;
  Until(
      [&] {
        ignored = s.LogLineSince(mark, kIgnored);
        if (!ignored.empty()) return true;
        in = After(s, "/api/v2/gate/in", gateIns);
        // Status 0 means the request has arrived but isn't answered yet, so the wait goes on.
        if (in && in->answerStatus != 0) return true;
        return s.printer().Jobs().size() > jobs;  // a receipt at an exit
      },
      Scaled(3s) + limit);
  // A refusal is tested first because it explains why neither a request nor a job came.
  if (!ignored.empty()) return Failed("the controller ignored the ticket button: \"" + ignored + "\"");
  if (!in) {
    // A new job without a gate-in request can only be a receipt.
    if (s.printer().Jobs().size() > jobs) return Ok("a receipt was printed");
    const std::string failed = s.LogLineSince(mark, {"Gate in failed"});
    if (!failed.empty()) return Failed("the gate-in failed: the controller logged \"" + failed + "\"");
    return Failed("the ticket button had no effect within " + std::to_string((Scaled(3s) + limit).count() / 1000) +
                  " s (no gate-in, no receipt, nothing in the controller's log)");
  }
  // A good answer that comes too late is a failure as well: with a 2 s limit, one that took
  // exactly 2 s is already refused.
  if (!AnswerOk(*in) || in->answered - in->received >= limit)
    return Failed("the gate-in was " + DescribeAnswer(*in, limit));
  std::string text = "the gate-in was " + DescribeAnswer(*in, limit);
  std::string printed;
  // The job count dates from before the press, so a ticket printed during the first wait is found
  // at once.
  const bool job = Until([&] { return s.printer().Jobs().size() > jobs; }, Scaled(3s));
  if (!job) {
    const std::string why = s.LogLineSince(mark, {"print operation"});
    return Failed(text + "; no ticket printed" + (why.empty() ? "" : ": the controller logged \"" + why + "\""));
  }
  const auto all = s.printer().Jobs();
  // If the job holds several QR codes, the last one is reported.
  for (const auto& q : all.back().decoded.qr) printed = q;
  text += "; ticket " + printed + " printed";
  // By now the ticket is out, so a missing pulse is told in the text but doesn't make the action
  // fail.
  text += Until([&] { return s.Rises("relay1") > opens; }, Scaled(3s)) ? "; the open relay pulsed"
                                                                       : "; but no open relay pulse within 3 s";
  return Ok(text);
}

// Joins three views of one press: the request at the back office, the controller's log line and
// the screen the driver sees.
json Dashboard::helpButton(Gate& g) {
  Site& s = *g.site;
  const std::chrono::milliseconds limit = std::chrono::seconds(s.Options().requestTimeout);
  const auto mark = s.LogMark();
  const size_t helps = s.Requests("/api/v2/gate/ask-help").size();
  const size_t screens = s.display().Requests().size();
  s.Press("emergency");
  std::string ignored;
  std::optional<Request> help;
  Until(
      [&] {
        ignored = s.LogLineSince(mark, {"Emergency button disabled, skip"});
        help = After(s, "/api/v2/gate/ask-help", helps);
        // Any one of these ends the wait: the button was ignored, the request was answered, or the
        // controller logged an outcome, which can happen while the request is still unanswered.
        return !ignored.empty() || (help && help->answerStatus != 0) ||
               !s.LogLineSince(mark, {"Help sent. ask type"}).empty();
      },
      Scaled(3s) + limit);
  if (!ignored.empty()) return Failed("the controller ignored the help button: \"" + ignored + "\"");
  if (!help) return Failed("no help request reached the back office");
  // What the driver then reads: the gate's screen after the request's answer.
  const std::string said = s.LogLineSince(mark, {"Help sent. ask type"});
  std::string screen;
  Until(
      [&] {
        auto all = s.display().Requests();
        for (size_t i = screens; i < all.size(); ++i) {
          const std::string m = all[i].json.is_object() ? all[i].json.value("message", "") : "";
          // The first letter is left out so that both a capital and a small one match. The search
          // doesn't stop at a match, so the latest such screen wins.
          if (m.find("erhasil memanggil") != std::string::npos || m.find("agal memanggil") != std::string::npos) {
            screen = m.substr(0, m.find('\n'));
            const std::string code = all[i].json.value("custom_code", "");
            // The opening quote is added only when the text is put together below, so this part
            // supplies the closing one: Gagal memanggil" (X1) with a code X1, Gagal memanggil"
            // without.
            if (!code.empty())
              screen += "\" (" + code;
            else
              screen += "\"";
            if (!code.empty()) screen += ")";
          }
        }
        return !screen.empty();
      },
      Scaled(2s));
  // Read again because the answer may have come during the wait for the screen. Index helps is the
  // first request after the press: with 2 before, it is the third.
  auto again = s.Requests("/api/v2/gate/ask-help");
  const Request& r = again.size() > helps ? again[helps] : *help;
  const std::string type = r.Form()["type"];
  const bool sent = r.answerStatus != 0 && AnswerOk(r) && r.answered - r.received < limit;
  const std::string words = r.answerStatus == 0 ? "had not answered when the controller gave up after " +
                                                      std::to_string(limit.count() / 1000) + " s"
                                                : DescribeAnswer(r, limit);
  std::string text = "help (" + type + ") " + (sent ? "sent" : "failed") + ": the back office " + words;
  if (!said.empty()) text += "; the controller logged \"" + said + "\"";
  if (!screen.empty()) text += "; the gate's screen says \"" + screen;
  // Both sides must agree: an answer in time is still a failure when the controller logged one.
  if (!sent || said.find("failed") != std::string::npos) return Failed(text);
  return Ok(text);
}

// No gate's busy lock is taken here, so these actions also work while cars are being served. Each
// value is checked before anything changes, so a refused action leaves the site as it was.
json Dashboard::actOnSite(const std::string& what, const json& a) {
  if (what == "parking_rate") {
    auto rate = Number(a, "rate", 0, 100000000);
    if (!rate) return Failed("a rate is a whole number of rupiah");
    backOffice_.SetParkingRate(*rate);
    setScenario(json::json_pointer("/parking_rate"), *rate);
    return Ok("the back office answers the rate " + std::to_string(*rate));
  }
  if (what == "plate_check") {
    auto code = Number(a, "code", 100, 999);
    if (!code) return Failed("a plate-check code is a number from 100 to 999");
    const bool member = a.value("member", false);
    backOffice_.SetPlateCheck(static_cast<int>(*code), member);
    setScenario(json::json_pointer("/plate_code"), *code);
    setScenario(json::json_pointer("/member"), member);
    return Ok("the plate check answers " + std::to_string(*code) + (member ? " for a member" : ""));
  }
  if (what == "arm_travel") {
    auto ms = Number(a, "ms", 100, 20000);
    if (!ms) return Failed("the arm's travel is 100 to 20000 ms");
    // One travel time applies to every gate, as the scenario holds a single value for it.
    for (auto& g : gates_) g.site->SetArmTravel(std::chrono::milliseconds(*ms));
    setScenario(json::json_pointer("/arm_travel_ms"), *ms);
    return Ok("the arm travels in " + std::to_string(*ms) + " ms");
  }
  if (what == "traffic") {
    auto options = TrafficOptionsFrom(a);
    if (options.err) return Failed(options.err.Text());
    // Called without scenarioMu_, which StartTraffic takes itself.
    return StartTraffic(options.value);
  }
  if (what == "traffic_stop") {
    std::lock_guard<std::mutex> lk(scenarioMu_);
    if (!traffic_ || !traffic_->Running()) return Failed("no traffic run is going on");
    // The run stays in traffic_ after this, so its state can still be read.
    traffic_->Stop();
    return Ok("the traffic run ends after the vehicles at the gates");
  }
  if (what == "back_office") {
    const std::string mode = a.value("mode", "up");
    // Mode "up" passes this fault on unchanged, and that is how an earlier "down" or "slow" is
    // ended.
    BackOffice::Fault f;
    if (mode == "down") {
      f.status = 503;
    } else if (mode == "slow") {
      // With a request timeout below 3 s, such an answer comes too late and counts as a failure.
      f.delay = 3s;
    } else if (mode != "up") {
      return Failed("the back office is \"up\", \"slow\" or \"down\"");
    }
    backOffice_.SetFault(f);
    setScenario(json::json_pointer("/back_office"), mode);
    return Ok("the back office is " + mode);
  }
  return Failed("unknown action");
}

}  // namespace sim::dashboard
