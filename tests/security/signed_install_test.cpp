// Service 2's installer with update keys: an executable without its signature is never installed
// and the download is retried; once the update server serves the signature it is installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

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
