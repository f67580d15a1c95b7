/*
 * Plans a run of vehicles from a seed, then drives each gate from its own worker thread. A worker
 * picks its gate's vehicles from the shared list in order of arrival, waits until each is due and
 * runs the cycle on a copy, which it writes back under mu_. A closer thread joins the workers,
 * builds the summary and sends the last state to the listener. The start time and the record
 * counts in before_ are set before the threads begin and then only read, so they are used without
 * the lock.
 */
#include "sim/site/traffic.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "control/csv.h"
#include "sim/common/build_speed.h"

namespace sim {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The order matters to a seeded run: Start offers the credentials to the random draw in this
// order, so reordering them changes which vehicles a given seed yields.
const char* const kCredentials[] = {"ticket", "card", "qr", "cash"};

// The condition is tested before the deadline, so it is tried at least once even with a limit of
// zero.
template <class F>
bool PollFor(F cond, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// A file that cannot be opened reads as an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Bytes before from are left out: {1, 2, 3, 0xab} with from 3 gives "ab". A from past the end
// gives an empty string.
std::string Hex(const std::vector<std::uint8_t>& b, size_t from) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = from; i < b.size(); ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

// The cast to unsigned char is needed because tolower is undefined for negative char values.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The settlement column of every record file of a gate, lower case.
std::multiset<std::string> Settled(const std::string& dir) {
  // A multiset keeps equal entries apart, so two identical deductions need two records to be
  // matched.
  std::multiset<std::string> out;
  std::error_code ec;
  // With the error code, a missing folder gives no entries instead of an exception.
  for (const auto& e : fs::directory_iterator(dir + "/log_deduct", ec)) {
    auto records = control::csv::ReadAll(Slurp(e.path().string()));
    if (records.err) continue;
    // The first row of each file is skipped, and a row counts only if it is long enough to have a
    // column 8.
    for (size_t i = 1; i < records.value.size(); ++i)
      if (records.value[i].size() > 8) out.insert(Lower(records.value[i][8]));
  }
  return out;
}

// A negative time means the step was not reached and becomes null; others are rounded to
// milliseconds, so 1.23456 gives 1.235.
json Seconds(double s) {
  return s < 0 ? json(nullptr) : json(std::round(s * 1000) / 1000);
}

}  // namespace

// Names left out of the text get weight 0, so "ticket=2,card=1" turns qr and cash off. The
// caller's mix is replaced only after the whole text was read, and stays as it was on an error.
base::Error ParseMix(const std::string& text, std::map<std::string, int>& mix) {
  std::map<std::string, int> out;
  for (const auto& c : kCredentials) out[c] = 0;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    const auto eq = item.find('=');
    const std::string name = item.substr(0, eq);
    if (eq == std::string::npos || !out.count(name))
      return base::Error("a mix is ticket=N,card=N,qr=N,cash=N; not \"" + item.substr(0, 40) + "\"");
    char* end = nullptr;
    // A number too large for long is clamped by strtol and then fails the upper limit; trailing
    // characters, as in "2x", leave end short of the terminator.
    const long n = std::strtol(item.c_str() + eq + 1, &end, 10);
    if (*end != '\0' || n < 0 || n > 1000) return base::Error("a weight is a whole number from 0 to 1000");
    out[name] = static_cast<int>(n);
  }
  mix = out;
  return {};
}

base::Result<TrafficOptions> TrafficOptionsFrom(const json& j) {
  base::Result<TrafficOptions> r;
  TrafficOptions& o = r.value;
  // An absent key counts as success and leaves the default in place; both limits are allowed
  // values.
  auto number = [&](const char* key, double lo, double hi, double& out) {
    if (!j.contains(key)) return true;
    if (!j[key].is_number() || j[key].get<double>() < lo || j[key].get<double>() > hi) {
      auto text = [](double d) {
        return d == std::floor(d) ? std::to_string(static_cast<long long>(d)) : json(d).dump();
      };
      r.err = base::Error(std::string(key) + " is a number from " + text(lo) + " to " + text(hi));
      return false;
    }
    out = j[key].get<double>();
    return true;
  };
  // The helper writes doubles, so the two integer options go through locals and are converted once
  // their ranges are known to fit.
  double vehicles = o.vehicles, seed = o.seed;
  if (!number("vehicles", 1, 1000, vehicles) || !number("per_hour", 1, 3600, o.perHour) ||
      !number("speed", 1, 3600, o.speed) || !number("faults", 0, 1, o.faultRate) || !number("seed", 0, 1e9, seed))
    return r;
  // A fraction is cut off: 12.9 vehicles become 12.
  o.vehicles = static_cast<int>(vehicles);
  o.seed = static_cast<unsigned>(seed);
  if (j.contains("mix")) {
    if (!j["mix"].is_object()) {
      r.err = base::Error("mix is an object of weights");
      return r;
    }
    // Once a mix is given, credentials missing from it get 0, not their default weight of 1. A
    // fractional weight such as 1.5 is refused.
    for (const auto& c : kCredentials) {
      const json w = j["mix"].value(c, json(0));
      if (!w.is_number_integer() || w.get<int>() < 0 || w.get<int>() > 1000) {
        r.err = base::Error("a weight is a whole number from 0 to 1000");
        return r;
      }
      o.mix[c] = w.get<int>();
    }
  }
  return r;
}

