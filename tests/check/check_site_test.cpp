// `manless --check` in a simulated site: every line OK on a healthy site, then each of the site's
// faults turns its own line to FAIL and leaves the others alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "audio/prompts.h"
#include "platform/process.h"
#include "platform/rp1/gpio_rp1.h"
#include "sim/rp1/chip_twin.h"
#include "tests/e2e/site_fixture.h"

namespace {

// One finished run of the check: the exit status, the whole output for failure messages, and the
// same output split into lines for lookups.
struct CheckRun {
  int status = -1;
  std::vector<std::string> lines;
  std::string text;

  // The line of the item starting with `item`; empty when there is none.
  std::string Of(const std::string& item) const {
    // The status mark and its padding fill six columns, so the item's name starts at index 6. The
    // length test keeps `compare` from throwing on short lines. This is a prefix match and the
    // first hit wins: "pin loop1" finds "pin loop1 (GPIO 17)".
    for (const auto& l : lines)
      if (l.size() > 6 && l.compare(6, item.size(), item) == 0) return l;
    return "";
  }
  // The closing summary starts with a number, so it is not counted among the failed items.
  std::vector<std::string> Failed() const {
    std::vector<std::string> f;
    for (const auto& l : lines)
      if (l.rfind("FAIL", 0) == 0) f.push_back(l);
    return f;
  }
};

class CheckSite : public e2e::SiteTest {
 protected:
  // The site's twins and fakes without the controller: the check runs before the first car.
  void PrepareSite(const std::string& type) {
    site_ = std::make_unique<sim::Site>(Options(type));
    ASSERT_TRUE(site_->Prepare().Ok());
    // The prompt files the check looks for (it never plays them).
    for (const char* p : {audio::kPromptWelcome, audio::kPromptGoodbye, audio::kPromptTapCardOrTicketButton,
                          audio::kPromptTapEmoneyOrScanTicket, audio::kPromptUseQris, audio::kPromptTapCardAgain,
                          audio::kPromptBalanceTooLow, audio::kPromptQuotaFull, audio::kPromptPlateNotDetected,
                          audio::kPromptPlateNotDetectedOut, audio::kPromptIplPaymentDue}) {
      // Empty files are enough for the prompts item to pass. The parent folder is created first,
      // since opening a file for writing does not create folders.
      const std::filesystem::path f = std::filesystem::path(dir_) / p;
      std::filesystem::create_directories(f.parent_path());
      std::ofstream(f).close();
    }
  }

  CheckRun Check(const std::vector<std::string>& env = {}) {
    const std::string dir = site().Dir();
    std::vector<std::string> argv = {"env", "-C", dir};
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      argv.push_back("-u");
      argv.push_back(v);
    }
    argv.push_back("MANLESS_SIM_DIR=" + dir);
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(MANLESS_BINARY);
    argv.push_back("--check");
    auto r = platform::ProcessRunner().Run(argv, std::chrono::seconds(120));
    CheckRun run;
    run.status = r.value.exitStatus;
    run.text = r.value.output;
    std::istringstream in(run.text);
    for (std::string l; std::getline(in, l);) run.lines.push_back(l);
    return run;
  }

  // Runs the check after `fault` and expects exactly the lines starting with `items` to fail.
  void ExpectOnlyFailing(const std::string& fault, const std::vector<std::string>& items) {
    SCOPED_TRACE(fault);
    auto run = Check();
    // The exit status is 1 however many items fail; the number appears only in the last line.
    EXPECT_EQ(run.status, 1) << run.text;
    auto failed = run.Failed();
    // An equal count, together with a FAIL on each named item, shows that no other line failed.
    // This holds as long as `items` has no duplicates.
    EXPECT_EQ(failed.size(), items.size()) << run.text;
    for (const auto& item : items) EXPECT_EQ(run.Of(item).rfind("FAIL", 0), 0u) << item << "\n" << run.text;
    EXPECT_EQ(run.lines.back(), std::to_string(items.size()) + " check(s) failed") << run.text;
  }
};

