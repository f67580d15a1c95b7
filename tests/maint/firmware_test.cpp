// Self-update and rollback in a scratch folder against the fake update server.
#include "maintenance/firmware.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <random>

#include "maint_support.h"
#include "metrics/gate.h"
#include "platform/process.h"
#include "sim/backoffice/backoffice.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using maint::Executable;
using maint::Exists;
using maint::Read;
using maint::Write;
using sim::BackOffice;

// Plays whole updates and rollbacks of `manless` with small shell scripts in place of the real
// executable, so a test can read which version is installed and also run it. The fixture puts the
// 1.30.0 script in the folder, a test publishes a release on the fake server and calls into
// Firmware, then judges the result by the error text, the file contents and the exact folder
// listing. The later tests work without the fixture: they check the text record of versions, and
// kill a child process in the middle of file swaps.
const std::string kOld = "#!/bin/sh\necho running 1.30.0\n";
const std::string kNew = "#!/bin/sh\necho running 1.31.0\n";

class FirmwareTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = maint::ScratchDir();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
    // path and writes outside the scratch folder.
    ASSERT_FALSE(dir_.empty());
    ASSERT_GT(bo_.Start(), 0);
    Write(dir_ + "manless", kOld);
    maintenance::FirmwareDeps d;
    d.dir = dir_;
    // Reachability is answered by this stub, so the tests do not depend on the machine having a
    // network.
    d.internetReachable = [] { return true; };
    d.limits.connect = 2s;
    // One byte over one second is the slowest transfer accepted. The stalled download test relies
    // on this one-second limit ending before the server's three-second delay does.
    d.limits.lowSpeedBytes = 1;
    d.limits.lowSpeedTime = 1s;
    fw_ = std::make_unique<maintenance::Firmware>(log_, d);
  }
  void TearDown() override {
    fw_.reset();  // closes its kept-alive connections, so the server stops at once
    bo_.Stop();
    // After a failure the folder stays on disk, so the files the test left can be looked at.
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }
  std::string VersionUrl() const { return bo_.BaseUrl() + BackOffice::kVersionPath; }
  // The checksum is passed separately from the body so that a test can publish a pair that does
  // not match. The program is then served at /files/manless_1.31.0.
  void Offer(const std::string& body, const std::string& checksum) {
    bo_.SetRelease(BackOffice::kVersionPath, "1.31.0", "manless_1.31.0", body, checksum);
  }

  logger::LoggerSync log_{"FWTEST", false};
  BackOffice bo_;
  std::string dir_;
  std::unique_ptr<maintenance::Firmware> fw_;
};

// No release is offered here, so the server's own default version file answers. Having nothing to
// install is reported through `err`, which callers must tell apart from a real failure by its
// text.
TEST_F(FirmwareTest, UpToDateTouchesNothing) {
  auto r = fw_->firmwareUpdate(VersionUrl());
  EXPECT_EQ(r.err.Text(), "manless is up to date");
  EXPECT_EQ(maint::Listing(dir_), "manless");
  EXPECT_EQ(Read(dir_ + "manless"), kOld);
}

TEST_F(FirmwareTest, NewerReleaseIsDownloadedCheckedAndSwappedKeepingTheBackup) {
  Offer(kNew, BackOffice::MD5Hex(kNew));
  auto r = fw_->firmwareUpdate(VersionUrl());
  ASSERT_FALSE(r.err) << r.err.Text();
  // On success the value is the version now installed on disk, while the running process is still
  // the old one.
  EXPECT_EQ(r.value, "1.31.0");
  EXPECT_EQ(Read(dir_ + "manless"), kNew);
  // HTTP carries the bytes but no file mode, so the update itself has to set the execute bit.
  EXPECT_TRUE(Executable(dir_ + "manless"));
  // The backup takes its name from the running version, 1.30.0, and not from the release being
  // installed.
  EXPECT_EQ(Read(dir_ + "manless_1.30.0"), kOld);
  // The versioned name was moved into place: nothing else is left behind.
  EXPECT_EQ(maint::Listing(dir_), "manless manless_1.30.0");
  // Running the file checks contents and mode together, which a comparison of bytes alone would
  // not do.
  auto run = platform::ProcessRunner().Run({dir_ + "manless"}, 5s);
  EXPECT_EQ(run.value.output, "running 1.31.0\n");
}

