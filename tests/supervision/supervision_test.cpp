/*
 * Exercises control::Supervision with its surroundings replaced: proc and thermal files live in a
 * temporary folder, the network, log sending, UI actions and process exit are callbacks that count
 * or record, and sleeping goes through a recorder that lets no real time pass. Each test prepares
 * the files and fixture fields, calls Make() to build the object, triggers one of its operations,
 * then checks the recorded effects and the captured log text. Some operations work on other
 * threads, so shared results sit behind a mutex or in atomics, and tests poll for them with a
 * deadline. Fields that Make() copies must be set before it is called.
 */
#include "control/supervision.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The condition runs on the calling thread every 5 ms and once more after the limit, so it has to
// read atomics or locked copies, not plain fields another thread may be writing.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit = 3000ms) {
  return support::WaitUntil(cond, limit);
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and closed
// before the next reading of the file.
void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::trunc) << text;
}

// Meminfo text whose used memory (total - available) is usedKiB.
std::string Meminfo(std::uint64_t totalKiB, std::uint64_t usedKiB) {
  // usedKiB must not exceed totalKiB, or the unsigned subtraction wraps. MemFree is a fixed figure
  // unrelated to the other two, so code that used it in place of MemAvailable would get a
  // different result: totals of 2048000 and 512000 give MemAvailable 1536000.
  return "MemTotal:       " + std::to_string(totalKiB) + " kB\nMemFree:          12345 kB\n" +
         "MemAvailable:   " + std::to_string(totalKiB - usedKiB) + " kB\nBuffers:  100 kB\n";
}

// A wait the test can hold open, recording every requested duration.
class Sleeper {
 public:
  // Returns at once unless Hold() is in force. The duration is recorded before blocking, so
  // Waits() already shows it while the caller is held; the condition variable gives up mu_
  // meanwhile, which lets the other methods run. onWait is called with mu_ locked, so it must not
  // call back into this object.
  void operator()(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lk(mu_);
    waits_.push_back(d);
    ++sleeping_;
    cv_.wait(lk, [&] { return !hold_; });
    --sleeping_;
    if (onWait) onWait(d);
  }
  void Hold() {
    std::lock_guard<std::mutex> lk(mu_);
    hold_ = true;
  }
  // hold_ changes under the lock, so a caller about to block cannot miss the change between
  // testing it and waiting.
  void Release() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  // While a hold is in force, a count of 1 proves that one caller has recorded its duration and is
  // blocked, which tests use as a meeting point with another thread.
  int Sleeping() {
    std::lock_guard<std::mutex> lk(mu_);
    return sleeping_;
  }
  std::vector<std::chrono::milliseconds> Waits() {
    std::lock_guard<std::mutex> lk(mu_);
    return waits_;
  }
  std::function<void(std::chrono::milliseconds)> onWait;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int sleeping_ = 0;
  std::vector<std::chrono::milliseconds> waits_;
};

struct Item {
  std::string tag, timestamp, message;
};

// Fixture whose callbacks capture `this`. mu_ guards items_ and argv_ where callbacks and tests
// may meet; the counters and switches are atomics because the reporter and restart work run beside
// the test thread.
class SupervisionTest : public testing::Test {
 protected:
  SupervisionTest() {
    // mkdtemp writes the chosen name over the X characters, so it needs a writable array, not a
    // string literal.
    char tmpl[] = "/tmp/supervision-XXXXXX";
    dir_ = mkdtemp(tmpl);
    WriteFile(dir_ / "stat", "cpu  1 1 1 1\ncpu0 100 0 100 800 0 0 0 0 0 0\n");
    WriteFile(dir_ / "meminfo", Meminfo(2048000, 512000));
    WriteFile(dir_ / "temp", "48312\n");
  }
  ~SupervisionTest() override {
    // Members are destroyed only after this body, so without the explicit reset the folder would
    // vanish while the object still existed.
    sup_.reset();
    fs::remove_all(dir_);
  }

