// The installer in its two configurations, front-end and service 2, against the fake update
// server, with the site's stand-ins for sudo and systemctl recording every command.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include "maint_support.h"
#include "maintenance/firmware.h"
#include "maintenance/service_installer.h"
#include "sim/backoffice/backoffice.h"
#include "sim/site/site.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using maint::Exists;
using maint::Read;
using maint::Write;
using sim::BackOffice;

// Runs the real installer against a scratch folder tree, with real child processes and downloads
// but a recording systemctl found first on PATH. A test builds an installer, reads the version
// file, hands the result over with SetOffer, and then calls Install or StartScheduler. That work
// goes on after the call returns, so tests wait for a visible effect, or call Stop before they
// compare the whole command log. The hooks given to the installer read and count through the
// fixture's atomics and its mutex, which is how a test moves the clock, occupies the loop and sees
// the scheduler's progress.
const std::string kFE = BackOffice::DefaultFrontEnd();

class InstallerTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = maint::ScratchDir();
    ASSERT_FALSE(root_.empty());
    // The tools are written before PATH is changed and before an installer exists, so no child can
    // reach the machine's own systemctl.
    ASSERT_FALSE(sim::WriteServiceTools(root_ + "sim", FRONTEND_INSTALL, root_));
    // The stand-ins first on PATH for every child of this process (set before any thread runs
    // them; the same value for every test).
    static const std::string path = [] {
      // Read once, before the first setenv. Otherwise each test would add its folder in front of
      // the one from the test before, and PATH would grow with entries already deleted.
      const char* p = std::getenv("PATH");
      return std::string(p ? p : "/usr/bin:/bin");
    }();
    ::setenv("PATH", (root_ + "sim/bin:" + path).c_str(), 1);
    ASSERT_GT(bo_.Start(), 0);
    bin_ = root_ + "home/kiv/Programs/kiv-frontend/";
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(root_ + "etc/systemd/system");
    std::filesystem::create_directories(root_ + "var/spool/manless-frontend");
    tmp_ = root_ + "tmp/";
    std::filesystem::create_directories(tmp_);
  }
  void TearDown() override {
    // The installers must be gone before the fixture's members are destroyed. Members die in
    // reverse order of declaration, so mu_, now_ and the counters would go before fe_ and s2_,
    // while hooks could still use them.
    fe_.reset();
    s2_.reset();
    bo_.Stop();
    if (!HasFailure()) std::filesystem::remove_all(root_);
  }

  // Temporary download folders have random endings, so their paths are replaced by TMP to give
  // lines that can be compared with fixed text. The log is read again on each call.
  std::vector<std::string> Commands() {
    std::vector<std::string> out;
    std::istringstream in(Read(root_ + "sim/commands.log"));
    for (std::string l; std::getline(in, l);)
      out.push_back(std::regex_replace(l, std::regex(tmp_ + "kiv-frontend-\\w+"), "TMP"));
    return out;
  }
  bool HasCommand(const std::string& c) {
    auto all = Commands();
    return std::find(all.begin(), all.end(), c) != all.end();
  }
  void UnitActive(const std::string& unit) {
    std::filesystem::create_directories(root_ + "sim/units");
    Write(root_ + "sim/units/" + unit, "", 0644);
  }

  maintenance::ServiceInstallerDeps Deps() {
    maintenance::ServiceInstallerDeps d;
    d.runner = platform::NewProcessRunner();
    // The message is stored under the mutex because the installer may report it from a thread of
    // its own.
    d.fatal = [this](const std::string& m) {
      std::lock_guard<std::mutex> lk(mu_);
      fatal_ = m;
    };
    d.tmpDir = tmp_;
    d.spoolDir = root_ + "var/spool/manless-frontend/";
    // Short pauses let several retry rounds pass within a test's time limit.
    d.retryPause = 30ms;
    d.settle = 10ms;
    return d;
  }
  maintenance::Schedule FESchedule() {
    maintenance::Schedule s;
    // The counter goes up on each read of the text. Tests use it to see that the scheduler is
    // still going round when nothing else is meant to happen.
    s.text = [this] {
      ++scheduleReads_;
      std::lock_guard<std::mutex> lk(mu_);
      return schedule_;
    };
    // With 30 minutes, a schedule of 02:00 opens the download window at 01:30.
    s.downloadMinutes = [] { return 30; };
    s.restartDelay = [] { return 1; };
    s.loop1Occupied = [this] {
      ++loopReads_;
      return loop1_.load();
    };
    s.standby = [this] {
      ++standbys_;
      return base::Error();
    };
    // The scheduler takes its time from now_, so a test jumps to a moment by storing it instead of
    // waiting.
    s.now = [this] { return base::SystemTime(now_.load()); };
    s.versionDir = root_;
    s.period = 10ms;
    s.loopPoll = 10ms;
    s.afterRestart = 10ms;
    return s;
  }
  void MakeFE() {
    fe_ = std::make_unique<maintenance::ServiceInstaller>(
        log_,
        maintenance::FrontEndConfig(bin_, root_ + "etc/systemd/system", bo_.BaseUrl() + BackOffice::kStartScriptPath,
                                    FESchedule()),
        Deps());
    // The offer has to be set before Install or StartScheduler, as it holds the version and
    // checksum that the download is checked against.
    auto v = fe_->getVersion(bo_.BaseUrl() + BackOffice::kFEVersionPath);
    ASSERT_FALSE(v.err) << v.err.Text();
    fe_->SetOffer(v.value);
  }

  logger::LoggerSync log_{"INSTTEST", false};
  BackOffice bo_;
  std::string root_, bin_, tmp_;
  std::unique_ptr<maintenance::ServiceInstaller> fe_, s2_;
  std::atomic<bool> loop1_{false};
  std::atomic<int> loopReads_{0}, standbys_{0}, scheduleReads_{0};
  // Holds the time since the epoch as a plain duration; FESchedule turns it back into a point in
  // time.
  std::atomic<base::SystemTime::duration> now_{};
  // Guards schedule_ and fatal_, the two strings shared with the installer's threads.
  std::mutex mu_;
  std::string schedule_, fatal_;
};

