/*
 * Turns JSON actions into calls on the gates' sites and the back office, and publishes the outcome
 * through hub_. server_ hands an action to Act(), which passes it to actOnGate() under that gate's
 * busy lock, or to actOnSite() when no gate is named. scenario_ mirrors what the fakes currently
 * answer and is published whole after a change; scenarioMu_ guards it together with traffic_. A
 * separate thread polls the watchers until stop_ is set under mu_. Stop() ends the traffic run
 * first, then the poller, then the server.
 */
#include "sim/dashboard/dashboard.h"

#include <fstream>

#include "logger/task.h"

namespace sim::dashboard {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

json Ok(const std::string& what) {
  return json{{"ok", true}, {"done", what}};
}

json Failed(const std::string& why) {
  return json{{"ok", false}, {"error", why}};
}

// An error that tests true is a failure and its text is reported; the success wording in what is
// then unused.
json FromError(const base::Error& err, const std::string& what) {
  return err ? Failed(err.Text()) : Ok(what);
}

json FromAnswer(const HttpAnswer& a) {
  if (a.status == 0) return Failed("the local control server did not answer: " + a.error);
  // Integer division picks out the 2xx range: 204 / 100 is 2, while 302 / 100 is 3. A body without
  // parsed JSON is passed on as plain text.
  json r{{"ok", a.status / 100 == 2}, {"status", a.status}, {"answer", a.json.is_null() ? json(a.body) : a.json}};
  if (!r["ok"].get<bool>()) r["error"] = "the local control server answered " + std::to_string(a.status);
  return r;
}

// A whole number from the action, within [lo, hi].
std::optional<std::int64_t> Number(const json& a, const char* key, std::int64_t lo, std::int64_t hi) {
  // 5.0 and "5" are refused rather than converted; the caller gets nullopt, just as for a missing
  // or out-of-range value.
  if (!a.contains(key) || !a[key].is_number_integer()) return std::nullopt;
  auto v = a[key].get<std::int64_t>();
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

}  // namespace

// The handlers given to server_ capture this, so the dashboard must not move or go away while the
// server can still call them.
Dashboard::Dashboard(std::vector<Gate> gates, BackOffice& backOffice)
    : gates_(std::move(gates)),
      backOffice_(backOffice),
      server_(
          hub_, [this](const json& a) { return Act(a); },
          [this](const std::string& gate, std::uint64_t first, std::uint64_t frames) {
            return sound(gate, first, frames);
          }),
      backOfficeWatcher_(backOffice, hub_) {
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
    // The key exists only for gates that have a card reader, so its absence tells the two kinds of
    // gate apart.
    if (g.site->cardReader()) gate["reader"] = true;
    scenario_["gates"][g.name] = gate;
  }
}

Dashboard::~Dashboard() {
  Stop();
}

base::Error Dashboard::Start(int port, std::chrono::milliseconds period) {
  json gates = json::array();
  for (const auto& g : gates_) gates.push_back(g.name);
  // Both states are published before the server starts. If it cannot start, the error is returned
  // and no polling thread is left behind.
  hub_.Publish({{"type", "site"}, {"key", "site"}, {"gates", gates}});
  hub_.Publish({{"type", "scenario"}, {"key", "scenario"}, {"scenario", Scenario()}});
  if (auto err = server_.Start(port)) return err;
  poller_ = logger::Spawn("dashboard-poll", [this, period] { pollLoop(period); });
  return {};
}

void Dashboard::Stop() {
  std::unique_ptr<Traffic> traffic;
  {
    std::lock_guard<std::mutex> lk(scenarioMu_);
    // Taken out under the lock but stopped outside it: waiting for the vehicles while holding
    // scenarioMu_ would block actions that read or change the scenario. It also makes a second
    // Stop() find no run.
    traffic = std::move(traffic_);
  }
  // The vehicles at the gates finish within their own deadlines.
  if (traffic) traffic->Stop();
  traffic.reset();
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Changed under mu_ so the poller cannot miss it between testing the flag and going to sleep.
    stop_ = true;
  }
  cv_.notify_all();
  if (poller_.joinable()) poller_.join();
  server_.Stop();
}

// mu_ is released during the polls, so Stop() can set the flag in the middle of a round. The
// period is the pause between rounds, so a slow round pushes the next one back.
void Dashboard::pollLoop(std::chrono::milliseconds period) {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stop_) {
    lk.unlock();
    for (auto& w : watchers_) w->Poll();
    backOfficeWatcher_.Poll();
    lk.lock();
    cv_.wait_for(lk, period, [&] { return stop_; });
  }
}