TEST_F(FirmwareTest, ChecksumFailuresDeleteTheDownload) {
  struct Case {
    const char* name;
    std::string checksum;
    std::string error;
  } cases[] = {
      // The checksum is compared as lowercase text: an upper-case one never matches.
      {"upper case",
       [] {
         // MD5Hex gives lower-case digits, so raising the letters changes the text while it still
         // names the same digest.
         std::string s = BackOffice::MD5Hex(kNew);
         for (auto& c : s) c = static_cast<char>(std::toupper(c));
         return s;
       }(),
       "checksum is not match vmanless_1.31.0"},
      // A carriage return stays part of the value.
      {"carriage return", BackOffice::MD5Hex(kNew) + "\r", "checksum is not match vmanless_1.31.0"},
      {"other file", BackOffice::MD5Hex("x"), "checksum is not match vmanless_1.31.0"},
  };
  // The cases can share one folder because a failed download is removed. A file left over from one
  // case would be picked up by the next as an existing versioned file, and that path fails with a
  // different message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Offer(kNew, c.checksum);
    auto r = fw_->firmwareUpdate(VersionUrl());
    EXPECT_EQ(r.err.Text(), c.error);
    EXPECT_EQ(maint::Listing(dir_), "manless");
    EXPECT_EQ(Read(dir_ + "manless"), kOld);
  }
}

// The file is written with mode 0644, so the later check for the execute bit shows that installing
// adds it even when nothing was downloaded.
TEST_F(FirmwareTest, ExistingMatchingVersionedFileIsInstalledWithoutDownload) {
  Write(dir_ + "manless_1.31.0", kNew, 0644);
  // The body on the server does not fit the published checksum. A download would therefore fail,
  // and success can come only from the file already in the folder.
  Offer("a different body", BackOffice::MD5Hex(kNew));
  auto r = fw_->firmwareUpdate(VersionUrl());
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(bo_.Requests("/files/manless_1.31.0").empty());
  EXPECT_EQ(Read(dir_ + "manless"), kNew);
  EXPECT_TRUE(Executable(dir_ + "manless"));
  EXPECT_EQ(Read(dir_ + "manless_1.30.0"), kOld);
}

TEST_F(FirmwareTest, ExistingCorruptVersionedFileIsDeleted) {
  Write(dir_ + "manless_1.31.0", "half a file", 0644);
  Offer(kNew, BackOffice::MD5Hex(kNew));
  auto r = fw_->firmwareUpdate(VersionUrl());
  // This call fails even though the server has a good copy: the bad file is deleted, not replaced
  // in the same call. With the file gone, a later call goes through the normal download.
  EXPECT_EQ(r.err.Text(), "file checksum is not match");
  EXPECT_EQ(maint::Listing(dir_), "manless");
}

TEST_F(FirmwareTest, FailingSecondRenameLeavesManlessAsItWas) {
  // The new file is missing: the rename over `manless` fails after the backup link was made.
  auto err = fw_->renameFirmware(dir_ + "manless_9.9.9", dir_ + "manless", dir_ + "manless_1.30.0");
  // The result is an error value that tests true when something failed, so EXPECT_TRUE here means
  // the rename was refused.
  EXPECT_TRUE(err);
  EXPECT_EQ(Read(dir_ + "manless"), kOld);
  // The listing shows the backup link was taken away again. If it stayed, the folder would hold
  // manless_1.30.0 although no swap took place.
  EXPECT_EQ(maint::Listing(dir_), "manless");
}

TEST_F(FirmwareTest, UnreachableOrShortVersionFilesFail) {
  // Splitting at line feeds gives "1.31.0", the address and an empty string: three parts, which is
  // enough. Without the last line feed, as in the next answer, there are two parts and the file is
  // refused.
  bo_.Answer("GET", BackOffice::kVersionPath, sim::Reply{200, "1.31.0\nhttp://x/y\n", "text/plain", {}});
  auto two = fw_->getLatestVersion(VersionUrl());
  EXPECT_FALSE(two.err) << "a trailing line feed makes an empty third line";
  bo_.Answer("GET", BackOffice::kVersionPath, sim::Reply{200, "1.31.0\nhttp://x/y", "text/plain", {}});
  EXPECT_EQ(fw_->firmwareUpdate(VersionUrl()).err.Text(), "do not get manless latest version");
  // The server still gives the two-line version file at this point. Getting the connection error
  // instead of the version error shows that reachability is checked before the file is judged.
  maintenance::FirmwareDeps offline;
  offline.dir = dir_;
  offline.internetReachable = [] { return false; };
  EXPECT_EQ(maintenance::Firmware(log_, offline).firmwareUpdate(VersionUrl()).err.Text(), "no internet connection");
}

