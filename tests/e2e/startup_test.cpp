// Runs the real manless binary in a scratch folder.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/timetext.h"

namespace fs = std::filesystem;

namespace {

struct Run {
  int status = -1;
  std::string output;
};

// The shell enters dir first, so the relative config.yaml and log folders belong to this run.
// timeout ends a run still going after 20 s with status 124, and stderr is merged so that output
// holds both streams. dir must not contain a single quote.
Run RunManless(const std::string& dir) {
  std::string cmd = "cd '" + dir + "' && timeout 20 " + MANLESS_BINARY + " 2>&1";
  Run r;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  // pclose returns a wait status that has to be decoded; -1 stands for a shell that did not exit
  // normally.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A file that cannot be opened yields an empty string, so the caller's match fails without an
// exception.
std::string Slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Scratch : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/manless-e2eXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(Scratch, MissingConfigEndsWithClearLineAndStatusOne) {
  auto r = RunManless(dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("Reading file config.yaml error: "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("[FATAL] [CONFIG ]: cannot start: configuration file config.yaml unusable: "),
            std::string::npos)
      << r.output;
  EXPECT_FALSE(fs::exists(dir_ + "/log_files"));
}

TEST_F(Scratch, BannerWrittenToTheDaysFile) {
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the binary starts.
  std::ofstream(dir_ + "/config.yaml") << "base_url: http://127.0.0.1:9\nuser_name: u\npassword: p\n"
                                          "timeout: 2\nrenew_rate: 0\nlocation: 1\ngate: GATE-IN-1\n";
  RunManless(dir_);
  // Exactly mode 0755: extra or missing bits both fail.
  EXPECT_EQ(fs::status(dir_ + "/log_files").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  EXPECT_TRUE(fs::is_directory(dir_ + "/log_STI"));
  std::string file = dir_ + "/log_files/" + base::LocalDateText(std::chrono::system_clock::now()) + ":GATE-IN-1.txt";
  std::string log = Slurp(file);
  const std::string ts = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )";
  // The three lines must be adjacent and in this order; the newline after the dashes makes the
  // count exactly 37.
  std::regex banner("^" + ts + R"(\[INFO \] \[MAIN   \]: manless ver1\.30\.0\n)" + ts +
                    R"(\[INFO \] \[MAIN   \]: change log: Add play IPL amount sound\n)" + ts +
                    R"(\[INFO \] \[MAIN   \]: -{37}\n)");
  EXPECT_TRUE(std::regex_search(log, banner)) << log;
}

}  // namespace