  // Builds a fresh object and replaces the previous one, so references from an earlier call become
  // invalid. period_ and maxJournal_ are copied here and later changes to them have no effect;
  // now_, sendErr_, tool_, cmdResult_ and the switches are read through `this` at each call and
  // can be changed afterwards.
  control::Supervision& Make() {
    control::SupervisionDeps d;
    // The item is recorded even when sendErr_ makes the call fail, so Items() counts attempts, not
    // successes.
    d.sendLog = [this](const std::string& tag, const std::string& ts, const std::string& msg) {
      std::lock_guard<std::mutex> lk(mu_);
      items_.push_back({tag, ts, msg});
      return sendErr_;
    };
    d.restartUiService = [this] {
      restarts_++;
      return base::Error();
    };
    d.standby = [this] {
      standbys_++;
      return base::Error();
    };
    d.loop1Occupied = [this] { return loop1_.load(); };
    d.internetReachable = [this] {
      internetChecks_++;
      return internet_.load();
    };
    d.runCommand = [this](const std::vector<std::string>& argv, size_t maxOutput) {
      {
        // The lock covers only the recording and the canned answer; a real child may run for up to
        // 30 seconds and must not block other users of mu_.
        std::lock_guard<std::mutex> lk(mu_);
        argv_ = argv;
        if (!tool_) return cmdResult_;
      }
      // A real child: the stand-in tool in the test's folder, called with the same arguments.
      std::vector<std::string> run = argv;
      // Only the program path is redirected into the test's folder; argv_ keeps the name as it was
      // requested.
      run[0] = (dir_ / argv[0]).string();
      return platform::ProcessRunner().RunBounded(run, std::chrono::seconds(30), maxOutput);
    };
    if (maxJournal_ > 0) d.maxJournalBytes = maxJournal_;
    d.exitProcess = [this](int status) { exitStatus_ = status; };
    d.restartFeDelay = [] { return std::int64_t{3}; };
    // Passed by reference because the sleeper holds a mutex and cannot be copied, and because the
    // tests inspect this very instance.
    d.sleep = std::ref(sleeper_);
    d.now = [this] { return now_; };
    d.reportPeriod = period_;
    d.procStatPath = (dir_ / "stat").string();
    d.procMeminfoPath = (dir_ / "meminfo").string();
    d.thermalPath = (dir_ / "temp").string();
    sup_ = std::make_unique<control::Supervision>(log_, std::move(d));
    return *sup_;
  }

  std::vector<Item> Items() {
    std::lock_guard<std::mutex> lk(mu_);
    return items_;
  }

  fs::path dir_;
  logger::LoggerSync log_{"CONTROL", true};
  Sleeper sleeper_;
  std::mutex mu_;
  std::vector<Item> items_;
  base::Error sendErr_;
  // exitStatus_ starts at -1 to mean that no exit was requested, which keeps it distinct from an
  // exit with status 0.
  std::atomic<int> restarts_{0}, standbys_{0}, internetChecks_{0}, exitStatus_{-1};
  std::atomic<bool> loop1_{false}, internet_{true};
  std::vector<std::string> argv_;
  base::Result<platform::CommandOutput> cmdResult_;
  bool tool_ = false;      // run the stand-in tool in dir_ instead of answering cmdResult_
  size_t maxJournal_ = 0;  // the journal bound, when not the default
  base::SystemTime now_ = std::chrono::system_clock::now();
  std::chrono::milliseconds period_{10000};
  std::unique_ptr<control::Supervision> sup_;
};

TEST_F(SupervisionTest, ResourceReportHasExactMessageAndTimestamp) {
  // The timestamp is rendered in local time, so the zone is pinned to make the expected text
  // independent of the machine.
  setenv("TZ", "UTC", 1);
  tzset();
  // 2025-01-31 14:05:09.250 UTC: the fraction must not show.
  now_ = base::SystemTime(std::chrono::milliseconds(1738332309250));
  WriteFile(dir_ / "stat",
            "cpu  1 1 1 1\n"
            "cpu0 100 0 100 800 0 0 0 0 50 0\n"
            "cpu1 0 0 0 1000 0 0 0 0 0 0\n");
  // Whole MiB on both sides: 2000 MiB total, 500 MiB used -> 25.00, not 25.01.
  WriteFile(dir_ / "meminfo", Meminfo(2048500, 512400));
  // The first processor reading is taken during construction, so this call must stand between the
  // two versions of the stat file.
  auto& s = Make();
  // cpu0: 25 busy of 100 (guest time is already inside user); cpu1: 75 of 100.
  WriteFile(dir_ / "stat",
            "cpu  9 9 9 9\n"
            "cpu0 120 0 105 870 5 0 0 0 60 0\n"
            "cpu1 0 0 0 1025 0 25 25 25 0 0\n");

  ASSERT_FALSE(s.sendHardwareResource());
  auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].tag, "RESOURCES");
  EXPECT_EQ(items[0].timestamp, "2025-01-31 14:05:09");
  // The cpu figure is the mean of the two processors, (25 + 75) / 2. For cpu0 the differences are
  // 20 user, 5 system, 70 idle and 5 iowait; iowait counts as idle, giving 25 of 100. The
  // temperature 48312 is in thousandths of a degree and is cut to two decimals.
  EXPECT_EQ(items[0].message, "{\"cpu\": 50.00, \"memory\": 25.00, \"temperature\": 48.31}");

  // Nothing moved since: each processor reads idle against the previous reading.
  auto per = s.GetCPUUsage();
  // The report above stored its own reading as the new baseline, so both differences are zero
  // here; that must yield 0 rather than a division by zero. The aggregate "cpu" line adds no
  // entry, hence two values.
  ASSERT_FALSE(per.err);
  EXPECT_EQ(per.value, (std::vector<double>{0, 0}));
}