TEST_F(FirmwareTest, StalledDownloadFailsWithinItsLimit) {
  // Body and checksum agree, so the stall is the one thing that can make this update fail.
  bo_.SetRelease(BackOffice::kVersionPath, "1.31.0", "manless_1.31.0", kNew, BackOffice::MD5Hex(kNew));
  // The executable's server accepts the connection and then sends nothing.
  bo_.Answer("GET", "/files/manless_1.31.0", sim::Reply{200, kNew, "application/octet-stream", 3s});
  auto start = std::chrono::steady_clock::now();
  auto r = fw_->firmwareUpdate(VersionUrl());
  EXPECT_EQ(r.err.Text(), "fail to download vmanless_1.31.0");
  // The server holds its reply for 3 s. Ending before 2.8 s means the client's own low-speed limit
  // stopped the transfer, with room left for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2800ms);
  EXPECT_EQ(maint::Listing(dir_), "manless");
}

TEST_F(FirmwareTest, OneUpdateOrRollbackAtATime) {
  Offer(kNew, BackOffice::MD5Hex(kNew));
  bo_.Answer("GET", "/files/manless_1.31.0", sim::Reply{200, kNew, "application/octet-stream", 600ms});
  auto first = std::async(std::launch::async, [&] { return fw_->firmwareUpdate(VersionUrl()); });
  // The 600 ms delay keeps the first update inside its download. Waiting until the server has seen
  // that request makes sure the first call is under way before the second one starts; a bare sleep
  // could let them run in either order.
  ASSERT_TRUE(bo_.WaitFor("/files/manless_1.31.0", 1, 5s));
  EXPECT_EQ(fw_->firmwareUpdate(VersionUrl()).err.Text(), "another update or rollback is in progress");
  auto rb = fw_->rollbackFirmware();
  EXPECT_EQ(rb.err.Text(), "another update or rollback is in progress");
  // The target version is filled in even when the rollback is refused, so a caller can still name
  // it in a message.
  EXPECT_EQ(rb.value.toVersion, "1.28.2");
  auto r = first.get();
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(Read(dir_ + "manless"), kNew);
}

// Once a swap is done, `manless_1.30.0` is the only copy of the program running: neither a second
// update nor a rollback may move a file onto it before the restart.
TEST_F(FirmwareTest, SwapWaitingForRestartKeepsTheRunningProgramsBackup) {
  Offer(kNew, BackOffice::MD5Hex(kNew));
  // The gauge belongs to the whole process and an earlier test may have left it at 1, so it is
  // cleared before the update that should raise it.
  metrics::Gate().updatePending.Get().Set(0);
  ASSERT_FALSE(fw_->firmwareUpdate(VersionUrl()).err);
  EXPECT_EQ(metrics::Gate().updatePending.Get().Value(), 1);  // the fleet sees it waiting
  const std::string newer = "#!/bin/sh\necho running 1.32.0\n";
  bo_.SetRelease(BackOffice::kVersionPath, "1.32.0", "manless_1.32.0", newer, BackOffice::MD5Hex(newer));
  // The rollback file is present on purpose. Without it the rollback would have a second reason to
  // fail, and the test would not show that the waiting restart is what stops it.
  Write(dir_ + "manless_1.28.2", "#!/bin/sh\necho running 1.28.2\n");

  EXPECT_EQ(fw_->firmwareUpdate(VersionUrl()).err.Text(), "an update is waiting for a restart");
  auto rb = fw_->rollbackFirmware();
  EXPECT_EQ(rb.err.Text(), "an update is waiting for a restart");
  EXPECT_EQ(rb.value.toVersion, "1.28.2");
  EXPECT_EQ(Read(dir_ + "manless"), kNew);
  EXPECT_EQ(Read(dir_ + "manless_1.30.0"), kOld);
  // There is no manless_1.32.0 in the list, so the refused update left no download behind either.
  EXPECT_EQ(maint::Listing(dir_), "manless manless_1.28.2 manless_1.30.0");
}

TEST_F(FirmwareTest, RollbackPresentAndAbsent) {
  auto none = fw_->rollbackFirmware();
  EXPECT_EQ(none.err.Text(), "there is no rollback firmware file");
  // Both versions are reported even though nothing could be rolled back.
  EXPECT_EQ(none.value.toVersion, "1.28.2");
  EXPECT_EQ(none.value.fromVersion, "1.30.0");
  EXPECT_FALSE(fw_->isRollbackable().value);

  const std::string previous = "#!/bin/sh\necho running 1.28.2\n";
  Write(dir_ + "manless_1.28.2", previous);
  EXPECT_TRUE(fw_->isRollbackable().value);
  auto r = fw_->rollbackFirmware();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(Read(dir_ + "manless"), previous);
  EXPECT_EQ(Read(dir_ + "manless_1.30.0"), kOld);
  // The rollback moves manless_1.28.2 into place instead of copying it, so it is gone from the
  // list and a second rollback has no file to use.
  EXPECT_EQ(maint::Listing(dir_), "manless manless_1.30.0");
  EXPECT_FALSE(fw_->isRollbackable().value);
}