// An integrator's first two commands.
TEST(Flags, HelpAndVersionAnswerOnStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, errStart;
  } cases[] = {
      {{"--help"}, 0, "usage: manless ", ""},           {{"-h"}, 0, "usage: manless ", ""},
      {{"--version"}, 0, "manless 1.30.0\n", ""},       {{"--bogus"}, 2, "", "usage: manless "},
      {{"--check", "extra"}, 2, "", "usage: manless "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {MANLESS_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = platform::ProcessRunner().Run(argv, std::chrono::seconds(30));
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(r.value.exitStatus, c.status);
    if (c.out == "manless 1.30.0\n") {
      EXPECT_EQ(r.value.output, c.out);
    } else {
      EXPECT_EQ(r.value.output.rfind(c.out, 0), 0u) << r.value.output;
    }
    EXPECT_EQ(r.value.errors.rfind(c.errStart, 0), 0u) << r.value.errors;
    if (c.status == 0 && c.args.front() != "--version") {
      EXPECT_NE(r.value.output.find("--version"), std::string::npos) << r.value.output;
    }
  }
}

// The helper that writes the rules at install time runs the binary this way.
TEST(UdevRulesOption, TheBinaryPrintsTheRulesOrRefusesTheList) {
  auto ok =
      platform::ProcessRunner().Run({MANLESS_BINARY, "--udev-rules", PACKAGED_DEVICE_LIST}, std::chrono::seconds(30));
  ASSERT_FALSE(ok.err) << ok.err.Text();
  EXPECT_NE(ok.value.output.find("ATTRS{idVendor}==\"04b8\", ATTRS{idProduct}==\"0e28\", GROUP=\"plugdev\""),
            std::string::npos)
      << ok.value.output;
  auto bad = platform::ProcessRunner().Run({MANLESS_BINARY, "--udev-rules", "/nonexistent/usb-devices"},
                                           std::chrono::seconds(30));
  // A list that cannot be read gives status 1 and an empty standard output, with the reason on the
  // error stream. The caller therefore gets no partial rules.
  EXPECT_EQ(bad.value.exitStatus, 1);
  EXPECT_EQ(bad.value.output, "");
  EXPECT_EQ(bad.value.errors, "manless: cannot read /nonexistent/usb-devices\n");
}

TEST_F(CheckSite, EntryGateAllOkThenEachFaultFailsItsLine) {
  PrepareSite("in");
  auto run = Check();
  EXPECT_EQ(run.status, 0) << run.text;
  EXPECT_TRUE(run.Failed().empty()) << run.text;
  for (const char* item :
       {"config.yaml", "back office", "gate parameters", "board", "pin loop1 (GPIO 17)", "pin relay5 (GPIO 26)",
        "printer 04b8:0e28", "scanner 0483:5750", "card reader", "sound output", "prompts", "display service",
        "update server (controller)", "update server (front-end)", "update server (service 2)",
        "disk for records and logs", "clock"})
    EXPECT_EQ(run.Of(item).rfind("OK", 0), 0u) << item << "\n" << run.text;
  EXPECT_EQ(run.lines.back(), "all checks passed");
  if (std::getenv("MANLESS_SHOW_CHECK")) std::cout << run.text;
  // Nothing was changed: no pin configured, no print, nothing played.
  EXPECT_EQ(site().pins().State(site().Pin("relay1")).mode, 0);
  EXPECT_TRUE(site().printer().Jobs().empty());

  site().display().Stop();
  ExpectOnlyFailing("display down", {"display service"});
  ASSERT_TRUE(site().StartDisplay().Ok());

  site().printer().Unplug();
  ExpectOnlyFailing("printer unplugged", {"printer 04b8:0e28"});
  site().printer().Plug();

  site().scanner().Unplug();
  ExpectOnlyFailing("scanner unplugged", {"scanner 0483:5750"});
  site().scanner().Plug();

  std::ofstream(site().Dir() + "/speaker.absent").close();
  std::ofstream(site().Dir() + "/clock.unsynced").close();
  ExpectOnlyFailing("no speaker, clock adrift", {"sound output", "clock"});
  std::remove((site().Dir() + "/speaker.absent").c_str());
  std::remove((site().Dir() + "/clock.unsynced").c_str());

  // A wrong pin map: two functions on one pin, and a pin the header does not have.
  site().backOffice().SetProperty(site().GateId(), "pinout_loop2", "17");
  site().backOffice().SetProperty(site().GateId(), "pinout_relay5", "70");
  ExpectOnlyFailing("wrong pin map", {"pin loop2 (GPIO 17)", "pin relay5 (GPIO 70)"});
  site().backOffice().SetProperty(site().GateId(), "pinout_loop2", "27");
  site().backOffice().SetProperty(site().GateId(), "pinout_relay5", "26");

  sim::BackOffice::Fault down;
  down.status = 503;
  site().backOffice().SetFault(down);
  ExpectOnlyFailing("back office down", {"back office", "gate parameters"});
  run = Check();
  EXPECT_NE(run.Of("back office").find("login refused: back office unavailable; fix: check user_name and password"),
            std::string::npos)
      << run.text;
  // Nothing is asked past a failed login, and the installer is told what went unchecked.
  EXPECT_EQ(run.Of("gate parameters").substr(run.Of("gate parameters").find("):") + 2),
            " not asked, the login failed; pins, devices, display and update servers not checked; fix: mend "
            "the back office line first, then run the check again")
      << run.text;
  EXPECT_EQ(run.Of("printer"), "") << run.text;
}

TEST_F(CheckSite, ExitGateCardReaderAnswersThenIsUnplugged) {
  PrepareSite("out");
  auto run = Check();
  EXPECT_EQ(run.status, 0) << run.text;
  // The number after /dev/pts/ changes from run to run, so only the start of the line is compared.
  EXPECT_EQ(run.Of("card reader").rfind("OK    card reader /dev/pts/", 0), 0u) << run.text;
  EXPECT_NE(run.Of("card reader").find("opened and answering (MID "), std::string::npos) << run.text;

  site().cardReader()->Disconnect();
  ExpectOnlyFailing("card reader unplugged", {"card reader"});
}

// "The check changes nothing" beside a running gate too: it sees the gate's lock on the working
// folder and only looks its devices up. The scanner twin, like a device given to its latest
// opener, would otherwise drop the gate ("QR disconnected!", status 1).
TEST_F(CheckSite, BesideARunningGateTheDevicesAreLeftAlone) {
  StartGate("out");
  auto run = Check();
  EXPECT_EQ(run.Of("controller"),
            "OK    controller: running in this working folder: its printer, scanner, card reader and sound output are "
            "looked up, not opened")
      << run.text;
  EXPECT_EQ(run.Of("scanner 0483:5750"),
            "OK    scanner 0483:5750: present and accessible, not opened: the controller uses it (gate parameters "
            "qr_vid 1155, qr_pid 22352)")
      << run.text;
  EXPECT_EQ(run.Of("printer").rfind("OK    printer 04b8:0e28: present and accessible, not opened", 0), 0u) << run.text;
  EXPECT_EQ(run.Of("sound output"), "OK    sound output: not opened: the controller uses it") << run.text;
  EXPECT_EQ(run.Of("card reader").rfind("FAIL  card reader /dev/pts/", 0), 0u) << run.text;
  EXPECT_NE(run.Of("card reader").find("not asked: the controller is running"), std::string::npos) << run.text;
  // The gate kept its scanner: it is running, logged no loss and takes a scanned ticket.
  EXPECT_TRUE(site().Running()) << site().Log();
  EXPECT_EQ(site().LogCount("QR disconnected!"), 0u) << site().Log();
  ASSERT_TRUE(site().ExitCycle(sim::Site::ExitPayment::QrisTicket).Ok()) << site().Log();
  EXPECT_EQ(site().LogCount("QR disconnected!"), 0u) << site().Log();

  // Stopped, the same folder is checked in full again.
  site().Stop();
  run = Check();
  EXPECT_EQ(run.Of("controller"), "OK    controller: not running in this working folder") << run.text;
  EXPECT_NE(run.Of("scanner 0483:5750").find(": present and opened"), std::string::npos) << run.text;
}

// A fresh install: no config.yaml in the working folder yet (the unit waits for it), and a machine
// without the intercom's plugins.
TEST_F(CheckSite, NamesTheMissingConfigurationAndPlugins) {
  PrepareSite("in");
  auto run = Check({"GST_PLUGIN_SYSTEM_PATH_1_0=" + dir_ + "/no-plugins",
                    "GST_PLUGIN_PATH_1_0=", "GST_REGISTRY_1_0=" + dir_ + "/no-plugins.registry"});
  EXPECT_EQ(run.Of("intercom plugins").rfind("FAIL  intercom plugins: missing webrtcbin, dtlssrtpenc, ", 0), 0u)
      << run.text;
  EXPECT_NE(run.Of("intercom plugins")
                .find("; fix: apt install gstreamer1.0-plugins-bad gstreamer1.0-nice gstreamer1.0-plugins-good "
                      "gstreamer1.0-plugins-base"),
            std::string::npos)
      << run.text;
  EXPECT_EQ(Check().Of("intercom plugins").rfind("OK    intercom plugins: all 13 GStreamer elements", 0), 0u);

  std::filesystem::remove(dir_ + "/config.yaml");
  run = Check();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.Of("config.yaml").rfind("FAIL  config.yaml: not in " + dir_ + "; fix:", 0), 0u) << run.text;
  EXPECT_NE(run.Of("config.yaml").find("install -o kiv -g kiv -m 0600 /etc/manless/config.yaml config.yaml"),
            std::string::npos)
      << run.text;
}