json ToJson(const TrafficOptions& o) {
  return json{{"vehicles", o.vehicles}, {"per_hour", o.perHour}, {"speed", o.speed},
              {"faults", o.faultRate},  {"mix", o.mix},          {"seed", o.seed}};
}

// Nothing runs until Start. The back office, and the sites, mutexes and counters the gates point
// to, must outlive this object.
Traffic::Traffic(std::vector<DrivenGate> gates, BackOffice& backOffice, TrafficOptions options, Listener listener,
                 std::chrono::milliseconds period)
    : gates_(std::move(gates)),
      backOffice_(backOffice),
      opt_(std::move(options)),
      listener_(std::move(listener)),
      period_(period) {}

// Stop comes first so that Wait does not sit through the arrivals still to come; a vehicle already
// in its cycle is still driven to its end.
Traffic::~Traffic() {
  Stop();
  Wait();
}

// Real seconds since Start, not site time.
double Traffic::now() const {
  return std::chrono::duration<double>(Clock::now() - start_).count();
}

// Runs once per object: stop_ and done_ are never cleared again. The counts must be taken before
// the first worker starts, or the first vehicles' records would be missed.
void Traffic::Start() {
  start_ = Clock::now();
  for (const auto& g : gates_) {
    Before b;
    b.screens = g.site->display().Requests().size();
    if (g.site->cardReader()) b.deductions = static_cast<int>(g.site->cardReader()->Deductions().size());
    b.restarts = g.restarts ? g.restarts->load() : 0;
    before_[g.name] = b;
  }
  // The empty name holds the back office's count, which belongs to no single gate.
  before_[""].requests = backOffice_.Requests().size();

  // Arrivals: a Poisson stream over all gates, each vehicle at a gate drawn at random. The first
  // one comes at once.
  std::mt19937 rng(opt_.seed);
  // The rate is in arrivals per second of site time over all gates: 120 per hour at two gates is
  // 240 / 3600, a mean gap of 15 s, which at speed 60 is 0.25 s of real time.
  std::exponential_distribution<double> gap(opt_.perHour * static_cast<double>(gates_.size()) / 3600.0);
  // At least one gate is required, since size() - 1 would wrap around on an empty list.
  std::uniform_int_distribution<size_t> pickGate(0, gates_.size() - 1);
  std::uniform_real_distribution<double> chance(0, 1);
  double siteTime = 0;
  std::vector<Vehicle> vehicles;
  for (int i = 0; i < opt_.vehicles; ++i) {
    if (i > 0) siteTime += gap(rng);
    Vehicle v;
    v.number = i + 1;
    const DrivenGate& g = gates_[pickGate(rng)];
    v.gate = g.name;
    const bool exit = g.site->Options().gateType == "out";
    std::vector<std::string> names;
    std::vector<int> weights;
    for (const auto& c : kCredentials) {
      const std::string name = c;
      // The ticket button exists only for entries and the cash code only for exits.
      if ((exit && name == "ticket") || (!exit && name == "cash")) continue;
      names.push_back(name);
      weights.push_back(opt_.mix.count(name) ? opt_.mix.at(name) : 0);
    }
    // A mix can leave a gate without a usable credential: with only cash weighted, an entry gate
    // has three zeros. Its credentials are then drawn evenly, as a distribution needs a positive
    // sum.
    if (std::all_of(weights.begin(), weights.end(), [](int w) { return w == 0; }))
      std::fill(weights.begin(), weights.end(), 1);
    std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
    v.credential = names[pick(rng)];
    // The draw lies from 0 up to but not including 1, so a rate of 0 gives no faults and a rate of
    // 1 gives every vehicle one.
    if (chance(rng) < opt_.faultRate) {
      std::vector<std::string> faults = {"help", "restart"};
      if (exit && v.credential == "card") faults.push_back("low_balance");
      v.fault = faults[std::uniform_int_distribution<size_t>(0, faults.size() - 1)(rng)];
    }
    v.due = siteTime / opt_.speed;
    vehicles.push_back(v);
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    vehicles_ = std::move(vehicles);
    running_ = true;
  }
  publish(true);
  // The reference to g stays valid because gates_ is const and the workers are joined before it is
  // destroyed.
  for (const auto& g : gates_) workers_.push_back(std::thread([this, &g] { drive(g); }));
  closer_ = std::thread([this] {
    for (auto& w : workers_) w.join();
    // Built before mu_ is taken, because summary() locks it itself.
    json s = summary();
    {
      std::lock_guard<std::mutex> lk(mu_);
      summary_ = std::move(s);
      running_ = false;
      done_ = true;
    }
    cv_.notify_all();
    // Forced, since the period could otherwise swallow the state that carries the summary.
    publish(true);
  });
}

