/*
 * Exercises reading the settings from YAML or JSON and writing them back in place. Input that
 * cannot be used must come back as an error with a blank, undecoded record, and such a record must
 * not reach the disk. Rewrites go either through a record already read or through a read, change
 * and write in one call, which many threads may make on one file. Each test has its own temporary
 * folder, and standard output is captured so that the log lines can be examined.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

class ConfigFile : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so it needs a writable array and not a string literal.
    char tmpl[] = "/tmp/cfgtestXXXXXX";
    dir_ = mkdtemp(tmpl);
    // Only one capture of standard output can be active at a time. TearDown ends this one, so a
    // test that reads the output itself has to start another before it returns.
    testing::internal::CaptureStdout();
  }
  void TearDown() override {
    out_ = testing::internal::GetCapturedStdout();
    fs::remove_all(dir_);
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before the path is returned.
    std::ofstream(p) << text;
    return p;
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_, out_;
};

TEST_F(ConfigFile, YamlKeysDecoded) {
  auto p = Write("config.yaml",
                 "# site A\nbase_url: https://api.example\nuser_name: gate\npassword: \"p w\"\ntimeout: 10\n"
                 "location: 42\ngate: G-7\nextra: ignored\n");
  auto [c, err] = config::NewConfig(p);
  ASSERT_TRUE(err.Ok()) << err.Text();
  EXPECT_EQ(c.BaseUrl, "https://api.example");
  EXPECT_EQ(c.UserName, "gate");
  EXPECT_EQ(c.Password, "p w");
  EXPECT_EQ(c.Timeout, 10);
  EXPECT_EQ(c.RenewRate, 0);  // absent: never renewed
  EXPECT_EQ(c.Location, 42);
  EXPECT_EQ(c.Gate, "G-7");
}

TEST_F(ConfigFile, JsonKeysMatchFieldNamesWithoutCase) {
  // The keys vary in case but have no underscores: `RenewRate` is found here, where YAML uses
  // `renew_rate`.
  auto p = Write("x.json", R"({"baseurl":"http://b","USERNAME":"u","Password":"p","timeOut":3,"RenewRate":60,)"
                           R"("location":5,"gate":"g","unknown":true})");
  auto [c, err] = config::NewConfig(p);
  ASSERT_TRUE(err.Ok()) << err.Text();
  EXPECT_EQ(c.BaseUrl, "http://b");
  EXPECT_EQ(c.UserName, "u");
  EXPECT_EQ(c.Timeout, 3);
  EXPECT_EQ(c.RenewRate, 60);
  EXPECT_EQ(c.Gate, "g");
}

TEST_F(ConfigFile, UnreadableUndecodableAndUnknownFormats) {
  // The two flags tell which log lines a case must leave. A missing file logs both a reading and a
  // parsing error, while the extension `.yml` logs neither and still returns an error.
  struct Case {
    std::string name, text;
    bool logsReading, logsParsing;
  } cases[] = {
      {"missing.yaml", "", true, true},
      {"bad.yaml", "timeout: [1, 2\n", false, true},
      {"wrongtype.yaml", "timeout: soon\n", false, true},
      {"bad.json", "{nope", false, true},
      {"config.yml", "gate: G\n", false, false},
      // Nothing to decode: such a record written back would blank the file.
      {"empty.yaml", "", false, true},
      {"comments.yaml", "# nothing but a comment\n", false, true},
      // Periods that would overflow the clocks they are added to.
      {"renew.yaml", "renew_rate: 9223372036854775807\n", false, true},
      {"timeout.json", R"({"timeout": -99999999999})", false, true},
  };
  for (const auto& c : cases) {
    std::string p = c.name == "missing.yaml" ? dir_ + "/missing.yaml" : Write(c.name, c.text);
    // Ends the running capture and starts a new one, so `log` holds only what this call prints.
    // The capture started afterwards serves the next round or TearDown.
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    auto r = config::NewConfig(p);
    std::string log = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(r.err.Ok()) << c.name;
    EXPECT_FALSE(r.value.decoded) << c.name;
    // The `config.yml` row does contain a gate, so this shows that nothing is taken over from a
    // refused file.
    EXPECT_EQ(r.value.Gate, "") << c.name;
    EXPECT_EQ(log.find("Reading file " + p + " error: ") != std::string::npos, c.logsReading) << log;
    EXPECT_EQ(log.find("Parsing file " + p + " error: ") != std::string::npos, c.logsParsing) << log;
  }
}

TEST_F(ConfigFile, RewriteKeepsSevenKeysInOrderOwnerOnly) {
  auto p = Write("config.yaml", "# comment\ngate: G1\nfoo: bar\nbase_url: http://x\npassword: s3cret\nrenew_rate: 5\n");
  // The wider mode is set on purpose, so the 0600 found later can only come from the rewrite.
  chmod(p.c_str(), 0644);
  auto [c, err] = config::NewConfig(p);
  ASSERT_TRUE(err.Ok());
  ASSERT_TRUE(c.UpdateConfig(p).Ok());
  // The comment and the unknown key `foo` are gone, and keys the file lacked appear with empty or
  // zero values.
  EXPECT_EQ(
      Read(p),
      "base_url: http://x\nuser_name: \"\"\npassword: s3cret\ntimeout: 0\nrenew_rate: 5\nlocation: 0\ngate: G1\n");
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = config::NewConfig(p);
  EXPECT_EQ(again.value.Gate, "G1");
  EXPECT_EQ(again.value.RenewRate, 5);
}

// A byte that is not UTF-8 in a value the emitter must quote would come back changed.
TEST_F(ConfigFile, RewriteRefusedWhenAValueWouldNotReadBack) {
  const std::string text = "gate: G1\npassword: s3\x01cr\xe4t\n";
  auto p = Write("config.yaml", text);
  auto r = config::NewConfig(p);
  ASSERT_TRUE(r.err.Ok());
  // Reading accepts these bytes unchanged, so the refusals below come from writing.
  ASSERT_EQ(r.value.Password, "s3\x01cr\xe4t");
  EXPECT_FALSE(r.value.UpdateConfig(p).Ok());
  EXPECT_EQ(Read(p), text);
  // Changing another field does not help: the whole record is written, and the password is part of
  // it.
  EXPECT_FALSE(config::UpdateConfigFile(p, [](config::Config& c) { c.Gate = "G2"; }).Ok());
  EXPECT_EQ(Read(p), text);
}

TEST_F(ConfigFile, RewriteRefusedForRecordNotReadFromFile) {
  auto p = Write("config.yaml", "gate: [broken\n");
  auto r = config::NewConfig(p);
  ASSERT_FALSE(r.err.Ok());
  // Writing this record would replace a file that someone can still repair with blank settings.
  EXPECT_FALSE(r.value.UpdateConfig(p).Ok());
  EXPECT_EQ(Read(p), "gate: [broken\n");
}

TEST_F(ConfigFile, ConcurrentRewritesLeaveOneWholeFile) {
  auto p = Write("config.yaml",
                 "base_url: http://x\nuser_name: gate\npassword: \"p: w#1\"\ntimeout: 3\nrenew_rate: 60\n"
                 "location: 7\ngate: G1\n");
  constexpr int kWriters = 64;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int i = 1; i <= kWriters; ++i) {
    writers.emplace_back([&, i] {
      // Each writer changes the location alone, so the other six values must survive all the
      // rewrites. A half-written file read by another thread would show up as a failure or a lost
      // value.
      auto err = config::UpdateConfigFile(p, [i](config::Config& c) { c.Location = i; });
      if (err) ++failures;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);

  // The file is first read with the YAML library itself, because NewConfig accepts absent keys and
  // would not notice a missing one.
  YAML::Node root = YAML::LoadFile(p);
  ASSERT_TRUE(root.IsMap());
  EXPECT_EQ(root.size(), 7u);
  for (const char* key : {"base_url", "user_name", "password", "timeout", "renew_rate", "location", "gate"})
    EXPECT_TRUE(root[key]) << key;
  auto [c, err] = config::NewConfig(p);
  ASSERT_TRUE(err.Ok()) << err.Text();
  EXPECT_EQ(c.Password, "p: w#1");
  EXPECT_EQ(c.Gate, "G1");
  // Which thread writes last is not fixed, so any location from 1 to 64 is right.
  EXPECT_GE(c.Location, 1);
  EXPECT_LE(c.Location, kWriters);
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Every temporary file was renamed away.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"config.yaml"});
}

TEST_F(ConfigFile, ReadModifyWriteLeavesUnusableFilesAlone) {
  for (const std::string text : {"", "\n# only a comment\n", "gate: [broken\n", "renew_rate: 99999999999999\n"}) {
    auto p = Write("config.yaml", text);
    bool changed = false;
    // `changed` shows that the callback is not even called when reading fails, so it does not get
    // to work on a blank record.
    auto err = config::UpdateConfigFile(p, [&](config::Config&) { changed = true; });
    EXPECT_FALSE(err.Ok()) << text;
    EXPECT_FALSE(changed) << text;
    EXPECT_EQ(Read(p), text);
  }
}

}  // namespace
