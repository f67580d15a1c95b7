// What a start finds from the runs before: a configuration file rewritten by lock commands that
// arrived together, and folders whose mode the operator chose.
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <thread>
#include <vector>

#include "site_fixture.h"

namespace {

using e2e::SiteTest;

TEST_F(SiteTest, ConcurrentLockCommandsKeepTheConfigurationUsable) {
  StartGate();
  constexpr int kRequests = 64;
  std::atomic<int> refused{0};
  std::vector<std::string> failures(kRequests);
  std::vector<std::thread> senders;
  for (int i = 0; i < kRequests; ++i) {
    senders.emplace_back([&, i] {
      auto a = site().Post("/api/v1/gate/set_lock_state", {{"state", i % 2 ? "lock" : "unlock"}});
      if (a.status != 200 || !a.json.value("status", false)) {
        ++refused;
        failures[i] = a.error + a.body;
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(refused.load(), 0) << failures[0] << failures[1];

  const std::string state = site().Get("/api/v1/gate/get_gate_state").json.value("state", "");
  EXPECT_TRUE(state == "lock" || state == "unlock") << state;

  YAML::Node root = YAML::LoadFile(site().Dir() + "/config.yaml");
  ASSERT_TRUE(root.IsMap());
  EXPECT_EQ(root.size(), 7u);
  EXPECT_EQ(root["password"].as<std::string>(), "gate-pass");
  EXPECT_EQ(root["user_name"].as<std::string>(), "gate-user");
  EXPECT_EQ(root["gate"].as<std::string>(), site().GateId());
  // Every command rewrote the file (the CONFIG logger writes to the console only).
  const std::string out = site().Output();
  size_t rewrites = 0;
  for (auto at = out.find("Configuration updated successfully"); at != std::string::npos;
       at = out.find("Configuration updated successfully", at + 1))
    ++rewrites;
  EXPECT_EQ(rewrites, static_cast<size_t>(kRequests));

  // The next start reads the rewritten file and comes up as before.
  site().Stop();
  ASSERT_TRUE(site().Launch().Ok());
  ASSERT_TRUE(site().WaitReady()) << site().Output();
  EXPECT_TRUE(site().WaitLogCount("Cloud API login success", 2)) << site().Log();
}

TEST_F(SiteTest, StartLeavesTheModeOfExistingFoldersAlone) {
  auto o = Options();
  ASSERT_EQ(::mkdir((dir_ + "/log_files").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir_ + "/log_STI").c_str(), 0750), 0);
  ::chmod((dir_ + "/log_STI").c_str(), 0750);  // whatever the test's umask
  StartGate(o);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/log_files").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ + "/log_STI").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

}  // namespace