void Traffic::Stop() {
  {
    // Setting the flag under mu_ keeps a worker from missing the wake-up between testing stop_ and
    // going to sleep.
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

// Joining the closer covers the workers too. The listener must not call this: it also runs on
// those threads, which would then wait for themselves.
void Traffic::Wait() {
  if (closer_.joinable()) closer_.join();
}

bool Traffic::Running() const {
  std::lock_guard<std::mutex> lk(mu_);
  return running_;
}

// Vehicles are matched by gate name, so names must differ between gates. The list keeps its size
// during the run, so index i stays valid while mu_ is released.
void Traffic::drive(const DrivenGate& g) {
  for (size_t i = 0;; ++i) {
    Vehicle v;
    {
      std::unique_lock<std::mutex> lk(mu_);
      while (i < vehicles_.size() && vehicles_[i].gate != g.name) ++i;
      if (i >= vehicles_.size()) return;
      // If the previous vehicle took longer than the gap, the due time has passed and this one
      // starts at once.
      cv_.wait_until(
          lk, start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(vehicles_[i].due)),
          [&] { return stop_; });
      if (stop_) return;
      v = vehicles_[i];
    }
    // Taken only after mu_ is released, and held until the end of this round; if someone else is
    // using the gate, the vehicle arrives later than due.
    std::unique_lock<std::mutex> busy(*g.busy);
    base::Error err = cycle(g, v, busy);
    if (!busy.owns_lock()) busy.lock();
    if (err) {
      v.outcome = "failed: " + err.Text();
      // Leave the gate ready for the next vehicle: off the loops, the transaction reset, the arm down.
      Site& s = *g.site;
      if (s.cardReader()) s.cardReader()->RemoveCard();
      // A low level is the active one here: a loop reading low is occupied and gets released, and
      // limit_down reading high below means the arm is not down.
      for (const char* loop : {"loop1", "loop2"})
        if (!s.Level(loop)) s.Set(loop, false);
      s.Post("/api/v1/gate/reset_transaction", {{"gate_id", s.GateId()}});
      if (s.Level("limit_down")) {
        // The close command goes first because BarrierDown only waits for the arm when it follows
        // the relays.
        s.Post("/api/v1/gate/set_state", {{"state", "close"}, {"reason", "traffic"}});
        s.BarrierDown();
      }
    } else {
      v.outcome = "through";
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      // This also publishes the passed time, which cycle sets without a mark.
      vehicles_[i] = v;
    }
    publish(false);
  }
}

// Returns the first step's error. The caller's lock is passed in so that it can be given up during
// a restart; it is held again on return.
base::Error Traffic::cycle(const DrivenGate& g, Vehicle& v, std::unique_lock<std::mutex>& busy) {
  Site& s = *g.site;
  // The time is stored in v before v is copied to the shared list, so at must refer to a field of
  // v.
  auto mark = [&](double& at) {
    at = now();
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (auto& o : vehicles_)
        if (o.number == v.number) o = v;
    }
    publish(false);
  };
  if (v.fault == "restart") {
    // A power cut just before the vehicle comes: the site's supervisor starts the controller
    // again, and the vehicle waits for the gate.
    const int was = g.restarts ? g.restarts->load() : 0;
    s.Kill();
    if (g.restarts) {
      // The supervisor needs busy to relaunch the controller; keeping it here would block the
      // restart until the time ran out.
      busy.unlock();
      const bool back = PollFor([&] { return g.restarts->load() > was; }, Scaled(30s));
      busy.lock();
      if (!back) return base::Error("the controller was not restarted");
    } else if (auto err = s.Launch()) {
      return err;
    }
    if (!s.WaitInputsTaken(Scaled(30s))) return base::Error("the controller did not come back");
    if (auto err = s.SettleBarrier()) return err;
  }
  mark(v.arrival);
  if (auto err = s.Arrive()) return err;
  mark(v.plate);
  if (v.fault == "help") {
    // Counted before the press, so an earlier request is not taken for this one.
    const size_t helps = s.Requests("/api/v2/gate/ask-help").size();
    s.Press("emergency");
    if (!s.WaitRequest("/api/v2/gate/ask-help", helps + 1, Scaled(8s))) return base::Error("no help request");
  }
  base::Error err;
  if (s.Options().gateType == "in") {
    const auto c = v.credential == "ticket" ? Site::Credential::TicketButton
                   : v.credential == "card" ? Site::Credential::NfcCard
                                            : Site::Credential::QrTicket;
    err = s.Present(c);
  } else if (v.credential == "card" && v.fault == "low_balance") {
    // An empty card is refused on the payment screen; the driver taps another one.
    CardReaderTwin& reader = *s.cardReader();
    // Only alerts after this count are searched, and the message must match word for word.
    const size_t alerts = s.display().RequestsTo("/alert").size();
    reader.PlaceCard(s.NextCard(0));
    const bool refused = PollFor(
        [&] {
          auto a = s.display().RequestsTo("/alert");
          for (size_t i = alerts; i < a.size(); ++i)
            if (a[i].json.value("message", "") == "Saldo Anda tidak cukup") return true;
          return false;
        },
        Scaled(8s));
    // Lifted before the result is checked, so the reader is empty either way.
    reader.RemoveCard();
    if (!refused) return base::Error("the empty card was not refused");
    // Fresh counts for the second card. Failures below set err instead of returning, so the card
    // is still lifted off.
    const int opened = s.Rises("relay1");
    const size_t outs = s.Requests("/api/v2/gate/out").size();
    const int deductions = reader.Count(CardReaderTwin::Deduct);
    reader.PlaceCard(s.NextCard(100000));
    if (!reader.WaitForCount(CardReaderTwin::Deduct, deductions + 1, Scaled(8s)))
      err = base::Error("the second card was not charged");
    else if (!s.WaitRequest("/api/v2/gate/out", outs + 1, Scaled(8s)))
      err = base::Error("no gate-out after the second card");
    else if (!s.WaitRises("relay1", opened + 1, Scaled(8s)))
      err = base::Error("the barrier was not opened");
    reader.RemoveCard();
  } else if (v.credential == "card") {
    err = s.PayByCard();
  } else {
    err = s.ScanTicket();
    if (!err) err = v.credential == "qr" ? s.PayByQris() : s.PayCash();
  }
  if (err) return err;
  mark(v.payment);
  // Raised separately from PassAndClose so that the moment the barrier is up can be stamped.
  if (auto e = s.BarrierUp()) return e;
  mark(v.up);
  if (auto e = s.PassAndClose()) return e;
  v.passed = now();
  return {};
}

