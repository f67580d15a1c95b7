/*
 * Walks a gate's setup in order of dependency: config.yaml gives the login, the login gives the
 * gate parameters, and these give the pins, USB ids, serial port and URLs that later checks try. A
 * stage that fails is reported, and what depends on it is skipped, while sound, plugins, prompts,
 * disk and clock are checked regardless. Every check writes through one shared Report, which
 * passes lines on at once and counts the failures that RunCheck returns. Whether a controller runs
 * in the working folder is settled first, because that answer decides if devices may be opened or
 * must be left alone.
 */
#include "check/check.h"

#include <gst/gst.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "api/client.h"
#include "api/gate.h"
#include "api/http.h"
#include "audio/prompts.h"
#include "base/gofmt.h"
#include "check/devices.h"
#include "check/running.h"
#include "config/config.h"
#include "paymentreader/reader.h"
#include "platform/board.h"
#include "platform/clock.h"
#include "platform/gpio.h"
#include "platform/seam.h"
#include "platform/sound.h"
#include "platform/usb.h"

namespace check {
namespace {

namespace fs = std::filesystem;

class Report {
 public:
  explicit Report(const std::function<void(const std::string&)>& out) : out_(out) {}
  void Ok(const std::string& item, const std::string& found) { out_(Line(true, item, found)); }
  // Adds one per call, not per check: three wrong pins count as three failures, which keeps the
  // total equal to the number of FAIL lines.
  void Fail(const std::string& item, const std::string& found, const std::string& todo) {
    ++fails_;
    out_(Line(false, item, found, todo));
  }
  int fails() const { return fails_; }