TEST_F(CheckSite, Pi5BoardNamesItsLayoutAndReadsThroughTheRp1) {
  PrepareSite("in");
  // The chip twin needs the site's folder, so it starts after PrepareSite, and it must be there
  // before the check looks for a board. `chip` is kept because its registers are read after the
  // run.
  auto chip = sim::rp1::ChipTwin::StartPi5(site().Dir());
  ASSERT_FALSE(chip.err) << chip.err.Text();
  // The inputs are active low: loop1, set active, has to read low, and loop2, set inactive, high.
  // Using both levels shows that the pins are really read.
  site().pins().SetActive(site().Pin("loop1"), true);
  site().pins().SetActive(site().Pin("loop2"), false);
  auto run = Check();
  EXPECT_EQ(run.status, 0) << run.text;
  EXPECT_EQ(run.Of("board"),
            "OK    board: Raspberry Pi 5 Model B Rev 1.0, RP1 registers (bank 0, GPIO 0-27) over /dev/gpiomem0")
      << run.text;
  EXPECT_EQ(run.Of("pin loop1"),
            "OK    pin loop1 (GPIO 17): reads low (active: a vehicle on the loop, a switch reached or a button held)")
      << run.text;
  EXPECT_EQ(run.Of("pin loop2"), "OK    pin loop2 (GPIO 27): reads high (inactive)") << run.text;
  // The check configured nothing in the chip.
  EXPECT_EQ(chip.value->Word(platform::rp1::CtrlOffset(17)), 0u);
  EXPECT_EQ(chip.value->Word(platform::rp1::PadOffset(17)), 0u);
}

}  // namespace