TEST_F(InstallerTest, FrontEndFirstInstallDownloadsWritesTheUnitAndStartsIt) {
  MakeFE();
  fe_->Install();
  ASSERT_TRUE(support::WaitUntil([&] { return HasCommand("systemctl restart frontend.service"); }, 10s));
  // The restart is the ninth command, and the question whether the unit came up follows it, so the
  // test waits for a tenth line.
  ASSERT_TRUE(support::WaitUntil([&] { return Commands().size() >= 10; }, 5s));
  auto commands = Commands();
  // Further commands may arrive while the log is being read. Cutting it to ten keeps the
  // comparison to the install itself.
  commands.resize(10);
  // No sudo: the root helper, started through its unit, installs the files, writes the unit and
  // reloads and enables it (the stand-in systemctl runs the real helper and records its commands).
  EXPECT_EQ(commands, (std::vector<std::string>{
                          "systemctl is-active frontend.service",
                          "systemctl start manless-frontend-install.service",
                          "systemctl daemon-reload",
                          "systemctl enable frontend.service",
                          "systemctl is-active frontend.service",
                          "systemctl start manless-frontend-install.service",
                          "systemctl daemon-reload",
                          "systemctl enable frontend.service",
                          "systemctl restart frontend.service",
                          "systemctl is-active frontend.service",
                      }));
  EXPECT_EQ(Read(bin_ + "kiv-frontend"), kFE);
  EXPECT_TRUE(maint::Executable(bin_ + "kiv-frontend"));
  EXPECT_EQ(Read(bin_ + "start.sh"), "#!/bin/sh\nexec ./kiv-frontend\n");
  // The unit text is compared byte for byte, including the tabs in front of its lines and the
  // missing line feed at the end.
  EXPECT_EQ(
      Read(root_ + "etc/systemd/system/frontend.service"),
      "[Unit]\n\t\tDescription=Frontend service\n\t\tAfter=multi-user.target\n\t\t\n\t\t[Service]\n\t\tUser=kiv\n\t\t"
      "Group=kiv\n\t\tWorkingDirectory=" +
          bin_ + "\n\t\tExecStart=" + bin_ +
          "start.sh\n\t\tRestart=always\n\t\tRestartSec=3\n\t\t\n\t\t[Install]\n\t\tWantedBy=multi-user.target");
  // Both the download folder and the spool handed to the root helper must be emptied once the
  // files are installed.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "var/spool/manless-frontend"));
}

