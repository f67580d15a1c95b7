// The GPIO handler on simulated pins with real timing: inputs are driven through a second mapping
// of the pin file, as the simpin tool does, and the GPIO log file is read back.
#include "gpio/gpio.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/sim/gpio_pinfile.h"
#include "platform/sim/gpio_sim.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::sim::Drive;
using platform::sim::PinFile;

namespace {

// The simpin test repeats loop 1's number as text in "get 17", so the two must change together.
constexpr int kLoop1 = 17, kLoop2 = 27, kUp = 5, kDown = 6, kTicket = 13, kHelp = 19;
constexpr int kRelay1 = 23, kRelay2 = 24, kRelay3 = 25, kRelay4 = 12, kRelay5 = 16;

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 3000ms) {
  return support::WaitUntil(pred, limit);
}

// The test and the handler each open the pin file in dir_, so a level driven through pins_ is what
// the handler polls, and a relay it switches can be read back here. Each test has its own folder,
// pins and logs.
class GpioTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gpio-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The log object is reached through a global function, so it is pointed at this test's folder
    // before a handler exists; otherwise Count could see lines of another test.
    gpio::log().SetWriteFilesEnable(dir_ + "/logs", "gate");
    pinout_.Loop1 = kLoop1;
    pinout_.Loop2 = kLoop2;
    pinout_.LimitUp = kUp;
    pinout_.LimitDown = kDown;
    pinout_.Ticket = kTicket;
    pinout_.Emergency = kHelp;
    pinout_.Relay1 = kRelay1;
    pinout_.Relay2 = kRelay2;
    pinout_.Relay3 = kRelay3;
    pinout_.Relay4 = kRelay4;
    pinout_.Relay5 = kRelay5;
    // Times are in milliseconds. The tests rely on them: a loop 2 release after 300 falls inside
    // the debounce and one after 1100 outside it, and the opening pulse outlasts the closing one.
    pinout_.Loop2DebouncingTime = 1000;
    pinout_.RelayOpenDuration = 500;
    pinout_.RelayCloseDuration = 300;
    auto f = PinFile::Open(dir_);
    ASSERT_FALSE(f.err);
    pins_ = std::move(f.value);
  }
  void TearDown() override {
    // Stop comes before the folder is removed, so that polling ends while the pin file and logs
    // still exist. It also runs for handlers that were not started.
    if (h_) h_->Stop();
    fs::remove_all(dir_);
  }

  // Builds the handler without starting it, so a test can register callbacks and set pins first.
  // The fixture keeps ownership; the reference is good until h_ is replaced or destroyed.
  gpio::GpioHandler& Make() {
    auto g = platform::sim::PinFileGpio::Open(dir_);
    h_ = std::make_unique<gpio::GpioHandler>(pinout_, std::shared_ptr<platform::Gpio>(std::move(g.value)));
    return *h_;
  }
  // Inputs are active low: active drives the pin low, and inactive releases it so that the pull-up
  // takes it high again.
  void Active(int pin, bool on) { pins_.SetDrive(pin, on ? Drive::Low : Drive::None); }

  // Joins the files in whatever order the directory gives them. The folder must exist, or the
  // iterator throws.
  std::string Log() {
    std::string all;
    for (auto& e : fs::directory_iterator(dir_ + "/logs")) {
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }
  // Counts substrings, not whole lines: "ticket button detected" also matches the longer line
  // "ticket button detected, but loop 1 not detected". Include the level prefix to tell them
  // apart.
  int Count(const std::string& line) {
    std::string log = Log();
    int n = 0;
    for (size_t p = log.find(line); p != std::string::npos; p = log.find(line, p + 1)) ++n;
    return n;
  }
  // Succeeds on a line already in the log, so it cannot wait for a second occurrence.
  bool WaitLog(const std::string& line) {
    return WaitFor([&] { return Count(line) > 0; });
  }
  // Past the first second of polling, when every event kind may be delivered.
  void WarmUp() { std::this_thread::sleep_for(1100ms); }

  std::string dir_;
  api::Pinout pinout_;
  PinFile pins_;
  std::unique_ptr<gpio::GpioHandler> h_;
};

