// A controller started against the simulated site: the fake back office, the display stand-in,
// the printer and scanner twins, and the simulated pins of MANLESS_SIM_DIR. The test drives the
// pins and watches requests, screens, prompts, relays and the log file.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/timetext.h"
#include "config/global.h"
#include "control/control.h"
#include "qr/qr.h"
#include "sim/backoffice/backoffice.h"
#include "sim/display/display_standin.h"
#include "sim/pins/pins.h"
#include "sim/printer/printer_twin.h"
#include "sim/scanner/scanner_twin.h"
#include "tests/support/wait.h"

namespace harness {

using namespace std::chrono_literals;

// Every process of this binary gets its own scratch folder as working directory and simulation
// folder, before anything reads MANLESS_SIM_DIR.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/manless-ctlXXXXXX";
    std::string d = mkdtemp(tmpl);
    setenv("MANLESS_SIM_DIR", d.c_str(), 1);
    if (chdir(d.c_str()) != 0) std::abort();
    return d;
  }();
  return dir;
}

using support::WaitUntil;

class RecordingRunner : public platform::CommandRunner {
 public:
  base::Result<platform::CommandOutput> Run(const std::vector<std::string>& argv, std::chrono::milliseconds) override {
    std::lock_guard<std::mutex> lk(mu);
    calls.push_back(argv);
    return {{0, ""}, {}};
  }
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
};

struct Pins {
  static constexpr int kLoop1 = 17, kLoop2 = 27, kLimitUp = 22, kLimitDown = 23, kRelayOpen = 5, kRelayClose = 6,
                       kEmergency = 24, kTicket = 25;
};

class Site : public testing::Test {
 protected:
  void SetUp() override {
    ScratchDir();
    config::global::GlobalGateID = "GATE-01";
    backoffice.Start();
    display.Start();
    printer = std::make_unique<sim::printer::PrinterTwin>(ScratchDir() + "/printer.sock");
    scanner = std::make_unique<sim::scanner::ScannerTwin>(ScratchDir() + "/scanner.sock");
    auto p = sim::pins::Pins::Open(ScratchDir());
    ASSERT_TRUE(p.err.Ok()) << p.err.Text();
    pins = std::make_unique<sim::pins::Pins>(std::move(p.value));
    for (int pin : {Pins::kLoop1, Pins::kLoop2, Pins::kLimitUp, Pins::kEmergency, Pins::kTicket})
      pins->SetActive(pin, false);
    pins->SetActive(Pins::kLimitDown, true);  // the barrier rests down
  }

  // The gate's type and properties, then the start-up against the site.
  void Start(const std::string& type = "in", const std::map<std::string, std::string>& overrides = {}) {
    auto gate = sim::BackOffice::DefaultGate("GATE-01", type);
    auto& props = gate["property_list"];
    props["ui_base_url"] = display.BaseUrl();
    props["bridge_url"] = backoffice.BaseUrl();
    props["main_engine_base_url"] = backoffice.BaseUrl();
    props["check_lpr_delay"] = "200";
    props["max_opened_gate_duration"] = "60";
    props["max_life_cycle_duration"] = "300";
    for (const auto& [k, v] : overrides) props[k] = v;
    backoffice.SetGateList(nlohmann::json::array({gate}));
    config::Config cfg;
    cfg.BaseUrl = backoffice.BaseUrl();
    cfg.UserName = "gate-user";
    cfg.Password = "gate-pass";
    cfg.Timeout = 2;
    cfg.Location = 1;
    cfg.Gate = "GATE-01";
    backoffice.SetCredentials(cfg.UserName, cfg.Password);
    // The records outlive the fixture: background tasks may still report after the test.
    auto rec = record;
    control::ControllerDeps deps;
    deps.runner = runner;
    deps.connectivityUrl = backoffice.BaseUrl() + "/generate_204";
    deps.audioRun = [rec](const std::string& f) {
      std::lock_guard<std::mutex> lk(rec->mu);
      rec->prompts.push_back(f);
    };
    deps.playIPLAmount = [rec](const std::vector<std::string>& a) {
      std::this_thread::sleep_for(300ms);  // stands for the announcement's length, not a wait
      std::unique_lock<std::mutex> lk(rec->mu);
      rec->iplPlaying = true;
      rec->iplCv.notify_all();
      // A test may hold the announcement to act while it plays.
      rec->iplCv.wait_for(lk, 30s, [&] { return !rec->holdIpl; });
      rec->iplPlaying = false;
      rec->iplAnnouncements.push_back(a);
    };
    deps.exitProcess = [rec](int status) {
      std::lock_guard<std::mutex> lk(rec->mu);
      rec->exits.push_back(status);
    };
    c = std::make_unique<control::Controller>(cfg, std::move(deps));
    ASSERT_TRUE(c->Setup());
    // Inputs are ignored for the first second of polling.
    std::this_thread::sleep_for(1100ms);
  }
  // The controller ends every task it started before the twins and the back office go away.
  void TearDown() override { c.reset(); }