TEST_F(InstallerTest, FrontEndRunningIsLeftAlone) {
  UnitActive("frontend.service");
  MakeFE();
  fe_->Install();
  // Stop comes before the log is read, so the whole list can be compared: one question about the
  // unit and nothing after it.
  fe_->Stop();
  EXPECT_EQ(Commands(), (std::vector<std::string>{"systemctl is-active frontend.service"}));
  EXPECT_FALSE(Exists(bin_ + "kiv-frontend"));
}

TEST_F(InstallerTest, FrontEndChecksumMismatchIsRetriedAndNeverInstalled) {
  MakeFE();
  // This replaces the body alone. The version file still carries the checksum of the full program,
  // so the download cannot match.
  bo_.Answer("GET", "/files/kiv-frontend", sim::Reply{200, "truncated", "application/octet-stream", {}});
  fe_->Install();
  // A third request means that two bad downloads have already been turned down and tried again.
  ASSERT_TRUE(bo_.WaitFor("/files/kiv-frontend", 3, 10s));
  EXPECT_FALSE(Exists(bin_ + "kiv-frontend"));
  // A daemon-reload would be a trace of the root helper at work, so its absence shows that the bad
  // file did not get that far.
  EXPECT_FALSE(HasCommand("systemctl daemon-reload"));
  // The server gets it right: the next round installs it.
  bo_.Answer("GET", "/files/kiv-frontend", sim::Reply{200, kFE, "application/octet-stream", {}});
  ASSERT_TRUE(support::WaitUntil([&] { return HasCommand("systemctl restart frontend.service"); }, 10s));
  EXPECT_EQ(Read(bin_ + "kiv-frontend"), kFE);
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

TEST_F(InstallerTest, ScheduleDownloadsBeforeAndRestartsOnlyWithLoopOneFree) {
  UnitActive("frontend.service");
  MakeFE();
  // The last two values are the front-end's: 1.0.0 installed and 2.0.0 offered. After the restart
  // the installed one must have moved to 2.0.0.
  ASSERT_FALSE(maintenance::WriteVersionManless(root_, {"1.30.0", "1.30.0", "1.0.0", "2.0.0"}));
  const auto s = maintenance::ParseFESchedule("2025-06-01 02:00").value;
  // 31 minutes before 02:00 is 01:29, one minute short of the window; the next step, 29 minutes
  // before, is 01:31 and inside it.
  now_ = (s - 31min).time_since_epoch();
  {
    std::lock_guard<std::mutex> lk(mu_);
    schedule_ = "2025-06-01 02:00";
  }
  // Set before the scheduler starts, so there is no moment at which the loop looks free.
  loop1_ = true;
  fe_->StartScheduler();
  // Before the download window: several rounds, no download.
  ASSERT_TRUE(support::WaitUntil([&] { return scheduleReads_ > 5; }));
  EXPECT_TRUE(bo_.Requests("/files/kiv-frontend").empty());
  // In the window: downloaded once, not restarted.
  now_ = (s - 29min).time_since_epoch();
  ASSERT_TRUE(bo_.WaitFor("/files/kiv-frontend", 1, 5s));
  int reads = scheduleReads_;
  // Six more reads of the schedule give a second download the chance to show up if the first had
  // not been remembered.
  ASSERT_TRUE(support::WaitUntil([&] { return scheduleReads_ > reads + 5; }));
  EXPECT_EQ(bo_.Requests("/files/kiv-frontend").size(), 1u);
  EXPECT_FALSE(HasCommand("systemctl restart frontend.service"));
  // Restart time with a vehicle on loop 1: the restart waits while it stays.
  now_ = (s + 1min).time_since_epoch();
  // More than ten reads of the loop show that the scheduler is polling it, so the missing restart
  // is a wait and not a scheduler that has yet to get there.
  ASSERT_TRUE(support::WaitUntil([&] { return loopReads_ > 10; }));
  EXPECT_FALSE(HasCommand("systemctl restart frontend.service"));
  loop1_ = false;
  ASSERT_TRUE(support::WaitUntil([&] { return HasCommand("systemctl restart frontend.service"); }, 5s));
  ASSERT_TRUE(support::WaitUntil([&] { return standbys_ == 1; }, 5s));
  auto v = maintenance::ReadVersionManless(root_).value;
  EXPECT_EQ(v.FeCurrentVersion, "2.0.0");
  EXPECT_EQ(v.FeOtaVersion, "2.0.0");
  // Done once per schedule text.
  reads = scheduleReads_;
  // The same text is still set and its time has passed, so the scheduler has to remember that this
  // schedule is done.
  ASSERT_TRUE(support::WaitUntil([&] { return scheduleReads_ > reads + 5; }));
  EXPECT_EQ(bo_.Requests("/files/kiv-frontend").size(), 1u);
}

TEST(FEScheduleTest, TextFormAndDueWindow) {
  EXPECT_TRUE(maintenance::ParseFESchedule("2025-06-01 02:00").err.Ok());
  // Besides a wrong layout, this covers dates that a lenient parser would roll over, such as 30
  // February, and years at both extremes that are refused although they exist in the calendar.
  for (const char* bad : {"2025-06-01 02:00:00", "2025-6-01 02:00", "2025-02-30 02:00", "2025-06-01 24:00", "",
                          "0024-01-02 03:04", "9999-12-31 23:59"})
    EXPECT_TRUE(maintenance::ParseFESchedule(bad).err) << bad;
  auto s = maintenance::ParseFESchedule("2025-06-01 02:00").value;
  EXPECT_TRUE(maintenance::FEScheduleDue(s + 1s, s));
  EXPECT_FALSE(maintenance::FEScheduleDue(s - 2h, s));
  // Scheme, host and port are kept and the path is replaced. The 2.0.0 does not come from the
  // address given, which holds no version.
  EXPECT_EQ(maintenance::StartScriptUrl("http://10.0.0.5:8080/ota-update/kiv-frontend/version.txt"),
            "http://10.0.0.5:8080/kiv-frontend/2.0.0/start.sh");
}

class Service2InstallerTest : public InstallerTest {
 protected:
  // The ping function is the test's way to play service 2: it decides whether the service answers
  // and in which state.
  void MakeS2(std::function<base::Result<control::UdsResponsePayload>()> ping) {
    auto d = Deps();
    d.retryPause = 20ms;
    s2bin_ = root_ + "home/kiv/Programs/kiv-embedded/";
    unit_ = root_ + "home/kiv/.config/systemd/user/manless2.service";
    s2_ = std::make_unique<maintenance::ServiceInstaller>(
        log_, maintenance::Service2Config(s2bin_, root_ + "home/kiv/.config/systemd/user", std::move(ping)), d);
    // The release must be published before getVersion below reads it, or the offer would not
    // describe kS2.
    bo_.SetRelease(BackOffice::kService2VersionPath, "2.1.0", "manless2", kS2, BackOffice::MD5Hex(kS2));
    auto v = s2_->getVersion(bo_.BaseUrl() + BackOffice::kService2VersionPath);
    ASSERT_FALSE(v.err) << v.err.Text();
    s2_->SetOffer(v.value);
  }
  static control::UdsResponsePayload Answer(const std::string& state) {
    control::UdsResponsePayload p;
    p.Success = true;
    p.State = state;
    return p;
  }
  const std::string kS2 = "#!/bin/sh\necho service 2\n";
  std::string s2bin_, unit_;
};

// The first ping fails, the second and third answer busy and the fourth answers idle. Neither a
// failure nor a busy answer ends the wait.
TEST_F(Service2InstallerTest, FirstInstallStartsTheUserUnitAndWaitsForIdle) {
  std::atomic<int> pings{0};
  MakeS2([&]() -> base::Result<control::UdsResponsePayload> {
    int n = ++pings;
    if (n == 1) return {{}, base::Error("dial unix: no such file")};
    return {Answer(n < 4 ? "busy" : "idle"), {}};
  });
  s2_->Install();
  ASSERT_TRUE(support::WaitUntil([&] { return pings == 4; }, 10s));
  s2_->Stop();
  // Checked again after Stop: idle ended the pinging, and no fifth call followed.
  EXPECT_EQ(pings.load(), 4);
  // The unit belongs to the user's own manager, so the commands carry --user and the root helper
  // is not started.
  EXPECT_EQ(Commands(), (std::vector<std::string>{
                            "systemctl --user is-active manless2.service",
                            "systemctl --user is-active manless2.service",
                            "systemctl --user daemon-reload",
                            "systemctl --user enable manless2.service",
                            "systemctl --user restart manless2.service",
                        }));
  EXPECT_EQ(Read(s2bin_ + "manless2"), kS2);
  EXPECT_TRUE(maint::Executable(s2bin_ + "manless2"));
  // The trailing space after default.target and the working directory without its final slash are
  // part of the expected text.
  EXPECT_EQ(Read(unit_),
            "[Unit]\nDescription=Manless Service 2\nAfter=multi-user.target network.target sound.target\n\n"
            "[Service]\nWorkingDirectory=" +
                root_ + "home/kiv/Programs/kiv-embedded\nExecStart=" + s2bin_ +
                "manless2\nRestart=always\nRestartSec=10\n\n[Install]\nWantedBy=default.target ");
  EXPECT_EQ(maint::Listing(s2bin_), "manless2");
}

TEST_F(Service2InstallerTest, DifferingExecutableIsReplacedAndRunningUnitLeftAlone) {
  MakeS2([] { return base::Result<control::UdsResponsePayload>{Answer("idle"), {}}; });
  // The routine is called directly, without Install before it, so the test makes the folder for
  // the older build itself.
  std::filesystem::create_directories(s2bin_);
  Write(s2bin_ + "manless2", "an older build");
  ASSERT_TRUE(s2_->downloadServiceRoutine("normal"));
  EXPECT_EQ(Read(s2bin_ + "manless2"), kS2);
  EXPECT_EQ(bo_.Requests("/files/manless2").size(), 1u);

  UnitActive("user-manless2.service");
  // The executable on disk was just replaced, yet an active unit gets one question and no restart.
  s2_->Install();
  s2_->Stop();
  EXPECT_EQ(Commands(), (std::vector<std::string>{"systemctl --user is-active manless2.service"}));
}

TEST_F(Service2InstallerTest, PingGivesUpAtTheFifthFailure) {
  std::atomic<int> pings{0};
  MakeS2([&] {
    ++pings;
    return base::Result<control::UdsResponsePayload>{{}, base::Error("connection refused")};
  });
  // The error returned is the one from the ping itself, and the count shows that there is no sixth
  // attempt.
  auto r = s2_->pingRoutine(5ms);
  EXPECT_EQ(r.err.Text(), "connection refused");
  EXPECT_EQ(pings.load(), 5);
}

}  // namespace