TEST_F(GpioTest, CreationSetsUpInputsAndRelays) {
  // Relay 1 is switched on beforehand so that the check below proves creation turns it off.
  pins_.SetOutput(kRelay1, true);
  Make();
  for (int p : {kLoop1, kLoop2, kUp, kDown, kTicket, kHelp}) {
    auto s = pins_.State(p);
    EXPECT_EQ(s.mode, 1) << p;
    EXPECT_EQ(s.pull, 1) << p;
    EXPECT_TRUE(s.level) << p;  // idle input reads high: inactive
  }
  for (int p : {kRelay1, kRelay2, kRelay3, kRelay4, kRelay5}) {
    EXPECT_EQ(pins_.State(p).mode, 2) << p;
    EXPECT_FALSE(pins_.State(p).output) << p;
  }
  EXPECT_EQ(pins_.Find("loop1"), kLoop1);
  EXPECT_EQ(pins_.Find("limit_down"), kDown);
  EXPECT_EQ(pins_.Find("relay4"), kRelay4);
  EXPECT_EQ(Count("[INFO ] [GPIO   ]: RPI pin begun"), 1);
}

// Both inputs are active before Start, so polling meets them in its first second. Loop 1 is logged
// and then refused without its callback, and the ticket press is not even logged, yet
// GetLoop1State still reports the vehicle.
TEST_F(GpioTest, VehicleOnLoop1AtStartIsRefusedOnceAndAbandonsTheTicketPress) {
  std::atomic<int> falls{0}, tickets{0};
  auto& h = Make();
  h.OnLoop1FallState([&] { ++falls; });
  h.OnTicketButtonState([&] { ++tickets; });
  Active(kLoop1, true);
  Active(kTicket, true);
  h.Start();
  ASSERT_TRUE(WaitLog("[ERROR] [GPIO   ]: too many loop 1 fall detection"));
  std::this_thread::sleep_for(1200ms);  // the vehicle stays: no new edge, nothing more
  EXPECT_EQ(falls, 0);
  EXPECT_EQ(tickets, 0);
  EXPECT_EQ(Count("loop 1 detected"), 1);
  EXPECT_EQ(Count("ticket button detected"), 0);
  EXPECT_TRUE(h.GetLoop1State());
}

TEST_F(GpioTest, BarrierRestingDownAtStartIsBouncingAndLampTurnsRed) {
  std::atomic<int> downs{0};
  auto& h = Make();
  h.OnLimitDownFallState([&] { ++downs; });
  // Switched on after Make, which clears the relays, so the off state checked below shows the lamp
  // turning red.
  pins_.SetOutput(kRelay4, true);
  Active(kDown, true);
  h.Start();
  ASSERT_TRUE(WaitLog("[ERROR] [GPIO   ]: limit down bouncing"));
  std::string log = Log();
  auto red = log.find("LED RED"), fall = log.find("limit down fall"), closed = log.find("barier closed");
  // find returns npos, the largest value, for a missing line, so losing any of the first three
  // breaks the chain. The last line is already proved by WaitLog.
  EXPECT_TRUE(red < fall && fall < closed && closed < log.find("limit down bouncing")) << log;
  EXPECT_FALSE(pins_.State(kRelay4).output);
  EXPECT_EQ(downs, 0);
  EXPECT_TRUE(h.GetLimitDownState());
  EXPECT_FALSE(h.GetLimitUpState());
}

TEST_F(GpioTest, Loop2ReleasedTooFastIsAnAnomaly) {
  std::atomic<int> falls{0}, rises{0};
  auto& h = Make();
  h.OnLoop2FallState([&] { ++falls; });
  h.OnLoop2RiseState([&] { ++rises; });
  h.Start();
  WarmUp();
  Active(kLoop2, true);
  ASSERT_TRUE(WaitFor([&] { return falls == 1; }));
  std::this_thread::sleep_for(300ms);
  Active(kLoop2, false);
  ASSERT_TRUE(WaitLog("[ERROR] [GPIO   ]: loop 2 anomaly. too fast to release"));
  std::this_thread::sleep_for(300ms);
  // The refused release is neither passed to the callback nor logged as a release.
  EXPECT_EQ(rises, 0);
  EXPECT_EQ(Count("loop 2 released"), 0);

  // The anomaly restarted the debounce: a release 1.1 s after the next detection passes.
  std::this_thread::sleep_for(800ms);
  Active(kLoop2, true);
  ASSERT_TRUE(WaitFor([&] { return falls == 2; }));
  std::this_thread::sleep_for(1100ms);
  Active(kLoop2, false);
  ASSERT_TRUE(WaitFor([&] { return rises == 1; }));
  EXPECT_EQ(Count("[INFO ] [GPIO   ]: loop 2 released"), 1);
}