// Vehicles not driven because of a Stop have an empty outcome: they count in "vehicles" but
// neither as through nor as failed.
json Traffic::summary() const {
  json s;
  int through = 0, failed = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& v : vehicles_) {
      through += v.outcome == "through";
      failed += v.outcome.rfind("failed", 0) == 0;
    }
    s["vehicles"] = vehicles_.size();
  }
  s["through"] = through;
  s["failed"] = failed;
  const auto requests = backOffice_.Requests();
  int entries = 0, card = 0, qris = 0, cash = 0, help = 0, refusedByBackOffice = 0;
  for (size_t i = before_.at("").requests; i < requests.size(); ++i) {
    const auto& r = requests[i];
    if (r.path == "/api/v2/gate/ask-help") ++help;
    const bool gateIn = r.path == "/api/v2/gate/in", gateOut = r.path == "/api/v2/gate/out";
    if (!gateIn && !gateOut) continue;
    // A gate request with any status but 200 counts as a refusal and not as an entry or payment.
    if (r.answerStatus != 200) {
      ++refusedByBackOffice;
      continue;
    }
    if (gateIn) {
      ++entries;
      continue;
    }
    auto f = r.Form();
    // The cash code is looked at first; a gate-out with neither field counts as QRIS.
    if (!f["qrcash"].empty())
      ++cash;
    else if (!f["transaction_data"].empty())
      ++card;
    else
      ++qris;
  }
  int refusals = 0, restarts = 0;
  json unmatched = json::array();
  for (const auto& g : gates_) {
    const Before& b = before_.at(g.name);
    const auto alerts = g.site->display().Requests();
    // The starting count covers all display requests, so the full list is walked and filtered by
    // path here.
    for (size_t i = b.screens; i < alerts.size(); ++i)
      if (alerts[i].path == "/alert" && !alerts[i].json.value("custom_code", "").empty()) ++refusals;
    if (g.restarts) restarts += g.restarts->load() - b.restarts;
    if (!g.site->cardReader()) continue;
    // Every deduction the card reader made is in one of the gate's settlement records.
    auto settled = Settled(g.site->Dir());
    const auto deductions = g.site->cardReader()->Deductions();
    for (size_t i = static_cast<size_t>(b.deductions); i < deductions.size(); ++i) {
      // The settlement column is compared without the deduction's first three bytes.
      const std::string hex = Hex(deductions[i], 3);
      // Each match uses up one record by erasing through the iterator; erasing by value would drop
      // all equal ones and hide a second deduction that has no record.
      auto it = settled.find(hex);
      if (it == settled.end())
        unmatched.push_back(hex);
      else
        settled.erase(it);
    }
  }
  s["entries"] = entries;
  s["payments"] = {{"card", card}, {"qris", qris}, {"cash", cash}};
  s["refusals"] = refusals + refusedByBackOffice;
  s["help_requests"] = help;
  s["restarts"] = restarts;
  s["unmatched_deductions"] = unmatched;
  s["seconds"] = Seconds(now());
  return s;
}