// The file holds a whole number of thousandths of a degree. Surrounding blanks and a minus sign
// are accepted, while a fraction, empty text or letters are errors, as is a missing file.
TEST_F(SupervisionTest, TemperatureReadings) {
  struct Case {
    std::string text;
    bool ok;
    double degrees;
  } cases[] = {
      {"48312\n", true, 48.312}, {"  -5000 \n", true, -5.0}, {"48.3\n", false, 0}, {"", false, 0}, {"abc", false, 0},
  };
  auto& s = Make();
  for (const auto& c : cases) {
    WriteFile(dir_ / "temp", c.text);
    auto t = s.GetCPUTemperature();
    EXPECT_EQ(!t.err, c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(t.value, c.degrees) << c.text;
    }
  }
  fs::remove(dir_ / "temp");
  EXPECT_TRUE(s.GetCPUTemperature().err);
}

// Walks the report's stages in order: readings, network check, sending. Each stage fails in turn,
// and its error text tells which one stopped the report.
TEST_F(SupervisionTest, ResourceReportFailures) {
  auto& s = Make();

  fs::remove(dir_ / "temp");  // a failed reading ends the report before the network check
  base::Error err = s.sendHardwareResource();
  EXPECT_NE(err.Text().find("temp"), std::string::npos) << err.Text();
  EXPECT_EQ(internetChecks_.load(), 0);

  WriteFile(dir_ / "temp", "40000");
  internet_ = false;
  EXPECT_EQ(s.sendHardwareResource().Text(), "no internet connection");
  EXPECT_TRUE(Items().empty());

  internet_ = true;
  sendErr_ = base::Error("error sending request: refused");
  EXPECT_EQ(s.sendHardwareResource().Text(), "error send data: error sending request: refused");
}

// Raises one argument at a time, so two swapped arguments of the same type would show up under the
// wrong key. keys follows the argument order without network, not the order in the message:
// limit_top is the third argument but the eighth key.
TEST_F(SupervisionTest, IndicatorMapsEachArgumentToItsKey) {
  auto& s = Make();
  const char* keys[] = {"loop_1",    "loop_2",  "limit_top", "limit_down", "payment_reader",
                        "qr_reader", "printer", "button_1",  "button_2"};
  for (int i = 0; i < 9; ++i) {
    bool v[9] = {};
    v[i] = true;
    // Argument order: loop1, loop2, limit_top, limit_buttom, network, payment_reader, qr_reader,
    // printer, button_1, button_2.
    ASSERT_FALSE(s.sendIndicatorToBridge(v[0], v[1], v[2], v[3], true, v[4], v[5], v[6], v[7], v[8]));
    std::string msg =
        "{\"loop_1\":false,\"loop_2\":false,\"payment_reader\":false,\"qr_reader\":false,"
        "\"printer\":false,\"button_1\":false,\"button_2\":false,\"limit_top\":false,"
        "\"limit_down\":false,\"network\":true}";
    std::string key = std::string("\"") + keys[i] + "\":false";
    msg.replace(msg.find(key), key.size(), std::string("\"") + keys[i] + "\":true");
    auto items = Items();
    ASSERT_EQ(items.size(), static_cast<size_t>(i + 1));
    EXPECT_EQ(items.back().tag, "INDICATOR");
    EXPECT_EQ(items.back().message, msg) << keys[i];
  }

  // internet_ is still true here, so the refusal comes from the network argument alone, and the
  // count below stays at 9 because nothing was sent.
  EXPECT_EQ(s.sendIndicatorToBridge(true, true, true, true, false, true, true, true, true, true).Text(),
            "no internet connection");
  EXPECT_EQ(Items().size(), 9u);
  sendErr_ = base::Error("boom");
  EXPECT_EQ(s.sendIndicatorToBridge(false, false, false, false, true, false, false, false, false, false).Text(),
            "error send data: boom");
}