TEST_F(GpioTest, TicketPressNeedsAVehicleAndRunsOnThePollingThread) {
  std::atomic<int> tickets{0};
  std::string thread;
  auto& h = Make();
  h.OnTicketButtonState([&] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    // Stored before the counter is raised: the test reads the string once it sees tickets == 1,
    // and the atomic makes that read see the finished name.
    thread = name;
    ++tickets;
  });
  h.Start();
  WarmUp();
  Active(kTicket, true);
  ASSERT_TRUE(WaitLog("[ERROR] [GPIO   ]: ticket button detected, but loop 1 not detected"));
  Active(kTicket, false);
  // Gives polling time to see the button released, so that the second press is a new edge.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(tickets, 0);

  h.SetLoop1CvState(true);  // only the camera sees the vehicle
  Active(kTicket, true);
  ASSERT_TRUE(WaitFor([&] { return tickets == 1; }));
  EXPECT_EQ(thread, "gpio-poll");
  // Two, because the refused press also logs this INFO line before or beside its ERROR line.
  EXPECT_EQ(Count("[INFO ] [GPIO   ]: ticket button detected"), 2);
}

TEST_F(GpioTest, LimitTopBounceAndLampGreen) {
  std::atomic<int> tops{0}, leaves{0};
  auto& h = Make();
  h.OnLimitTopFallState([&] { ++tops; });
  h.OnLimitTopRiseState([&] { ++leaves; });
  h.Start();
  WarmUp();
  Active(kUp, true);
  ASSERT_TRUE(WaitFor([&] { return tops == 1; }));
  // Relay 4 on is green; off is red, as in the test of the barrier resting down.
  EXPECT_TRUE(pins_.State(kRelay4).output);
  EXPECT_EQ(Count("barier opened"), 1);
  Active(kUp, false);  // within 500 ms of arriving
  ASSERT_TRUE(WaitLog("[ERROR] [GPIO   ]: limit top bouncing"));
  EXPECT_EQ(leaves, 0);
}

// No callback is registered, so each event has to log a line in place of the call. The indicator
// reports before the warm-up; the limit down line is an ERROR where the others are WARN.
TEST_F(GpioTest, MissingCallbacksAreLoggedAtEveryEvent) {
  auto& h = Make();
  h.Start();
  ASSERT_TRUE(WaitLog("[WARN ] [GPIO   ]: onIndicatorHandler not implemented yet"));
  WarmUp();
  Active(kLoop1, true);
  ASSERT_TRUE(WaitLog("[WARN ] [GPIO   ]: onLoop1Fallhandler not implemented yet"));
  Active(kLoop1, false);
  ASSERT_TRUE(WaitLog("[WARN ] [GPIO   ]: onLoop1Risehandler not implemented yet"));
  Active(kDown, true);
  ASSERT_TRUE(WaitLog("[ERROR] [GPIO   ]: onLimitDownFallHandler not implemented yet"));
}

TEST_F(GpioTest, IndicatorGetsTheSixInputsOnChange) {
  // The callback appends on another thread while the test reads, so both sides take this lock.
  std::mutex mu;
  std::vector<std::array<bool, 6>> seen;
  auto& h = Make();
  h.OnIndiactorState([&](bool l1, bool l2, bool help, bool ticket, bool up, bool down) {
    std::lock_guard<std::mutex> lk(mu);
    seen.push_back({l1, l2, help, ticket, up, down});
  });
  Active(kHelp, true);
  Active(kUp, true);
  h.Start();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lk(mu);
    return !seen.empty();
  }));
  std::lock_guard<std::mutex> lk(mu);
  // Both inputs were active before Start, so the first report holds them together. True means
  // active, although the pin itself reads low.
  EXPECT_EQ(seen[0], (std::array<bool, 6>{false, false, true, false, true, false}));
}