// Takes mu_ itself, so callers must not hold it.
json Traffic::state(bool withSummary) const {
  json j;
  j["options"] = ToJson(opt_);
  json vs = json::array();
  {
    std::lock_guard<std::mutex> lk(mu_);
    j["running"] = running_;
    j["stopped"] = stop_;
    for (const auto& v : vehicles_)
      vs.push_back({{"n", v.number},
                    {"gate", v.gate},
                    {"credential", v.credential},
                    {"fault", v.fault},
                    {"due", Seconds(v.due)},
                    {"arrival", Seconds(v.arrival)},
                    {"plate", Seconds(v.plate)},
                    {"payment", Seconds(v.payment)},
                    {"up", Seconds(v.up)},
                    {"passed", Seconds(v.passed)},
                    {"outcome", v.outcome}});
    if (withSummary && done_) j["summary"] = summary_;
  }
  j["vehicles"] = vs;
  j["elapsed"] = Seconds(now());
  // The back office's answer times through the run.
  json answers = json::array();
  const auto requests = backOffice_.Requests();
  // Before Start there is no starting count, and the answer list stays empty.
  const size_t from = before_.count("") ? before_.at("").requests : requests.size();
  for (size_t i = from; i < requests.size(); ++i) {
    const auto& r = requests[i];
    if (r.answerStatus == 0) continue;
    answers.push_back({{"t", Seconds(std::chrono::duration<double>(r.received - start_).count())},
                       {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(r.answered - r.received).count()},
                       {"path", r.path},
                       {"status", r.answerStatus}});
  }
  j["answers"] = answers;
  return j;
}

json Traffic::State() const {
  return state(true);
}

// The period is shared by all workers. A skipped update is not queued, as each later one carries
// the full state. The listener is called without mu_, so it may call State, but calls can come
// from several threads at once, and workers hold their gate's busy meanwhile, so it must not wait
// for that mutex.
void Traffic::publish(bool force) {
  if (!listener_) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    const auto t = Clock::now();
    if (!force && t - published_ < period_) return;
    published_ = t;
  }
  listener_(state(true));
}

}  // namespace sim