TEST_F(SupervisionTest, ReporterRunsPeriodicallyDroppingFailuresUntilStopped) {
  period_ = 20ms;
  internet_ = false;
  testing::internal::CaptureStdout();
  auto& s = Make();
  s.loggerHandlerRoutine();
  ASSERT_TRUE(WaitFor([&] { return internetChecks_.load() >= 2; }));  // failures do not end it
  EXPECT_TRUE(Items().empty());
  internet_ = true;
  ASSERT_TRUE(WaitFor([&] { return Items().size() >= 2; }));
  s.StopReporter();
  // Counted after the stop, so a report still under way when StopReporter returned would raise the
  // number and fail the comparison below.
  size_t n = Items().size();
  std::this_thread::sleep_for(60ms);  // three periods: a stopped reporter sends nothing more
  EXPECT_EQ(Items().size(), n);
  EXPECT_EQ(Items()[0].tag, "RESOURCES");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[INFO ] [CONTROL]: Logger server begin"), std::string::npos) << out;
}

// The limit is strict and applies to whole MiB: 900 * 1024 + 700 KiB rounds down to 900 and does
// nothing, while 901 * 1024 + 700 KiB gives 901 and triggers the restart. restartUI works on the
// calling thread, so the counters are final when it returns.
TEST_F(SupervisionTest, WatchdogRestartsOnlyAbove900MiB) {
  struct Case {
    std::uint64_t usedMiB;
    bool restart;
  } cases[] = {{900, false}, {901, true}};
  for (const auto& c : cases) {
    // A few KiB over the whole MiB: used memory is counted in whole MiB, rounded down.
    WriteFile(dir_ / "meminfo", Meminfo(4000 * 1024, c.usedMiB * 1024 + 700));
    restarts_ = 0;
    standbys_ = 0;
    testing::internal::CaptureStdout();
    Make().restartUI();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(restarts_.load(), c.restart ? 1 : 0) << c.usedMiB;
    EXPECT_EQ(standbys_.load(), c.restart ? 1 : 0) << c.usedMiB;
    EXPECT_NE(out.find("wait for 3 seconds"), std::string::npos) << out;
    EXPECT_NE(out.find("System used memory: " + std::to_string(c.usedMiB) + " MB"), std::string::npos) << out;
    if (c.restart) {
      EXPECT_NE(out.find("[WARN ] [CONTROL]: System memory usage too high: 901 MB. Try to restart "
                         "frontend system"),
                std::string::npos)
          << out;
      EXPECT_NE(out.find("wait for 10 seconds"), std::string::npos);
      EXPECT_NE(out.find("set UI to standby"), std::string::npos);
    }
  }
  // The sleeper outlives each Make(), so both runs are listed: the first only has the 3-second
  // delay, the second has the delay and then the 10 seconds between restart and standby.
  auto waits = sleeper_.Waits();
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{3s, 3s, 10s}));
}