// The handler is not started here, so the pulses do not depend on polling.
TEST_F(GpioTest, RelayPulsesRunInTheirOwnTasks) {
  auto& h = Make();
  auto t0 = std::chrono::steady_clock::now();
  h.OpenGate();
  h.CloseGate();
  // Far less than either pulse: neither call waits for its pulse to end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, support::Scaled(50ms));
  ASSERT_TRUE(WaitFor([&] { return pins_.State(kRelay1).output && pins_.State(kRelay2).output; }));
  // Relay 1 has the longer pulse, 500 ms against 300, so once it drops both pulses should be over
  // and their time stamps complete.
  ASSERT_TRUE(WaitFor([&] { return !pins_.State(kRelay1).output; }));
  auto open = pins_.State(kRelay1), close = pins_.State(kRelay2);
  EXPECT_EQ(open.rises, 1u);
  // Never shorter than the configured pulse; longer only by how late a busy machine wakes the task.
  const double slackMs = double(support::Scaled(std::chrono::milliseconds(150)).count());
  for (const auto& [pin, ms] : {std::pair{open, 500.0}, std::pair{close, 300.0}}) {
    // Nanoseconds to milliseconds. With a scale of 1, the 300 ms pulse passes from 295 up to but
    // not including 450.
    const double held = double(pin.lastFallNs - pin.lastRiseNs) / 1e6;
    EXPECT_GE(held, ms - 5);
    EXPECT_LT(held, ms + slackMs);
  }
  // Overlapping pulses on different relays.
  EXPECT_LT(close.lastRiseNs, open.lastFallNs);
  EXPECT_EQ(Count("[INFO ] [GPIO   ]: Open gate."), 1);
  EXPECT_EQ(Count("[INFO ] [GPIO   ]: Close gate."), 1);
}

}  // namespace

namespace {

// Runs the tool on the same pin folder and returns its exit status, or -1 if the shell did not
// exit normally. args is left unquoted so that the shell splits it into words; out, if given, is
// overwritten.
int Simpin(const std::string& dir, const std::string& args, std::string* out = nullptr) {
  std::string cmd = std::string(SIMPIN) + " --dir '" + dir + "' " + args;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[256];
  size_t n;
  std::string text;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int st = pclose(p);
  if (out) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(GpioTest, SimpinToolDrivesLoopsByNameAndSeesRelayPulses) {
  std::atomic<int> falls{0};
  auto& h = Make();
  h.OnLoop1FallState([&] {
    ++falls;
    // Called from inside a loop 1 callback; OpenGate returns without waiting for its pulse, so it
    // does not hold up the caller.
    h.OpenGate();
  });
  h.Start();
  WarmUp();
  ASSERT_EQ(Simpin(dir_, "set loop1 active"), 0);
  ASSERT_TRUE(WaitLog("[INFO ] [GPIO   ]: loop 1 detected"));
  EXPECT_EQ(Simpin(dir_, "wait relay1 1 2000"), 0);
  EXPECT_EQ(Simpin(dir_, "wait relay1 0 2000"), 0);
  std::string out;
  EXPECT_EQ(Simpin(dir_, "pulses relay1", &out), 0);
  // rfind from position 0 tests for a prefix, leaving the measured duration free.
  EXPECT_EQ(out.rfind("rises=1 last_ms=", 0), 0u) << out;
  EXPECT_EQ(Simpin(dir_, "get 17", &out), 0);
  // Loop 1 is still active, and active reads as 0.
  EXPECT_EQ(out, "0\n");
  EXPECT_EQ(Simpin(dir_, "get nosuchpin"), 1);
  // Relay 2 was not pulsed, so the wait runs out after 100 ms and gives status 1, the same as an
  // unknown pin.
  EXPECT_EQ(Simpin(dir_, "wait relay2 1 100"), 1);
  EXPECT_EQ(falls, 1);
}

}  // namespace
