// Service 2's installer with update keys: an executable without its signature is never installed
// and the download is retried; once the update server serves the signature it is installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "maintenance/firmware.h"
#include "maintenance/service_installer.h"
#include "platform/process.h"
#include "sim/backoffice/backoffice.h"
#include "tests/security/key_pair.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using sim::BackOffice;

TEST(SignedInstall, Service2WaitsForItsSignature) {
  char tmpl[] = "/tmp/manless-signedXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = std::string(tmpl) + "/", bin = root + "kiv-embedded/";
  const std::string body = "#!/bin/sh\necho service 2\n";
  securitytest::KeyPair release, other;
  auto keys = std::make_shared<security::UpdateKeys>();
  ASSERT_FALSE(keys->Add(release.PublicPem(), "release.pem"));

  BackOffice bo;
  ASSERT_GT(bo.Start(), 0);
  bo.SetRelease(BackOffice::kService2VersionPath, "2.1.0", "manless2", body, BackOffice::MD5Hex(body));
  bo.SetSignature("/files/manless2", other.Sign(body));

  logger::LoggerSync log("SIGTEST", false);
  maintenance::ServiceInstallerDeps d;
  d.runner = platform::NewProcessRunner();
  d.fatal = [](const std::string&) {};
  d.retryPause = 20ms;
  d.keys = keys;
  maintenance::ServiceInstaller s2(
      log, maintenance::Service2Config(bin, root + "user", [] { return base::Result<control::UdsResponsePayload>{}; }),
      d);
  auto v = s2.getVersion(bo.BaseUrl() + BackOffice::kService2VersionPath);
  ASSERT_FALSE(v.err) << v.err.Text();
  s2.SetOffer(v.value);

  std::atomic<bool> done{false}, installed{false};
  std::thread t([&] {
    installed = s2.downloadServiceRoutine("normal");
    done = true;
  });
  // Signed by a key the gate does not trust: downloaded again and again, never installed.
  EXPECT_TRUE(support::WaitUntil([&] { return bo.Requests("/files/manless2.sig").size() >= 3; }, support::Scaled(10s)));
  EXPECT_FALSE(done.load());
  // (Its partial download comes and goes with each attempt; only the installed name matters.)
  EXPECT_FALSE(std::filesystem::exists(bin + "manless2"));

  bo.SetSignature("/files/manless2", release.Sign(body));
  EXPECT_TRUE(support::WaitUntil([&] { return done.load(); }, support::Scaled(10s)));
  if (!done) s2.Stop();
  t.join();
  EXPECT_TRUE(installed.load());
  std::ifstream in(bin + "manless2");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
  std::filesystem::remove_all(root);
}

}  // namespace

namespace {

using sim::BackOffice;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& text, std::filesystem::perms mode) {
  std::ofstream(path, std::ios::binary) << text;
  std::filesystem::permissions(path, mode);
}

// With keys installed the kept copy is checked before it is swapped back in: its signature is
// kept beside it by the update that installed it. A copy without one, or with one no installed
// key verifies, is refused; a signed update keeps its signature for the next rollback.
TEST(SignedRollback, TheKeptCopyNeedsAKeptSignature) {
  char tmpl[] = "/tmp/manless-rollbackXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = std::string(tmpl) + "/";
  const auto exec = std::filesystem::perms::owner_all | std::filesystem::perms::group_read;
  const std::string running = "#!/bin/sh\necho 1.30.0\n", kept = "#!/bin/sh\necho 1.28.2\n",
                    next = "#!/bin/sh\necho 1.31.0\n";
  securitytest::KeyPair release, other;
  auto keys = std::make_shared<security::UpdateKeys>();
  ASSERT_FALSE(keys->Add(release.PublicPem(), "release.pem"));
  logger::LoggerSync log("SIGTEST", false);
  maintenance::FirmwareDeps d;
  d.dir = dir;
  d.internetReachable = [] { return true; };
  d.keys = keys;

  struct Case {
    const char* name;
    std::optional<std::string> signature;
    std::string error;
  } cases[] = {
      {"none kept", std::nullopt,
       "signature check failed: no signature kept for manless_1.28.2 (No such file or directory)"},
      {"another key's", other.Sign(kept), "signature check failed: signature does not verify with any installed key"},
      {"of another file", release.Sign(running),
       "signature check failed: signature does not verify with any installed key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(dir + "manless", running, exec);
    WriteAll(dir + "manless_1.28.2", kept, exec);
    std::filesystem::remove(dir + "manless_1.28.2.sig");
    if (c.signature) WriteAll(dir + "manless_1.28.2.sig", *c.signature, std::filesystem::perms::owner_read);
    maintenance::Firmware fw(log, d);
    auto r = fw.rollbackFirmware();
    EXPECT_EQ(r.err.Text(), c.error);
    EXPECT_EQ(ReadAll(dir + "manless"), running);
  }

  // Signed by the release key: rolled back, and its signature goes with it to manless.sig.
  WriteAll(dir + "manless_1.28.2.sig", release.Sign(kept), std::filesystem::perms::owner_read);
  {
    maintenance::Firmware fw(log, d);
    auto r = fw.rollbackFirmware();
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(ReadAll(dir + "manless"), kept);
    EXPECT_EQ(ReadAll(dir + "manless.sig"), release.Sign(kept));
    EXPECT_FALSE(std::filesystem::exists(dir + "manless_1.30.0.sig"));
  }

  // A signed update keeps the release's signature: manless.sig is the new one's, and the
  // replaced program's goes with it under its kept name, so a rollback to it verifies.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  WriteAll(dir + "manless", running, exec);
  BackOffice bo;
  ASSERT_GT(bo.Start(), 0);
  bo.SetRelease(BackOffice::kVersionPath, "1.31.0", "manless_1.31.0", next, BackOffice::MD5Hex(next));
  bo.SetSignature("/files/manless_1.31.0", release.Sign(next));
  {
    maintenance::Firmware fw(log, d);
    auto r = fw.firmwareUpdate(bo.BaseUrl() + BackOffice::kVersionPath);
    ASSERT_FALSE(r.err) << r.err.Text();
  }
  EXPECT_EQ(ReadAll(dir + "manless"), next);
  EXPECT_EQ(ReadAll(dir + "manless.sig"), release.Sign(next));
  EXPECT_FALSE(std::filesystem::exists(dir + "manless_1.31.0.sig"));
  bo.Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