// Memory use is far over the limit, so only the occupied loop can hold the watchdog back. It is
// looked at before the delay, after it, and again before standby: a vehicle arriving in the
// 10-second wait comes too late to prevent the restart but still prevents the standby.
TEST_F(SupervisionTest, WatchdogNeverActsWithVehicleOnLoop1) {
  WriteFile(dir_ / "meminfo", Meminfo(4000 * 1024, 3000 * 1024));
  // Loop 1 becomes occupied before the run, during the delay, during the 10-second wait.
  struct Case {
    std::chrono::milliseconds occupiedAfter;  // 0: from the start
    int restarts, standbys, waits;
  } cases[] = {{0s, 0, 0, 0}, {3s, 0, 0, 1}, {10s, 1, 0, 2}};
  for (const auto& c : cases) {
    loop1_ = c.occupiedAfter == 0s;
    restarts_ = 0;
    standbys_ = 0;
    // Stands in for a vehicle arriving during a wait: the loop turns occupied inside the wait
    // whose length matches the case.
    sleeper_.onWait = [&](std::chrono::milliseconds d) {
      if (d == c.occupiedAfter) loop1_ = true;
    };
    // Waits accumulate over the cases, so each case is judged by the increase.
    size_t before = sleeper_.Waits().size();
    Make().restartUI();
    EXPECT_EQ(restarts_.load(), c.restarts) << c.occupiedAfter.count();
    EXPECT_EQ(standbys_.load(), c.standbys) << c.occupiedAfter.count();
    EXPECT_EQ(sleeper_.Waits().size() - before, static_cast<size_t>(c.waits));
  }
  // The callback holds references to loop variables that no longer exist, so it must not stay
  // installed.
  sleeper_.onWait = nullptr;
}

TEST_F(SupervisionTest, WatchdogSkipsWhenMemoryUnreadable) {
  fs::remove(dir_ / "meminfo");
  testing::internal::CaptureStdout();
  Make().restartUI();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(restarts_.load(), 0);
  EXPECT_NE(out.find("Failed to get system memory usage: open "), std::string::npos) << out;
}

TEST_F(SupervisionTest, SecondWatchdogRunGivesUpWhileFirstWaits) {
  WriteFile(dir_ / "meminfo", Meminfo(4000 * 1024, 3000 * 1024));
  auto& s = Make();
  // Must precede the thread, so that the first run is certain to stop in its delay with the lock
  // taken. The hold would also block the second run if it got as far as waiting, so its return
  // shows that it gave up earlier.
  sleeper_.Hold();
  testing::internal::CaptureStdout();
  std::thread first([&] { s.restartUI(); });
  ASSERT_TRUE(WaitFor([&] { return sleeper_.Sleeping() == 1; }));
  s.restartUI();  // returns at once: the first run holds the lock
  sleeper_.Release();
  first.join();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[WARN ] [CONTROL]: another restart UI process is running, skip this"), std::string::npos) << out;
  EXPECT_EQ(restarts_.load(), 1);

  // Every way out releases the lock: an early stop, then a full run.
  loop1_ = true;
  s.restartUI();
  loop1_ = false;
  s.restartUI();
  EXPECT_EQ(restarts_.load(), 2);
}

// For "all", a blank or an empty tag the output is returned untouched, without a final newline
// here. Filtering rebuilds the text line by line, so its last line gains a newline. The log shows
// the tag as asked, except that blank and empty appear as "all".
TEST_F(SupervisionTest, JournalQueryByTag) {
  const std::string journal =
      "Jan 31 10:00:01 pi manless[1]: [INFO ] [CONTROL]: reset control.\n"
      "Jan 31 10:00:02 pi manless[1]: [INFO ] [SERVER ]: get logger\n"
      "Jan 31 10:00:03 pi manless[1]: [ERROR] [CONTROL]: printer disconnected";
  const std::string controlOnly =
      "Jan 31 10:00:01 pi manless[1]: [INFO ] [CONTROL]: reset control.\n"
      "Jan 31 10:00:03 pi manless[1]: [ERROR] [CONTROL]: printer disconnected\n";
  cmdResult_.value.exitStatus = 0;
  cmdResult_.value.output = journal;
  struct Case {
    std::string tag, shownTag, answer;
  } cases[] = {
      {"all", "all", journal},
      {" ", "all", journal},
      {"", "all", journal},
      {"SERVER", "SERVER", controlOnly},  // any other tag selects the controller's lines
  };
  auto& s = Make();
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    auto r = s.serverGetLogHandler("2025-01-31", "10:00:00", "2025-01-31", "11:00:00", c.tag);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value, c.answer) << "tag '" << c.tag << "'";
    EXPECT_NE(out.find("manless.service | 2025-01-31 10:00:00 | 2025-01-31 11:00:00 | " + c.shownTag),
              std::string::npos)
        << out;
    // Date and time are joined by a space into one argument, so each bound takes a single place in
    // the list.
    EXPECT_EQ(argv_, (std::vector<std::string>{"journalctl", "-u", "manless.service", "--since", "2025-01-31 10:00:00",
                                               "--until", "2025-01-31 11:00:00"}));
  }

  cmdResult_ = {};
  cmdResult_.value.exitStatus = 1;
  cmdResult_.err = base::Error("exit status 1");
  testing::internal::CaptureStdout();
  auto r = s.serverGetLogHandler("yesterday; rm -rf /", "x", "2025-01-31", "11:00:00", "all");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.err.Text(), "exit status 1");
  EXPECT_EQ(argv_[4], "yesterday; rm -rf / x");  // one argument, never split or interpreted
  EXPECT_NE(out.find("[ERROR] [CONTROL]: Error Execute command: journalctl -u "
                     "manless.service --since yesterday; rm -rf / x --until 2025-01-31 11:00:00"),
            std::string::npos)
      << out;
}

