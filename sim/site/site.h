// A whole simulated site around the real manless binary: the fake back office, the display
// stand-in, the printer and scanner twins, the card reader twin on exit gates, the simulated pins,
// stand-ins for sudo, systemctl and journalctl, and the controller process itself, all inside one
// scratch folder. Tests, the benchmark and the interactive simulator drive a gate through it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "sim/backoffice/backoffice.h"
#include "sim/cardreader/cardreader.h"
#include "sim/display/display_standin.h"
#include "sim/pins/pins.h"
#include "sim/printer/printer_twin.h"
#include "sim/scanner/scanner_twin.h"
#include "sim/service2/service2_twin.h"

namespace sim {

struct SiteOptions {
  std::string dir;      // the scratch folder: working directory and simulation folder
  std::string manless;  // path of the controller binary
  std::string gateId = "GATE-01";
  std::string gateType = "in";  // "in" or "out"
  // Gate properties replacing the defaults, and properties left out of the gate list.
  std::map<std::string, std::string> properties;
  std::vector<std::string> removeProperties;
  // The main engine's feature list; null keeps the fake's default (all on but the intercom).
  nlohmann::json features;
  // The back office is not started: the controller finds nothing at its address.
  bool backOfficeDown = false;
  // A folder of prompts the controller finds as ./media (a link to it in dir); empty: none.
  std::string media;
  // A back office already listening, shared with the other gates of the site: this gate is added
  // to its gate list instead of replacing it. Null: the site starts a back office of its own.
  BackOffice* sharedBackOffice = nullptr;
  // With a shared back office: the port of it this gate uses (BackOffice::Listen); 0: its first.
  int backOfficePort = 0;
  // The display stand-in is not started (Site::display() can start it later on its port).
  bool displayDown = false;
  // The controller's time limit for cloud requests ("timeout" of config.yaml), in seconds.
  int requestTimeout = 2;
  // The controller's time zone (TZ, POSIX form such as "UTC-1"); empty: the one of this process.
  std::string timeZone;
  // How long the barrier arm takes from one limit switch to the other; both switches are free
  // while it moves. A real arm takes seconds (manless-site: 3 s); tests keep it short.
  std::chrono::milliseconds armTravel{250};
  // The arm moves by itself when the controller pulses the open or close relay, as a real one
  // does, and makes a homing run after each start of the controller. Otherwise (tests) only the
  // scenarios move it (BarrierUp, BarrierDown), so a test decides whether a pulse moves it at all.
  bool armFollowsRelays = false;
};

// Where the barrier arm is: 0 down, 1 up, and which way it is moving (-1 down, 0 at rest, 1 up).
struct ArmState {
  double position = 0;
  int direction = 0;
};

// A time zone, in TZ's POSIX form, in which the local hour is not `hour` for the next half hour:
// the controller's start-up update check skips one hour of the night.
std::string TimeZoneAvoidingHour(int hour);

// The stand-ins for sudo, systemctl and journalctl in dir/bin (see docs/simulation.md).
base::Error WriteServiceTools(const std::string& dir);

// The answer of a request to the local control server; status 0 when there was no answer.
struct HttpAnswer {
  int status = 0;
  std::string body;
  nlohmann::json json;  // the body decoded, or null
  std::string error;    // transport error text when status is 0
};

class Site {
 public:
  explicit Site(SiteOptions options);
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // Starts the fakes and twins, writes config.yaml and the stand-in tools; the controller is not
  // started yet, so the caller can still change answers and properties.
  base::Error Prepare();
  // Spawns manless in the folder, its standard output and error to manless.out.
  base::Error Launch();
  // Prepare and Launch.
  base::Error Start();
  // Waits until the local control server answers its ping route; false when the process ended
  // or the time ran out.
  bool WaitReady(std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Waits until inputs are taken: the GPIO handler ignores them for the first second of polling,
  // which starts before the local server listens.
  bool WaitInputsTaken(std::chrono::milliseconds limit = std::chrono::seconds(15));
  bool Running();
  // The exit status once the process ended (-1 for a signal), waiting at most limit.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL after a grace period; returns the exit status (-1 for a signal).
  int Stop();
  // SIGTERM without waiting (WaitExit then tells when it ended).
  void Terminate();
  // SIGKILL at once, as a power cut would end it; Launch starts it again.
  void Kill();
  pid_t Pid() const { return pid_; }

  // --- where things are
  const std::string& Dir() const { return opt_.dir; }
  const std::string& GateId() const { return opt_.gateId; }
  std::string WebAddress() const;  // "127.0.0.1:<port>" of the local control server
  int WebPort() const { return webPort_; }
  int BackOfficePort() const { return backOfficePort_; }  // the back office's port this gate uses

  // --- the parts of the site
  BackOffice& backOffice() { return backOffice_; }
  const SiteOptions& Options() const { return opt_; }
  DisplayStandIn& display() { return display_; }
  // Starts the display stand-in on the port the gate was given (after displayDown, or a Stop).
  base::Error StartDisplay();
  printer::PrinterTwin& printer() { return *printer_; }
  scanner::ScannerTwin& scanner() { return *scanner_; }
  CardReaderTwin* cardReader() { return cardReader_.get(); }  // exit gates only
  service2::Service2Twin& service2() { return *service2_; }
  pins::Pins& pins() { return *pins_; }

  // --- pins by the name the controller gave them ("loop1", "ticket", "relay1", ...)
  // Set paces the inputs as a real site does: a loop or limit switch changes at most once every
  // 1.1 s, a button is pressed at most once every 1.1 s. Set waits when needed (the controller
  // refuses quicker repeats and takes quicker changes for bouncing).
  int Pin(const std::string& name) const;
  void Set(const std::string& name, bool active);
  bool Level(const std::string& name) const;
  int Rises(const std::string& name) const;
  bool WaitRises(const std::string& name, int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Presses a button for a moment long enough for the poller to see it.
  void Press(const std::string& name);

  // --- the local control server
  // Polls get_gate_state until the barrier position reads as given.
  bool WaitPosition(const std::string& position, std::chrono::milliseconds limit = std::chrono::seconds(5));
  HttpAnswer Get(const std::string& path);
  HttpAnswer Post(const std::string& path, const nlohmann::json& body);

  // --- what the site saw
  // Every log file of the controller, oldest day first.
  std::string Log() const;
  std::string Output() const;                 // the process's standard output and error
  std::vector<std::string> Commands() const;  // lines of commands.log: "<tool> <args...>"
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Waits until text appears at least n times in the log.
  bool WaitLogCount(const std::string& text, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  size_t LogCount(const std::string& text) const;
  // A mark in the log (its length so far) and what was written after it: cheaper than Log() for
  // waiting on a line in a long run.
  std::uintmax_t LogMark() const;
  std::string LogSince(std::uintmax_t mark) const;
  // The first line after mark holding one of needles, without its time stamp and level; empty
  // when there is none.
  std::string LogLineSince(std::uintmax_t mark, const std::vector<std::string>& needles) const;
  // Waits until text appears in the log after mark.
  bool WaitLogSince(const std::string& text, std::uintmax_t mark, std::chrono::milliseconds limit) const;
  // The requests to path; with a port of its own onto a shared back office, only this gate's.
  std::vector<Request> Requests(const std::string& path) const;
  bool WaitRequest(const std::string& path, size_t n = 1,
                   std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  // --- one entry vehicle, step by step (every step waits for its effect and reports failure)
  enum class Credential { TicketButton, NfcCard, QrTicket };
  // Arrives on loop 1 and waits for the plate check.
  base::Error Arrive();
  // Presents the credential and waits for the barrier to be pulsed open.
  base::Error Present(Credential c);
  // The arm travels all the way up or down (leaving one limit switch, reaching the other after
  // its travel time), until the controller reads the position "opened" or "closed". When the arm
  // follows the relays it is not moved here: these wait for it.
  base::Error BarrierUp();
  base::Error BarrierDown();
  ArmState Arm() const;
  // The arm's travel time from now on (SiteOptions::armTravel until set).
  void SetArmTravel(std::chrono::milliseconds travel);
  std::chrono::milliseconds ArmTravel() const;
  // The lower limit switch lets go and is reached again, as a barrier settling at rest does: the
  // controller, which starts out reading the position "opening", then reads "closed".
  base::Error SettleBarrier();
  // The barrier goes up, the vehicle crosses loop 2, the barrier comes down and the cycle resets.
  base::Error PassAndClose();
  // A whole cycle; the barrier and the loops end at rest.
  base::Error EntryCycle(Credential c);

  // --- one exit vehicle
  // A card of the next number with this balance on the reader twin.
  CardReaderTwin::Card NextCard(std::uint32_t balance);
  // Taps the card: waits for the rate check, the deduction, the gate-out and the barrier pulse,
  // then lifts the card off the reader.
  base::Error PayByCard(std::uint32_t balance = 100000);
  // Scans an entry ticket of the next number at the exit: waits for the rate check and for the
  // payment screen with a QRIS code.
  base::Error ScanTicket();
  // The same with the ticket's own text (a ticket printed at the entry, say).
  base::Error ScanTicket(const std::string& code);
  // The QRIS on the screen is paid: the provider reports it and the back office pushes the rate 0
  // to the gate, as it does; waits for the gate-out and the barrier pulse.
  base::Error PayByQris();
  // Scans a cash code (after the rate check); waits for the gate-out and the barrier pulse.
  base::Error PayCash();
  // The rate the back office or an officer sets through the local control server.
  HttpAnswer PushRate(std::int64_t rate, std::int64_t fine = 0, const std::string& trxId = "TRX-0001");
  enum class ExitPayment { Card, QrisTicket, Cash };
  // Arrive, pay, pass and close: by card, by a ticket paid with QRIS, or a ticket paid in cash.
  base::Error ExitCycle(ExitPayment payment = ExitPayment::Card);

 private:
  base::Error writeConfig();
  HttpAnswer pushRate(std::int64_t rate, std::int64_t fine, const std::string& trxId, const std::string& plate,
                      const std::string& inDate);
  // Moves the arm to an end in travel time; the far switch is reached only once the controller has
  // seen the near one let go, so each change falls in a poll of its own on a busy machine too.
  void travel(bool up);
  void armLoop();
  void stopArm();
  base::Error writeTools();
  std::string pathEnv() const;

  SiteOptions opt_;
  BackOffice ownBackOffice_;
  BackOffice& backOffice_;  // the own one or the shared one
  DisplayStandIn display_;
  std::unique_ptr<printer::PrinterTwin> printer_;
  std::unique_ptr<scanner::ScannerTwin> scanner_;
  std::unique_ptr<CardReaderTwin> cardReader_;
  std::unique_ptr<service2::Service2Twin> service2_;
  std::unique_ptr<pins::Pins> pins_;
  int webPort_ = 0;
  int backOfficePort_ = 0;
  int displayPort_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
  int cycles_ = 0;
  std::mutex setMu_;
  std::map<std::pair<int, bool>, std::chrono::steady_clock::time_point> lastSet_;
  mutable std::mutex armMu_;  // guards the arm's state below
  std::condition_variable armCv_;
  ArmState arm_;
  std::chrono::milliseconds armTravel_;
  bool armStop_ = false;
  bool homing_ = false;            // a homing run is due once the controller takes inputs
  std::uintmax_t launchMark_ = 0;  // the log's length at the last launch
  std::thread armTask_;
};

// What became of a request to the back office, in words: "answered 200 after 12 ms", "answered
// 200 with code 311 ("...") after 5 ms", "answered 200 after 3001 ms, but the controller gave up
// after 2 s", "not answered (...)".
std::string DescribeAnswer(const Request& r, std::chrono::milliseconds requestTimeout);
// Answered with a 2xx status and no result code, or code 200.
bool AnswerOk(const Request& r);

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();

// What /proc tells of a process: threads, open descriptors, resident and private (unshared) kB.
struct ProcessUsage {
  long threads = 0, fds = 0, rssKb = 0, privateKb = 0;
};
ProcessUsage UsageOf(pid_t pid);

}  // namespace sim
