/*
 * Exercises the logger through what reaches the console and the log file. Tests capture stdout
 * while a LoggerSync prints, then read the dated file back as lines and compare both with the
 * expected layout. File output starts only once SetWriteFilesEnable has been called, and several
 * loggers given the same folder and object name share one file. The last tests cover how a fatal
 * message ends the process and how a spawned task reports an exception.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "base/timetext.h"
#include "logger/task.h"

namespace fs = std::filesystem;

namespace {

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // rather than a pointer to a literal.
    char tmpl[] = "/tmp/logtestXXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// getline drops the line feed, and a final line feed adds no extra entry. A file that cannot be
// opened gives an empty vector, which the callers' size checks then report.
std::vector<std::string> Lines(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Tags are padded to seven characters and longer ones are kept whole: "STI" gains four spaces,
// while the ten letters of "MICROPHONE" are not cut.
TEST(Logger, TagPadding) {
  struct Case {
    const char* tag;
    const char* want;
  } cases[] = {{"MAIN", "[MAIN   ]"},    {"STI", "[STI    ]"},           {"CONTROL", "[CONTROL]"},
               {"PRINTER", "[PRINTER]"}, {"MICROPHONE", "[MICROPHONE]"}, {"", "[       ]"}};
  for (const auto& c : cases) EXPECT_EQ(logger::LoggerSync(c.tag, false).Tag(), c.want);
}

// Without a default style the colour code is empty, giving ESC[m. One SetDefaultStyle call gives
// 33 for warnings and 31 for errors; a second call adds to the style instead of replacing it,
// hence 37;37.
TEST(Logger, ConsoleLineWrappedInStyles) {
  logger::LoggerSync plain("MAIN", false);
  logger::LoggerSync styled("GPIO", false);
  styled.SetDefaultStyle();
  logger::LoggerSync doubled("UI", false);
  doubled.SetDefaultStyle();
  doubled.SetDefaultStyle();

  testing::internal::CaptureStdout();
  plain.Info("hello ", 5);
  styled.Warn("w");
  styled.Errorf("code %d", 911);
  doubled.Info("x");
  std::string out = testing::internal::GetCapturedStdout();

  const std::string ts = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )";
  std::regex want("\x1b\\[m" + ts + R"(\[INFO \] \[MAIN   \]: hello 5)" + "\x1b\\[0m\n" +     //
                  "\x1b\\[33m" + ts + R"(\[WARN \] \[GPIO   \]: w)" + "\x1b\\[0m\n" +         //
                  "\x1b\\[31m" + ts + R"(\[ERROR\] \[GPIO   \]: code 911)" + "\x1b\\[0m\n" +  //
                  "\x1b\\[37;37m" + ts + R"(\[INFO \] \[UI     \]: x)" + "\x1b\\[0m\n");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}

TEST(Logger, FileLinePlainAndNamedByDateAndObject) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so enabling file output has to create both levels.
  std::string folder = dir.path() + "/a/b";
  logger::LoggerSync l("CONTROL", true);
  l.SetDefaultStyle();
  testing::internal::CaptureStdout();
  l.SetWriteFilesEnable(folder, "GATE-1");
  l.Info("Gate Name: ", "A1");
  l.Infof("Pin Loop1: %d", 4);
  testing::internal::GetCapturedStdout();

  std::string name = base::LocalDateText(std::chrono::system_clock::now()) + ":GATE-1.txt";
  EXPECT_EQ(l.FileName(), name);
  auto lines = Lines(folder + "/" + name);
  ASSERT_EQ(lines.size(), 2u);
  // The whole line must match, so a colour code from the default style set above would fail here:
  // styles belong to the console only.
  std::regex line1(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[INFO \] \[CONTROL\]: Gate Name: A1)");
  EXPECT_TRUE(std::regex_match(lines[0], line1)) << lines[0];
  EXPECT_NE(lines[1].find("[INFO ] [CONTROL]: Pin Loop1: 4"), std::string::npos);

  // A second logger appends to the same file rather than truncating it.
  logger::LoggerSync other("MAIN", false);
  testing::internal::CaptureStdout();
  other.SetWriteFilesEnable(folder, "GATE-1");
  other.Info("third");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Lines(folder + "/" + name).size(), 3u);
}

TEST(Logger, OutsideValuesNeverBreakOrSwellARecord) {
  using namespace std::string_literals;
  TempDir dir;
  logger::LoggerSync l("SERVER", false);
  testing::internal::CaptureStdout();
  l.SetWriteFilesEnable(dir.path(), "GATE-1");
  // The line feed is followed by text shaped like a genuine record. Written raw, it would add a
  // second, believable line to the log.
  const std::string forged = "04A1\n[2026-12-14 08:05:09.042] [INFO ] [CONTROL]: Help sent. ask type: x success";
  l.Info("set NFC: ", forged);
  l.Infof("set NFC: %v", forged);
  l.Error("answer: ", base::Error("bad\r\nline"));
  // The s suffix keeps the length, so the bytes after the NUL reach the logger. %s shows the NUL
  // as \x00, while %q also adds quotes.
  l.Infof("raw %s|%q", "nul\0byte"s, "q\n");
  l.Logf(logger::Level::Warn, "image: %s", std::string(2u << 20, 'i'));
  // The program's own fixed texts keep their layout, a trailing line break included.
  l.Infof("API set gate %s state %s\n", "G1", "open\n"s);
  const std::string console = testing::internal::GetCapturedStdout();

  std::string name = base::LocalDateText(std::chrono::system_clock::now()) + ":GATE-1.txt";
  auto lines = Lines(dir.path() + "/" + name);
  // Six calls give seven lines: one for each call, plus an empty one because the last format
  // string ends in its own line feed. The line feed inside its argument is escaped and adds none.
  ASSERT_EQ(lines.size(), 7u) << testing::PrintToString(lines).substr(0, 3000);
  const std::string tail = "04A1\\n[2026-12-14 08:05:09.042] [INFO ] [CONTROL]: Help sent. ask type: x success";
  EXPECT_NE(lines[0].find("[INFO ] [SERVER ]: set NFC: " + tail), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("set NFC: " + tail), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("answer: bad\\r\\nline"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("raw nul\\x00byte|\"q\\n\""), std::string::npos) << lines[3];
  // The 2 MiB value is cut to a prefix and followed by its full size, 2 << 20 = 2097152 bytes.
  // Twice the prefix length leaves room for the timestamp, tag and size note.
  EXPECT_LT(lines[4].size(), 2 * base::kLogValuePrefix);
  EXPECT_NE(lines[4].find("[WARN ] [SERVER ]: image: iii"), std::string::npos);
  EXPECT_NE(lines[4].find("...(2097152 bytes)"), std::string::npos);
  EXPECT_NE(lines[5].find("API set gate G1 state open\\n"), std::string::npos) << lines[5];
  EXPECT_EQ(lines[6], "");  // the fixed text's own line break
  EXPECT_EQ(console.find('\0'), std::string::npos);
  EXPECT_LT(console.size(), 16u * 1024);
}

TEST(Logger, UnopenableFileStillPrintsToConsole) {
  TempDir dir;
  std::string blocker = dir.path() + "/file";
  std::ofstream(blocker) << "x";
  logger::LoggerSync l("QR", false);
  testing::internal::CaptureStdout();
  l.SetWriteFilesEnable(blocker + "/sub", "G");  // a folder below a plain file cannot exist
  l.Info("still here");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Error creating directory:"), std::string::npos);
  EXPECT_NE(out.find("Error creating file:"), std::string::npos);
  EXPECT_NE(out.find("[QR     ]: still here"), std::string::npos);
  // The flag stays set although no file could be opened, so it does not prove that lines reach a
  // file.
  EXPECT_TRUE(l.WriteFileEnabled());
}

TEST(Logger, ConcurrentLinesFromManyThreadsAndLoggersNeverTear) {
  TempDir dir;
  // Eight threads share four loggers, two threads to each, and all four loggers append to one
  // file. Locking within a single logger would therefore not be enough to keep lines whole.
  constexpr int kThreads = 8, kLines = 10000;
  std::vector<std::unique_ptr<logger::LoggerSync>> loggers;
  testing::internal::CaptureStdout();
  for (int i = 0; i < 4; ++i) {
    loggers.push_back(logger::NewSync("T" + std::to_string(i), false));
    loggers.back()->SetWriteFilesEnable(dir.path(), "G");
  }
  // Keep the console quiet during the flood: point stdout at /dev/null.
  std::string captured = testing::internal::GetCapturedStdout();
  // The duplicate keeps the real stdout reachable. It is restored only after the join, so no
  // thread prints to the terminal.
  int saved = dup(STDOUT_FILENO);
  FILE* devnull = fopen("/dev/null", "w");
  dup2(fileno(devnull), STDOUT_FILENO);
  std::vector<std::thread> threads;
  const std::string payload(200, 'p');
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) loggers[t % 4]->Infof("thread %d line %d %s", t, i, payload);
    });
  }
  for (auto& th : threads) th.join();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  fclose(devnull);

  auto lines = Lines(dir.path() + "/" + loggers[0]->FileName());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::regex shape(R"(\[[-0-9 :.]{23}\] \[INFO \] \[T[0-3]     \]: thread (\d) line (\d+) p{200})");
  // A missing key starts at 0, so each thread's first line must be number 0 and every later one
  // the next number. Threads may interleave freely; with the exact total of 80000 lines, none can
  // be lost or doubled.
  std::map<int, int> next;
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, shape)) << l;
    int t = std::stoi(m[1]), i = std::stoi(m[2]);
    EXPECT_EQ(next[t], i) << "thread " << t << " lines out of order";
    next[t] = i + 1;
  }
}

// The statement runs in a child process, so ending it does not stop the test program. The empty
// pattern accepts whatever is on stderr.
TEST(LoggerDeathTest, FatalEndsWithStatusOne) {
  EXPECT_EXIT(
      {
        logger::LoggerSync l("MAIN", false);
        l.Fatal("bye");
      },
      testing::ExitedWithCode(1), "");
}

TEST(Task, EscapingExceptionIsLoggedNotFatal) {
  testing::internal::CaptureStdout();
  auto t = logger::Spawn("thrower", [] { throw std::runtime_error("kaboom"); });
  // Joining first makes sure the message has been printed before the capture is read. An exception
  // leaving a bare std::thread function would end the whole process.
  t.join();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("task thrower ended by exception: kaboom"), std::string::npos) << out;
}

}  // namespace