// The loudspeaker's capture is 44.1 kHz, 2 channels, 16-bit little-endian (docs/simulation.md).
base::Result<std::string> Dashboard::sound(const std::string& gate, std::uint64_t first, std::uint64_t frames) {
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
  // The limit bounds the buffer allocated below: 60 s at 44100 frames is 2646000 frames, or
  // 10584000 bytes.
  if (frames == 0 || frames > kMaxFrames) {
    r.err = base::Error("a sound is 1 to " + std::to_string(kMaxFrames) + " frames long");
    return r;
  }
  std::ifstream in(g->site->Dir() + "/sound.raw", std::ios::binary);
  if (!in) {
    r.err = base::Error("nothing was played yet");
    return r;
  }
  in.seekg(static_cast<std::streamoff>(first * kFrameBytes));
  std::string pcm(frames * kFrameBytes, '\0');
  in.read(pcm.data(), static_cast<std::streamsize>(pcm.size()));
  // The file may end before the requested range does. Only whole frames are kept, so 10 bytes read
  // become 8; a start beyond the end leaves nothing and is reported below.
  pcm.resize(static_cast<size_t>(in.gcount()) / kFrameBytes * kFrameBytes);
  if (pcm.empty()) {
    r.err = base::Error("no sound there");
    return r;
  }
  // WAV header numbers are little-endian: 44100 in four bytes is 44 AC 00 00.
  auto le = [](std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const auto size = static_cast<std::uint32_t>(pcm.size());
  std::string& w = r.value;
  w = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
  // for the data header make 36. One second of sound, 176400 bytes, gives 176436.
  le(w, 36 + size, 4);
  w += "WAVEfmt ";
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

// Takes scenarioMu_ itself, so a caller must not already hold it. The copy lets the hub publish
// after the lock is released.
void Dashboard::setScenario(const json::json_pointer& where, json value) {
  json now;
  {
    std::lock_guard<std::mutex> lk(scenarioMu_);
    scenario_[where] = std::move(value);
    now = scenario_;
  }
  hub_.Publish({{"type", "scenario"}, {"key", "scenario"}, {"scenario", now}});
}

json Dashboard::StartTraffic(const TrafficOptions& options, std::function<void(const json& state)> onState) {
  // Held from the check to the start, so two callers cannot both find no run and start one each.
  std::lock_guard<std::mutex> lk(scenarioMu_);
  if (traffic_ && traffic_->Running()) return Failed("a traffic run is going on");
  traffic_.reset();
  traffic_ = std::make_unique<Traffic>(gates_, backOffice_, options, [this, onState](const json& state) {
    // The hub's copy gets a type and key, while onState receives the state as the run reported it.
    json e = state;
    e["type"] = "traffic";
    e["key"] = "traffic";
    hub_.Publish(std::move(e));
    if (onState) onState(state);
  });
  traffic_->Start();
  return Ok("a traffic run of " + std::to_string(options.vehicles) + " vehicles started");
}

// Refusals for an unknown or busy gate return early and publish no action event; other results,
// failures included, are published at the end.
json Dashboard::Act(const json& a) {
  std::string what = a.value("do", "");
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
    // An action is refused rather than queued when the gate is taken, so a request does not wait
    // behind a long payment or a traffic run.
    std::unique_lock<std::mutex> lk(*g->busy, std::try_to_lock);
    if (!lk.owns_lock()) return Failed("the " + g->name + " gate is busy with an earlier action or a traffic run");
    result = actOnGate(*g, what, a);
    // The scenario follows only a successful action, so a failed one leaves the published state as
    // it was.
    if (result.value("ok", false)) {
      const json::json_pointer at("/gates/" + g->name);
      if (what == "display" || what == "printer" || what == "scanner")
        setScenario(at / what, a.value("up", true));
      else if (what == "reader")
        setScenario(at / "reader", false);
      else if (what == "set_rate")
        setScenario(at / "rate", a["rate"]);
    }
  }
  // Text that came with the request is cut to 40 and 10 characters before it is published.
  json e{{"type", "action"}, {"do", what.substr(0, 40)}, {"gate", gate.substr(0, 10)}, {"result", result}};
  hub_.Publish(std::move(e));
  return result;
}

// Runs with the gate's busy lock held by Act(), which also records the scenario change after
// success; the branches here only act and report.
json Dashboard::actOnGate(Gate& g, const std::string& what, const json& a) {
  Site& s = *g.site;
  if (what == "arrive") return FromError(s.Arrive(), "the car is on loop 1");
  if (what == "back_off") {
    s.Set("loop1", false);
    return Ok("the car backed off");
  }
  if (what == "pass") return FromError(s.PassAndClose(), "the car passed and the barrier closed");
  if (what == "ticket_button") {
    s.Press("ticket");
    return Ok("ticket button pressed");
  }
  if (what == "entry_card" || what == "entry_qr") {
    // Having a card reader marks the exit gate, so entry credentials are refused there.
    if (s.cardReader()) return Failed("this is a credential of the entry gate");
    const bool card = what == "entry_card";
    return FromError(s.Present(card ? Site::Credential::NfcCard : Site::Credential::QrTicket),
                     card ? "the card was read; the car is let in" : "the QR ticket was scanned; the car is let in");
  }
  if (what == "help_button") {
    s.Press("emergency");
    return Ok("help button pressed");
  }
  if (what == "card") {
    if (!s.cardReader()) return Failed("this gate has no card reader");
    const std::string kind = a.value("card", "balance");
    if (kind == "balance") return FromError(s.PayByCard(100000), "the card paid");
    if (kind == "empty") return FromError(s.PayByCard(0), "the card paid");
    if (kind == "wrong_mid") {
      CardReaderTwin::Fault f;
      // Queued before the payment, because the reader takes the fault when the next Deduct
      // arrives. The card is still charged; only the merchant in the record differs.
      f.MID = "FFFFFFFFFFFFFFFF";
      s.cardReader()->Inject(CardReaderTwin::Deduct, f);
      return FromError(s.PayByCard(100000), "the card paid");
    }
    return Failed("a card is \"balance\", \"empty\" or \"wrong_mid\"");
  }
  if (what == "scan_ticket") return FromError(s.ScanTicket(), "the ticket was scanned");
  if (what == "scan_cash") return FromError(s.PayCash(), "the cash code was scanned");
  if (what == "qris_paid") {
    if (!s.cardReader()) return Failed("a QRIS is paid at the exit gate");
    return FromError(s.PayByQris(), "the QRIS was paid; the back office released the car");
  }
  if (what == "open" || what == "close")
    return FromAnswer(s.Post("/api/v1/gate/set_state", {{"state", what}, {"reason", "manual"}}));
  if (what == "lock" || what == "unlock") return FromAnswer(s.Post("/api/v1/gate/set_lock_state", {{"state", what}}));
  if (what == "reset") return FromAnswer(s.Post("/api/v1/gate/reset_transaction", {{"gate_id", s.GateId()}}));
  if (what == "set_rate") {
    auto rate = Number(a, "rate", 0, 100000000);
    if (!rate) return Failed("a rate is a whole number of rupiah");
    return FromAnswer(s.PushRate(*rate));
  }
  if (what == "display") {
    // A missing "up" means true, the same default Act() uses when it records the new state.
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
  // This action only unplugs and ignores "up", which is why Act() records the reader as false.
  if (what == "reader") {
    if (!s.cardReader()) return Failed("this gate has no card reader");
    s.cardReader()->Disconnect();
    return Ok("the card reader is unplugged");
  }
  return Failed("unknown action");
}

// No gate lock is held here. Each branch that changes a fake calls setScenario() itself
// afterwards, unlike gate actions, where Act() does it.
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
    // The fake gets code and membership in one call, but they are published as two scenario
    // changes, the code first.
    setScenario(json::json_pointer("/plate_code"), *code);
    setScenario(json::json_pointer("/member"), member);
    return Ok("the plate check answers " + std::to_string(*code) + (member ? " for a member" : ""));
  }
  if (what == "arm_travel") {
    auto ms = Number(a, "ms", 100, 20000);
    if (!ms) return Failed("the arm's travel is 100 to 20000 ms");
    // Site-wide: every gate gets the same travel time, which is why the scenario keeps one value
    // outside the gates.
    for (auto& g : gates_) g.site->SetArmTravel(std::chrono::milliseconds(*ms));
    setScenario(json::json_pointer("/arm_travel_ms"), *ms);
    return Ok("the arm travels in " + std::to_string(*ms) + " ms");
  }
  if (what == "traffic") {
    auto options = TrafficOptionsFrom(a);
    if (options.err) return Failed(options.err.Text());
    // Called without scenarioMu_, since StartTraffic() locks it itself.
    return StartTraffic(options.value);
  }
  if (what == "traffic_stop") {
    // Keeps StartTraffic() from replacing the run between the check and the stop.
    std::lock_guard<std::mutex> lk(scenarioMu_);
    if (!traffic_ || !traffic_->Running()) return Failed("no traffic run is going on");
    traffic_->Stop();
    return Ok("the traffic run ends after the vehicles at the gates");
  }
  if (what == "back_office") {
    const std::string mode = a.value("mode", "up");
    // A default fault means normal answers, so "up" clears an earlier mode by setting this
    // unchanged. Going from "down" to "slow" likewise replaces the 503 with a 3 s delay instead of
    // adding to it.
    BackOffice::Fault f;
    if (mode == "down") {
      f.status = 503;
    } else if (mode == "slow") {
      f.delay = 3s;
    } else if (mode != "up") {
      // Returns before SetFault(), so an unknown mode leaves the current one in force.
      return Failed("the back office is \"up\", \"slow\" or \"down\"");
    }
    backOffice_.SetFault(f);
    setScenario(json::json_pointer("/back_office"), mode);
    return Ok("the back office is " + mode);
  }
  return Failed("unknown action");
}

}  // namespace sim::dashboard