  // --- the vehicle and the barrier
  void Set(int pin, bool active) { pins->SetActive(pin, active); }
  int Rises(int pin) const { return static_cast<int>(pins->State(pin).rises); }
  bool WaitRises(int pin, int n, std::chrono::milliseconds limit = 5000ms) {
    return WaitUntil([&] { return Rises(pin) >= n; }, limit);
  }
  // Polled inputs need a sample or two to be seen.
  void Hold() { std::this_thread::sleep_for(250ms); }

  // --- what the site saw
  std::string Log() const {
    std::ifstream in(ScratchDir() + "/log_files/" + base::LocalDateText(std::chrono::system_clock::now()) +
                     ":GATE-01.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = 5000ms) const {
    return WaitUntil([&] { return Log().find(text) != std::string::npos; }, limit);
  }
  std::vector<sim::Request> Requests(const std::string& path) const { return backoffice.Requests(path); }
  bool WaitRequest(const std::string& path, size_t n = 1, std::chrono::milliseconds limit = 5000ms) const {
    return backoffice.WaitFor(path, n, limit);
  }
  std::vector<std::string> AlertsWithCode(const std::string& code) const {
    std::vector<std::string> out;
    for (const auto& r : display.Requests()) {
      if (r.json.is_object() && r.json.value("custom_code", std::string("#")) == code)
        out.push_back(r.json.value("message", std::string()));
    }
    return out;
  }
  bool WaitAlert(const std::string& code, std::chrono::milliseconds limit = 5000ms) const {
    return WaitUntil([&] { return !AlertsWithCode(code).empty(); }, limit);
  }
  bool Played(const std::string& file) {
    std::lock_guard<std::mutex> lk(record->mu);
    for (const auto& p : record->prompts)
      if (p.find(file) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> HelpTypes() const {
    std::vector<std::string> out;
    for (const auto& r : backoffice.Requests("/api/v2/gate/ask-help")) out.push_back(r.Form()["type"]);
    return out;
  }

  // The plate check answered with a code and a full record; `delay` holds the answer back.
  void AnswerCheckLpr(int code, const std::string& plate = "B1234XYZ", int detected = 1,
                      std::chrono::milliseconds delay = 0ms) {
    nlohmann::json d = {{"transaction_id", "TRX-0001"}, {"plate_number", plate},
                        {"lpr_data", "LPR-0001"},       {"in_date", base::GetTimeStr()},
                        {"lpr_detected", detected},     {"is_member", 0},
                        {"is_membership", 0},           {"ipl_amount", nlohmann::json::array({"5000"})}};
    sim::Reply reply = sim::JsonReply({{"code", code}, {"status", code == 200 ? 1 : 0}, {"message", "m"}, {"data", d}});
    reply.delay = delay;
    backoffice.Answer("POST", "/api/v2/gate/in/check-lpr", reply);
    backoffice.Answer("POST", "/api/v2/gate/out/check-lpr", reply);
  }
  // Gate-in answered with a code and a full record; `delay` holds the answer back.
  void AnswerGateIn(int code, std::chrono::milliseconds delay = 0ms) {
    nlohmann::json d = {{"ticket_id", "TCK-0002"},
                        {"plate_number", "B1234XYZ"},
                        {"ipl_amount", nlohmann::json::array()},
                        {"image", {{"license_plate", "lp.jpg"}, {"vehicle", "v.jpg"}, {"face", "f.jpg"}}}};
    sim::Reply reply = sim::JsonReply({{"code", code}, {"status", code == 200 ? 1 : 0}, {"message", "m"}, {"data", d}});
    reply.delay = delay;
    backoffice.Answer("POST", "/api/v2/gate/in", reply);
  }

  // A vehicle arrives and its plate is checked.
  void ArriveAndCheck() {
    size_t before = Requests("/api/v2/gate/in/check-lpr").size() + Requests("/api/v2/gate/out/check-lpr").size();
    Set(Pins::kLoop1, true);
    ASSERT_TRUE(WaitUntil([&] {
      return Requests("/api/v2/gate/in/check-lpr").size() + Requests("/api/v2/gate/out/check-lpr").size() > before;
    }));
  }

  sim::BackOffice backoffice;
  sim::DisplayStandIn display;
  std::unique_ptr<sim::printer::PrinterTwin> printer;
  std::unique_ptr<sim::scanner::ScannerTwin> scanner;
  std::unique_ptr<sim::pins::Pins> pins;
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  std::unique_ptr<control::Controller> c;
  struct Record {
    std::mutex mu;
    std::vector<std::string> prompts;
    std::vector<std::vector<std::string>> iplAnnouncements;
    std::vector<int> exits;
    std::condition_variable iplCv;
    bool holdIpl = false;  // announcements wait until it is cleared
    bool iplPlaying = false;
  };
  std::shared_ptr<Record> record = std::make_shared<Record>();
};

}  // namespace harness