 private:
  // Held by reference, so the callable must outlive the Report. RunCheck's own parameter does; a
  // temporary handed to the constructor would dangle after that statement.
  const std::function<void(const std::string&)>& out_;
  int fails_ = 0;
};

// Case-sensitive substring test that sorts error texts into kinds of advice. The callers depend on
// the wording of errors raised in other modules: if such a text changes, nothing breaks at compile
// time, but the check falls through to its more general advice.
bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// --- the back office

bool CheckBackOffice(Report& r, const config::Config& cfg, api::ApiClient& client, std::chrono::seconds limit) {
  const std::string item = "back office " + cfg.BaseUrl;
  // An error object that tests false means success, here and in the checks below.
  auto err = client.Login();
  if (!err) {
    r.Ok(item, "logged in as " + cfg.UserName);
    return true;
  }
  // The login's error is a transport error, an undecodable answer or the back office's own
  // message; whether anything answers at that address tells them apart.
  const std::string why = err.Text();
  // A separate client with the check's own time limit, used only after the login has failed, so a
  // working gate costs no extra request.
  api::HttpClient probe(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  if (!probe.Reachable(cfg.BaseUrl)) {
    r.Fail(item, "no answer: " + why,
           "check the network route, DNS and proxy to base_url, and base_url in config.yaml");
  } else {
    r.Fail(item, "login refused: " + why,
           "check user_name and password in config.yaml; a message such as \"unavailable\" means the back office "
           "itself is failing: try again later");
  }
  return false;
}

// Fills gate and pinout for the caller, who may use them only when this returns true. The client
// must already have logged in through CheckBackOffice; RunCheck passes the same one to both.
bool CheckParameters(Report& r, const config::Config& cfg, api::ApiClient& client, api::Gate& gate,
                     api::Pinout& pinout) {
  const std::string item = base::Sprintf("gate parameters (location %d, gate %s)", cfg.Location, cfg.Gate);
  if (auto err = client.GetParameters(cfg.Location, cfg.Gate, gate, pinout)) {
    r.Fail(item, "not downloaded: " + err.Text() + "; pins, devices, display and update servers not checked",
           "location and gate in config.yaml must name a gate the back office lists, with every property set");
    return false;
  }
  r.Ok(item, base::Sprintf("gate %s \"%s\", type %s, at %s", gate.GateID, gate.Name, gate.Type, gate.LocationName));
  return true;
}

// --- pins

struct PinUse {
  // Serves twice: as the label of the report line and, after "pinout_", as the parameter to
  // correct, so "loop1" leads to "pinout_loop1". It must match the parameter's spelling.
  const char* name;  // as in the gate parameters, after "pinout_"
  int pin;
  bool relay;
};

// The same level means opposite things for the two kinds of pin: high is a relay switched on but
// an input at rest.
std::string LevelText(bool high, bool relay) {
  if (relay) return high ? "high (relay on)" : "low (relay off)";
  // Inputs are pulled up and active low.
  return high ? "high (inactive)" : "low (active: a vehicle on the loop, a switch reached or a button held)";
}

// The board line; the pins when they can be read.
std::unique_ptr<platform::Gpio> CheckBoard(Report& r) {
  const platform::BoardInfo board = platform::FindBoard();
  const std::string item = "board";
  // Builds "model, layout over device"; simulated pins have no device to name, so that last part
  // is left out.
  const std::string found = (board.model.empty() ? std::string("no device tree model") : board.model) + ", " +
                            platform::LayoutName(board.layout) +
                            (board.layout == platform::GpioLayout::SimulatedPins ? "" : " over " + board.device);
  auto gpio = platform::OpenGpio();
  // The board is still described when its pins cannot be opened, since model and layout were found
  // separately. The null result tells RunCheck to skip CheckPins.
  if (gpio.err) {
    const std::string e = gpio.err.Text();
    std::string todo = "the board's GPIO device must exist; on a Raspberry Pi run Raspberry Pi OS (bookworm)";
    if (Contains(e, "Permission denied"))
      todo = "the service user needs group gpio (the package adds it: log in again, or restart the service)";
    r.Fail(item, found + ": " + e, todo);
    return nullptr;
  }
  r.Ok(item, found);
  // The move is needed because value is a member of the result, not a local variable, and the
  // language does not move members implicitly on return. Ownership of the pins goes to the caller.
  return std::move(gpio.value);
}

// Each pin passes three steps in a fixed order: it exists on the header, no earlier entry claimed
// it, and then its level is read. A failure ends the work on that pin only, so one run lists all
// the wrong pins.
void CheckPins(Report& r, platform::Gpio& gpio, const api::Pinout& p) {
  const PinUse uses[] = {
      {"loop1", p.Loop1, false},          {"loop2", p.Loop2, false},   {"limit_up", p.LimitUp, false},
      {"limit_down", p.LimitDown, false}, {"ticket", p.Ticket, false}, {"emergency", p.Emergency, false},
      {"relay1", p.Relay1, true},         {"relay2", p.Relay2, true},  {"relay3", p.Relay3, true},
      {"relay4", p.Relay4, true},         {"relay5", p.Relay5, true}};
  // Maps a pin number to the first name that claimed it. If loop1 and relay2 are both set to 17,
  // loop1 reports its level and relay2 fails with "also given to loop1"; the order of the table
  // above decides which one is blamed.
  std::map<int, const char*> taken;
  for (const PinUse& u : uses) {
    const std::string pinItem = base::Sprintf("pin %s (GPIO %d)", u.name, u.pin);
    const std::string fix = base::Sprintf("correct pinout_%s in the gate parameters", u.name);
    if (!gpio.HasPin(u.pin)) {
      r.Fail(pinItem, "not a pin of this board's header", fix);
      continue;
    }
    // emplace leaves an existing entry untouched, so a third use of a pin also names the first
    // holder. Numbers that are not on the header never get this far and are not recorded.
    if (auto [it, fresh] = taken.emplace(u.pin, u.name); !fresh) {
      r.Fail(pinItem, std::string("also given to ") + it->second, fix);
      continue;
    }
    r.Ok(pinItem, "reads " + LevelText(gpio.Read(u.pin), u.relay));
  }
}

// --- USB and serial devices

void CheckUsb(Report& r, const char* what, const char* property, int vid, int pid,
              const std::shared_ptr<platform::UsbBus>& bus, bool running) {
  // The range is tested on the ints before the narrowing below, which would otherwise wrap: 70000
  // would turn into 4464 and the search would go after another device.
  if (vid < 0 || vid > 0xffff || pid < 0 || pid > 0xffff) {
    r.Fail(base::Sprintf("%s %d:%d", what, vid, pid), "not a USB id",
           base::Sprintf("correct %s_vid and %s_pid (decimal) in the gate parameters", property, property));
    return;
  }
  const auto v = static_cast<std::uint16_t>(vid), d = static_cast<std::uint16_t>(pid);
  // From here the id is shown in hex as lsusb prints it, while the gate parameters hold decimals:
  // 1046 and 20497 appear as 0416:5011. The messages give both forms where the reader has to
  // convert.
  const std::string item = std::string(what) + " " + IdText(v, d);
  // Beside a running gate the device is only looked up: opening it could take it from the gate.
  base::Error err;
  if (running) {
    err = bus->Find(v, d);
  } else {
    // Only the error is kept; the rest of the result is dropped at the end of this statement, as
    // the check has no further use for the device.
    err = bus->Open(v, d).err;
  }
  if (!err) {
    r.Ok(item, base::Sprintf("present and %s (gate parameters %s_vid %d, %s_pid %d)",
                             running ? "accessible, not opened: the controller uses it" : "opened", property, vid,
                             property, pid));
    return;
  }
  const std::string e = err.Text();
  // Three outcomes need different remedies: the device is absent or its ids are wrong, it is there
  // but this user may not open it, or anything else, which is treated as a hardware fault.
  if (Contains(e, "not found")) {
    r.Fail(item, e,
           base::Sprintf("plug the %s in and switch it on; lsusb must list %s, else set %s_vid and %s_pid (decimal) "
                         "in the gate parameters to the ids lsusb shows",
                         what, IdText(v, d), property, property));
  } else if (Contains(e, "no read and write access")) {
    // Picks the keyword that the device list expects, which is not the property prefix: the
    // scanner's parameters start with "qr". Wrapping the literal in std::string makes this compare
    // text rather than two pointers.
    r.Fail(
        item, e,
        base::Sprintf("as root: add \"%s %s\" to %s and run %s", what == std::string("printer") ? "printer" : "scanner",
                      IdText(v, d), kDeviceListPath, kRulesHelper));
  } else {
    r.Fail(item, e, "unplug and plug in the device; if it persists, replace the cable");
  }
}

// The controller running beside the check would share the reader's line with it.
bool ControllerServing(const api::Gate& gate, std::chrono::seconds limit) {
  // Without a configured address there is nothing to ping, and the controller counts as not
  // serving.
  if (gate.WebserverBaseUrl.empty()) return false;
  api::HttpClient http(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  api::HttpRequest req;
  req.method = "GET";
  req.url = "http://" + gate.WebserverBaseUrl + "/api/v1/gate/ping";
  // The ping goes straight to the gate's own address, not through a proxy, and the short connect
  // limit keeps the usual case, where nothing listens, from using up the whole time limit.
  req.noProxy = true;
  req.connectLimit = std::chrono::seconds(1);
  auto [res, err] = http.Do(req);
  return !err.err && res.status == 200;
}

// The cases that need no reader come first and count as OK: a gate whose type is not "out", then
// one with card payments disabled. Only after these is the port opened, and only if no controller
// is found to be using it.
void CheckCardReader(Report& r, const api::Gate& gate, const api::Pinout& p, const Options& o, bool running) {
  const std::string item = "card reader " + p.STIPort;
  if (gate.Type != "out") {
    r.Ok("card reader", "not used on an entry gate");
    return;
  }
  if (gate.STIDisable) {
    r.Ok("card reader", "card payments are disabled for this gate");
    return;
  }
  // The two tests cover different cases: running concerns this working folder, while the ping also
  // finds a controller started from another one. The ping is not sent when running is already
  // true.
  if (running || ControllerServing(gate, o.netLimit)) {
    r.Fail(item, "not asked: the controller is running and uses the reader",
           "stop it (systemctl stop manless), run the check, then start it again");
    return;
  }
  // The callback ignores the errors it is given; the check judges the reader by the results of
  // opening and Initialize.
  auto reader = paymentreader::Reader::NewReader(p.STIPort, [](const base::Error&) {});
  if (reader.err) {
    r.Fail(item, "cannot open the port: " + reader.err.Text(),
           "plug the reader in; payment_port in the gate parameters must name its port (ls /dev/ttyUSB* "
           "/dev/ttyACM*), and the service user needs group dialout");
    return;
  }
  // Set before Initialize so that it governs that exchange; a reader that stays silent then ends
  // in a timeout instead of holding up the rest of the report.
  reader.value->SetReadTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(o.netLimit));
  if (auto err = reader.value->Initialize(p.STIKey)) {
    const std::string e = err.Text();
    // A timeout means nothing spoke at all, which points to power, cable or port. Any other error
    // means that something did answer, so the advice turns to the key.
    if (Contains(e, "timeout")) {
      r.Fail(item, "opened, but no answer", "check the reader's power and cable, and that payment_port is its port");
    } else {
      r.Fail(item, "answered with an error: " + e, "check payment_key in the gate parameters with the card issuer");
    }
    return;
  }
  r.Ok(item, "opened and answering (MID " + reader.value->GetMID() + ", TID " + reader.value->GetTID() + ")");
}

// --- sound and prompts

// The intercom's call needs these GStreamer elements; a missing one ends every call.
constexpr GstNeed kNeeds[] = {{"webrtcbin", "gstreamer1.0-plugins-bad"},
                              {"dtlssrtpenc", "gstreamer1.0-plugins-bad"},
                              {"dtlsdec", "gstreamer1.0-plugins-bad"},
                              {"srtpenc", "gstreamer1.0-plugins-bad"},
                              {"nicesrc", "gstreamer1.0-nice"},
                              {"nicesink", "gstreamer1.0-nice"},
                              {"rtpbin", "gstreamer1.0-plugins-good"},
                              {"rtpopuspay", "gstreamer1.0-plugins-good"},
                              {"rtpopusdepay", "gstreamer1.0-plugins-good"},
                              {"opusenc", "gstreamer1.0-plugins-base"},
                              {"opusdec", "gstreamer1.0-plugins-base"},
                              {"appsrc", "gstreamer1.0-plugins-base"},
                              {"appsink", "gstreamer1.0-plugins-base"}};

void CheckIntercomPlugins(Report& r) {
  const std::string item = "intercom plugins";
  GError* e = nullptr;
  // Initialisation must come before the element lookups below. This variant returns an error where
  // plain gst_init would end the process, so the remaining checks still run. The GError belongs to
  // the caller and is freed after its text has been copied.
  if (!gst_init_check(nullptr, nullptr, &e)) {
    r.Fail(item, std::string("GStreamer does not start: ") + (e ? e->message : "unknown error"),
           "reinstall libgstreamer1.0-0 (apt install --reinstall libgstreamer1.0-0)");
    if (e) g_error_free(e);
    return;
  }
  std::vector<std::string> missing, packages;
  for (const GstNeed& n : kNeeds) {
    // Looks the element up in the registry without creating one. A factory that is found comes
    // with a reference that must be released.
    GstElementFactory* f = gst_element_factory_find(n.element);
    if (f != nullptr) {
      gst_object_unref(f);
      continue;
    }
    missing.push_back(n.element);
    // Several elements share a package, so each package is kept once. With webrtcbin and dtlsdec
    // missing, the line names both elements but asks for gstreamer1.0-plugins-bad a single time.
    if (std::find(packages.begin(), packages.end(), n.package) == packages.end()) packages.push_back(n.package);
  }
  if (missing.empty()) {
    r.Ok(item, base::Sprintf("all %d GStreamer elements of a call found", std::size(kNeeds)));
    return;
  }
  std::string m, p;
  for (const auto& x : missing) m += (m.empty() ? "" : ", ") + x;
  // Every name brings its own leading space, so the list can follow "apt install" directly.
  for (const auto& x : packages) p += " " + x;
  r.Fail(item, "missing " + m, "apt install" + p);
}

void CheckSound(Report& r, bool running) {
  if (running) {
    // A prompt of the gate's may be playing; a second opener could take the device from it.
    r.Ok("sound output", "not opened: the controller uses it");
    return;
  }
  auto out = platform::OpenSoundOutput();
  if (out.err) {
    r.Fail("sound output", out.err.Text(),
           "connect the speaker's amplifier; aplay -l must list a card, and the service user needs group audio");
    return;
  }
  r.Ok("sound output", platform::SimDir().empty() ? "ALSA default device opened" : "simulated speaker opened");
}

void CheckPrompts(Report& r, const Options& o) {
  const char* prompts[] = {audio::kPromptWelcome,
                           audio::kPromptGoodbye,
                           audio::kPromptTapCardOrTicketButton,
                           audio::kPromptTapEmoneyOrScanTicket,
                           audio::kPromptUseQris,
                           audio::kPromptTapCardAgain,
                           audio::kPromptBalanceTooLow,
                           audio::kPromptQuotaFull,
                           audio::kPromptPlateNotDetected,
                           audio::kPromptPlateNotDetectedOut,
                           audio::kPromptIplPaymentDue};
  std::vector<std::string> missing;
  for (const char* p : prompts) {
    std::error_code ec;
    // The overload with an error code returns false instead of throwing, so an unreadable path
    // counts as missing, as does a folder of that name.
    if (!fs::is_regular_file(fs::path(o.workDir) / p, ec)) missing.push_back(p);
  }
  const std::string item = "prompts";
  if (missing.empty()) {
    r.Ok(item, base::Sprintf("all %d prompt files under ./media", std::size(prompts)));
    return;
  }
  r.Fail(item, base::Sprintf("%d of %d missing, first %s", missing.size(), std::size(prompts), missing.front()),
         "apt install manless-prompts (it fills ./media), or copy the site's own MP3 files there");
}

// --- services on the network

void CheckReachable(Report& r, const std::string& item, const std::string& url, bool local, const std::string& todo,
                    std::chrono::seconds limit) {
  if (url.empty()) {
    r.Fail(item, "no address in the gate parameters", todo);
    return;
  }
  api::HttpClient http(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  api::HttpRequest req;
  req.method = "GET";
  req.url = url.find("://") == std::string::npos ? "http://" + url : url;
  // A service on the gate's side is asked directly; the update servers may be reached through the
  // proxy.
  req.noProxy = local;
  auto [res, err] = http.Do(req);
  if (err.err) {
    r.Fail(item + " " + req.url, "not reachable: " + err.err.Text(), todo);
    return;
  }
  // Any HTTP status passes, even 404 or 500: the question is whether a server answers at that
  // address, not whether this path exists on it.
  r.Ok(item + " " + req.url, base::Sprintf("answered HTTP %d", res.status));
}

// --- the board itself

void CheckDisk(Report& r, const Options& o) {
  const std::string item = "disk for records and logs";
  struct statvfs st {};
  if (::statvfs(o.workDir.c_str(), &st) != 0) {
    r.Fail(item, "cannot read the file system of the working folder", "run the check in the working folder");
    return;
  }
  // f_bavail counts the blocks open to ordinary users, without the share reserved for root, in
  // units of f_frsize. Widening to 64 bits first keeps the product from overflowing where the
  // fields are 32 bits wide. For example, 100000 blocks of 4096 bytes are 409600000 bytes, shown
  // as 390 MiB.
  const std::uint64_t freeBytes = std::uint64_t{st.f_bavail} * st.f_frsize;
  const std::string found = base::Sprintf("%d MiB free", freeBytes >> 20);
  // Write access is judged before the amount of space, because free space is of no use to a user
  // who cannot write there.
  if (::access(o.workDir.c_str(), W_OK) != 0) {
    r.Fail(item, found + ", but the working folder is not writable by this user",
           "the working folder and its logs belong to the service user (chown -R kiv:kiv)");
    return;
  }
  // The limit itself passes: with the default, exactly 256 MiB is enough. The shift rounds down,
  // so a little less is shown as 255 MiB.
  if (freeBytes < o.minFreeBytes) {
    r.Fail(item, found + base::Sprintf(", less than %d MiB", o.minFreeBytes >> 20),
           "collect and remove old logs (log_files/, log_STI/) or use a larger card; never delete log_deduct/");
    return;
  }
  r.Ok(item, found);
}

void CheckClock(Report& r) {
  if (platform::ClockSynchronised()) {
    r.Ok("clock", "synchronised");
    return;
  }
  r.Fail("clock", "not synchronised",
         "enable time synchronisation (timedatectl set-ntp true) and give the board a route to an NTP server");
}

}  // namespace

// The span points at a constant array with static storage, so callers may keep it for the life of
// the program.
std::span<const GstNeed> IntercomElements() {
  return kNeeds;
}

// Both prefixes are six characters wide, so the items line up in a column. The remedy is appended
// only to a failure that has one; an OK line ignores it.
std::string Line(bool ok, const std::string& item, const std::string& found, const std::string& todo) {
  std::string s = (ok ? "OK    " : "FAIL  ") + item + ": " + found;
  if (!ok && !todo.empty()) s += "; fix: " + todo;
  return s;
}

int RunCheck(const Options& o, const std::function<void(const std::string&)>& out) {
  Report r(out);
  const bool running = GateRunning(o.workDir);
  r.Ok("controller", running ? "running in this working folder: its printer, scanner, card reader and sound output "
                               "are looked up, not opened"
                             : "not running in this working folder");
  const std::string configPath = (fs::path(o.workDir) / "config.yaml").string();
  auto cfg = config::NewConfig(configPath);
  std::error_code ec;
  // The file's existence matters only once loading has failed; it separates a gate not yet set up
  // from a file that is there but cannot be used, which the next branch reports with the loader's
  // own text.
  if (cfg.err && !fs::exists(configPath, ec)) {
    // A fresh install: the unit waits for this file.
    r.Fail("config.yaml", "not in " + fs::canonical(o.workDir, ec).string(),
           std::string("run the check in the working folder; a new gate's file comes from the template: as root, "
                       "install -o kiv -g kiv -m 0600 ") +
               kConfigTemplate +
               " config.yaml, set base_url, user_name, password, location and gate in it, run the check again, "
               "then systemctl start manless");
  } else if (cfg.err) {
    r.Fail("config.yaml", cfg.err.Text(),
           "run the check in the working folder; docs/example-config.yaml shows the keys");
  } else {
    r.Ok("config.yaml",
         base::Sprintf("base_url %s, location %d, gate %s", cfg.value.BaseUrl, cfg.value.Location, cfg.value.Gate));
    api::ApiClientConfig c;
    c.BaseUrl = cfg.value.BaseUrl;
    // A missing or non-positive timeout falls back to the check's own limit, passed as a plain
    // number of seconds, 5 by default.
    c.Timeout = cfg.value.Timeout > 0 ? cfg.value.Timeout : o.netLimit.count();
    c.Username = cfg.value.UserName;
    c.Password = cfg.value.Password;
    api::ApiClient client(c);
    api::Gate gate;
    api::Pinout pinout;
    // Stays false unless login and download both succeed, and so guards every use of gate and
    // pinout below, which are otherwise still empty.
    bool parameters = false;
    if (CheckBackOffice(r, cfg.value, client, o.netLimit)) {
      parameters = CheckParameters(r, cfg.value, client, gate, pinout);
    } else {
      // Reported as a failure of its own, so a refused login adds two to the count and the report
      // says openly what was left out.
      r.Fail(base::Sprintf("gate parameters (location %d, gate %s)", cfg.value.Location, cfg.value.Gate),
             "not asked, the login failed; pins, devices, display and update servers not checked",
             "mend the back office line first, then run the check again");
    }
    // The board needs nothing from the back office, so it is checked even when the parameters
    // could not be had.
    auto gpio = CheckBoard(r);
    if (parameters) {
      if (gpio) CheckPins(r, *gpio, pinout);
      // The two names differ in purpose: the first is what people call the device, the second the
      // prefix of its parameters, as in "qr_vid" for the scanner.
      CheckUsb(r, "printer", "printer", pinout.PrinterVID, pinout.PrinterPID, platform::PrinterUsb(), running);
      CheckUsb(r, "scanner", "qr", pinout.QRVID, pinout.QRPID, platform::ScannerUsb(), running);
      CheckCardReader(r, gate, pinout, o, running);
      CheckReachable(r, "display service", gate.UiBaseUrl, true,
                     "start the display service (frontend.service) or correct ui_base_url in the gate parameters",
                     o.netLimit);
      const std::string updateFix =
          "check the network route, DNS and proxy to the update server, and the URL in the "
          "gate parameters";
      CheckReachable(r, "update server (controller)", gate.VersioUpdateUrl, false, updateFix, o.netLimit);
      CheckReachable(r, "update server (front-end)", gate.VersionFEUpdateURL, false, updateFix, o.netLimit);
      CheckReachable(r, "update server (service 2)", gate.VersionService2UpdateUrl, false, updateFix, o.netLimit);
    }
  }
  // Without a usable config.yaml the branch above never reached the board, so it is checked here;
  // either way the report holds one board line. The returned pins are dropped, as there are no
  // parameters to test them against.
  if (cfg.err) CheckBoard(r);
  CheckSound(r, running);
  CheckIntercomPlugins(r);
  CheckPrompts(r, o);
  CheckDisk(r, o);
  CheckClock(r);
  return r.fails();
}

}  // namespace check