TEST_F(FirmwareTest, StartupCheckSkipsHourThreeAndEndsTheProcessAfterAnUpdate) {
  Offer(kNew, BackOffice::MD5Hex(kNew));
  std::vector<std::string> seen;
  maintenance::Firmware::StartupHooks h;
  h.standby = [&] { seen.push_back("standby"); };
  h.wait = [&](const std::string& m) { seen.push_back("wait " + m); };
  h.alert = [&](const std::string& m, const std::string& code, const std::string& icon) {
    seen.push_back("alert " + m + "|" + code + "|" + icon);
  };
  // The hook records the status and returns, so the test process lives on and startupCheck comes
  // back with a value that can be checked.
  h.exit = [&](int s) { seen.push_back("exit " + std::to_string(s)); };
  h.failedIcon = "failed.svg";
  h.successIcon = "update.svg";

  // At hour 3 the check returns an empty version and does not even ask the server for the version
  // file, although a newer release is on offer.
  EXPECT_EQ(fw_->startupCheck(VersionUrl(), 3, h), "");
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(bo_.Requests(BackOffice::kVersionPath).empty());

  EXPECT_EQ(fw_->startupCheck(VersionUrl(), 4, h), "1.31.0");
  // The order matters: standby comes before the waiting message, and the exit comes after the
  // alert has been raised. The empty field between the two bars is the alert code, which a
  // successful update leaves blank.
  EXPECT_EQ(seen, (std::vector<std::string>{"standby", "wait Mengunduh pembaruan sistem, mohon tunggu...",
                                            "alert System Update||update.svg", "exit 1"}));
  EXPECT_EQ(Read(dir_ + "manless"), kNew);

  // An older offer is installed too; here its file is missing on the server: alert 914.
  seen.clear();
  bo_.SetRelease(BackOffice::kVersionPath, "1.29.0", "gone", "", "0");
  bo_.Answer("GET", "/files/gone", sim::Reply{404, "", "text/plain", {}});
  EXPECT_EQ(fw_->startupCheck(VersionUrl(), 4, h), "1.29.0");
  // The fatal check on the size protects the reads of entries 2 and 3 below. A failed update goes
  // through the same four steps, ending in exit 1 as well.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2], "alert Pembaruan sistem gagal|914|failed.svg");
  EXPECT_EQ(seen[3], "exit 1");
}

TEST(VersionManlessTest, MissingFileIsCreatedAndValuesReadBack) {
  const std::string dir = maint::ScratchDir();
  auto first = maintenance::ReadVersionManless(dir);
  ASSERT_FALSE(first.err);
  EXPECT_EQ(first.value.ManlessCurrentVersion, "");
  EXPECT_EQ(
      Read(dir + "version_manless.txt"),
      "manless_current_version=\"\"\n\tmanless_ota_version=\"\"\n\tfe_current_version=\"\"\n\tfe_ota_version=\"\"\n\t");

  // The reader has to accept spaces around the equals sign, leading blanks and doubled quotes, and
  // pass over comments, lines without an equals sign and unknown keys.
  Write(dir + "version_manless.txt",
        "# comment\nmanless_ota_version = \"1.31.0\"\n  fe_current_version=\"\"2.0.0\"\" \nno equals\nother=1\n", 0644);
  auto v = maintenance::ReadVersionManless(dir).value;
  EXPECT_EQ(v.ManlessOtaVersion, "1.31.0");
  EXPECT_EQ(v.FeCurrentVersion, "2.0.0");

  ASSERT_FALSE(maintenance::UpdateVersionManless(
      dir, [](maintenance::VersionManless& x) { x.ManlessCurrentVersion = "1.30.0"; }));
  // One field was changed and the other values were carried over. The file is written afresh from
  // the four known fields, so the comment and the unknown key from before are gone.
  EXPECT_EQ(
      Read(dir + "version_manless.txt"),
      "manless_current_version=\"1.30.0\"\n\tmanless_ota_version=\"1.31.0\"\n\tfe_current_version=\"2.0.0\"\n\tfe_"
      "ota_version=\"\"\n\t");
  EXPECT_EQ(maint::Listing(dir), "version_manless.txt");
  std::filesystem::remove_all(dir);
}