// The route answers journalctl's standard output whole, or an error that says it is too long;
// never a journal cut mid-line. Its standard error goes to the log, a quoted line each.
TEST_F(SupervisionTest, JournalIsAnsweredWholeOrRefusedAndItsErrorsLogged) {
  const std::string line = "Dec 15 10:00:01 pi manless[1]: [INFO ] [CONTROL]: a vehicle cycle step of a busy day\n";
  const int lines = 40000;  // 3.4 MB: more than the 1 MiB once kept
  {
    // The inner scope closes the script before it is made executable and run.
    std::ofstream tool(dir_ / "journalctl");
    // `yes` adds its own newline, so the one in `line` is dropped. The text must contain no single
    // quote, as it is quoted that way for the shell. The doubled backslashes reach the script as
    // escapes that its printf turns into newlines and a raw escape byte, which the log must show
    // as \x1b.
    tool << "#!/bin/sh\nyes '" << line.substr(0, line.size() - 1) << "' | head -n " << lines
         << "\nprintf 'Hint: not all lines shown\\n\\033[31mforged [ERROR] line\\n' >&2\n";
  }
  fs::permissions(dir_ / "journalctl", fs::perms::owner_all);
  std::string journal;
  for (int i = 0; i < lines; ++i) journal += line;
  tool_ = true;
  // 4 MiB leaves room for the 40000 lines of 85 bytes, 3400000 in all; the later bound of 1 MiB
  // does not.
  maxJournal_ = 4 << 20;
  auto& s = Make();

  testing::internal::CaptureStdout();
  auto whole = s.serverGetLogHandler("2025-12-15", "00:00:00", "2025-12-15", "23:59:59", "all");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(whole.err) << whole.err.Text();
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes rather than megabytes of text.
  EXPECT_TRUE(whole.value == journal) << whole.value.size() << " bytes, want " << journal.size();
  EXPECT_NE(out.find("[WARN ] [CONTROL]: journalctl: \"Hint: not all lines shown\""), std::string::npos) << out;
  EXPECT_NE(out.find("[WARN ] [CONTROL]: journalctl: \"\\x1b[31mforged [ERROR] line\""), std::string::npos) << out;

  // The bound is copied when the object is built, so a second one is needed; `s` is invalid from
  // the next line on.
  maxJournal_ = 1 << 20;
  auto& small = Make();
  testing::internal::CaptureStdout();
  auto over = small.serverGetLogHandler("2025-12-15", "00:00:00", "2025-12-15", "23:59:59", "all");
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(over.err.Text(),
            "the journal from 2025-12-15 00:00:00 to 2025-12-15 23:59:59 is longer than 1048576 bytes; ask for a "
            "shorter period");
  EXPECT_EQ(over.value, "");
}

// The handler returns success while the one-second wait and the exit happen on another thread.
// Holding the sleeper makes the order observable: if the handler waited itself, the call would
// never return, and without the hold the exit could come before the check for -1.
TEST_F(SupervisionTest, RestartAnswersBeforeTheProcessEnds) {
  auto& s = Make();
  sleeper_.Hold();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(s.serverRestartServiceHandler());
  ASSERT_TRUE(WaitFor([&] { return sleeper_.Sleeping() == 1; }));
  EXPECT_EQ(exitStatus_.load(), -1);  // answered, still running during the one-second wait
  sleeper_.Release();
  ASSERT_TRUE(WaitFor([&] { return exitStatus_.load() == 0; }));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(sleeper_.Waits(), (std::vector<std::chrono::milliseconds>{1s}));
  EXPECT_NE(out.find("[ERROR] [CONTROL]: Restart service"), std::string::npos) << out;
}

}  // namespace