// The start-up's rewrite does not give up on a record that does not read: it writes the running
// and offered versions over it, where the scheduler's update leaves such a file alone.
TEST(VersionManlessTest, StartupRewriteReplacesARecordThatDoesNotRead) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
  };
  const std::vector<Case> cases = {
      {"oversized", [](const std::string& p) { Write(p, std::string(70 * 1024, '#'), 0644); }},
      {"a folder behind a link",
       [](const std::string& p) {
         // The link makes the path lead to a folder, which cannot be read as a file. A rename onto
         // a symbolic link replaces the link itself, whereas a rename of a file onto a real folder
         // fails.
         std::filesystem::create_directory(p + ".d");
         std::filesystem::create_directory_symlink(p + ".d", p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = maint::ScratchDir();
    const std::string path = dir + "version_manless.txt";
    c.make(path);
    auto set = [](maintenance::VersionManless& v) {
      v.ManlessCurrentVersion = "1.30.0";
      v.ManlessOtaVersion = "1.31.0";
    };
    EXPECT_TRUE(maintenance::UpdateVersionManless(dir, set));
    base::Error readErr;
    // Two results come back: the return value tells whether the new record was written, and
    // readErr keeps the reason the old one could not be read.
    ASSERT_FALSE(maintenance::RewriteVersionManless(dir, set, &readErr));
    EXPECT_TRUE(readErr);
    auto v = maintenance::ReadVersionManless(dir);
    ASSERT_FALSE(v.err) << v.err.Text();
    EXPECT_EQ(v.value.ManlessCurrentVersion, "1.30.0");
    EXPECT_EQ(v.value.ManlessOtaVersion, "1.31.0");
    // Nothing could be carried over from the unreadable record, so a field the callback does not
    // set ends up empty.
    EXPECT_EQ(v.value.FeCurrentVersion, "");
    std::filesystem::remove_all(dir);
  }
}

// A child swaps two small executables back and forth and is killed at a random moment, again and
// again: `manless` must always be a complete, runnable file.
TEST(SwapCrashTest, KillDuringTheSwapAlwaysLeavesARunnableManless) {
  const std::string dir = maint::ScratchDir();
  // The two bodies differ in length as well as in output, so a cut-off or mixed file equals
  // neither. The 4096 extra characters form a shell comment and do not change what B prints.
  const std::string a = "#!/bin/sh\necho A\n", b = "#!/bin/sh\necho B\n" + std::string(4096, '#') + "\n";
  Write(dir + "manless", a);
  // A fixed seed repeats the same series of delays, though the point the child has reached at the
  // kill still depends on scheduling.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> us(0, 3000);
  platform::ProcessRunner runner;
  // The folder is kept between rounds, so a round may begin with the manless_next or the backup
  // that the last killed child left there.
  for (int i = 0; i < 120; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child stays in this loop until it is killed. On an error it leaves through _exit,
      // which skips the exit handlers and buffered output it inherited from the test process.
      for (int n = 0;; ++n) {
        const std::string& body = n % 2 ? a : b;
        const std::string next = dir + "manless_next";
        int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
        if (fd < 0) ::_exit(2);
        if (::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) ::_exit(2);
        ::close(fd);
        // The backup name is the same for each swap, so SwapFiles also has to cope with a backup
        // that already exists.
        if (maintenance::SwapFiles(next, dir + "manless", dir + "manless_1.30.0")) ::_exit(3);
      }
    }
    // The moment of the kill is the point of the test, not a wait for an effect.
    std::this_thread::sleep_for(std::chrono::microseconds(us(rng)));
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // A child that stopped by itself was not ended by a signal. Its status then tells what failed:
    // 2 for writing the new file, 3 for the swap.
    ASSERT_TRUE(WIFSIGNALED(st)) << "the swap failed in round " << i << " with status " << WEXITSTATUS(st);
    const std::string now = Read(dir + "manless");
    // Either body is right, since the kill may fall before or after the rename; what may not
    // appear is anything in between.
    ASSERT_TRUE(now == a || now == b) << "round " << i << ": " << now.size() << " bytes";
    ASSERT_TRUE(Executable(dir + "manless"));
    auto run = runner.Run({dir + "manless"}, 5s);
    ASSERT_FALSE(run.err) << run.err.Text();
    ASSERT_TRUE(run.value.output == "A\n" || run.value.output == "B\n");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
