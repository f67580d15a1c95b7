// The barrier and the result-code tables with in-process fakes: no site, no network.
#include "control/barrier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "control/result_codes.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

// Stands in for the relays, limit switches and loop 2. The test moves the inputs by hand, and the
// relay callbacks only count, so a relay call never changes a limit switch by itself. Inputs and
// counters are atomic because a watch may use them while the test thread does.
struct FakeBarrier {
  logger::LoggerSync log{"CONTROL", true};
  std::atomic<bool> up{false}, down{true}, loop2{false};
  std::atomic<int> opens{0}, closes{0};
  std::mutex mu;
  std::string position;
  // Must stay the last member: Deps() hands out lambdas that use the members above, which
  // therefore have to be built before the barrier and destroyed after it.
  control::Barrier barrier{log, Deps()};

  control::BarrierDeps Deps() {
    control::BarrierDeps d;
    d.openRelay = [this] { ++opens; };
    d.closeRelay = [this] { ++closes; };
    d.limitUp = [this] { return up.load(); };
    d.limitDown = [this] { return down.load(); };
    d.loop2 = [this] { return loop2.load(); };
    d.setPosition = [this](const std::string& p) {
      std::lock_guard<std::mutex> lk(mu);
      position = p;
    };
    d.late = [](const std::string&, const std::string&) {};
    return d;
  }
  std::string Position() {
    std::lock_guard<std::mutex> lk(mu);
    return position;
  }
};

// Lives for the process, reachable from here for leak checkers: a watch may still be ending
// when a test returns.
FakeBarrier& Fresh() {
  static auto* kept = new std::vector<FakeBarrier*>;  // never destroyed, so never unreachable
  kept->push_back(new FakeBarrier);
  // Growing the vector moves the pointers, not the fakes, so references handed out earlier stay
  // valid.
  return *kept->back();
}

TEST(Barrier, CloseGuardReopensOnceForAVehicleUnderTheArm) {
  testing::internal::CaptureStdout();
  auto& f = Fresh();
  f.down = false;
  f.up = true;
  f.barrier.Close();
  EXPECT_EQ(f.Position(), "closing");
  // With down still false, neither limit switch is active: the arm is midway when the vehicle
  // appears on loop 2.
  f.up = false;
  f.loop2 = true;
  ASSERT_TRUE(support::WaitUntil([&] { return f.opens.load() == 1; }, 2000ms));
  EXPECT_EQ(f.Position(), "opening");
  // The vehicle stays: no second reopening for the same close command.
  f.up = true;
  // Expects the wait to run out. The count is a total, so the one reopening already seen is
  // allowed.
  EXPECT_FALSE(support::WaitUntil([&] { return f.opens.load() > 1; }, 400ms));
  // It leaves; the next close goes through.
  f.loop2 = false;
  f.barrier.Close();
  f.up = false;
  f.down = true;
  EXPECT_FALSE(support::WaitUntil([&] { return f.opens.load() > 1; }, 300ms));
  // One closing pulse for each of the two Close calls; the reopening in between adds none.
  EXPECT_EQ(f.closes.load(), 2);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("loop 2 redetected while closing gate"), std::string::npos) << out;
  EXPECT_NE(out.find("gate closed"), std::string::npos) << out;
}

TEST(ResultCodes, RowsByCodeAndGateType) {
  // An empty wantCode means that no row may be found. Code 999 shows the difference between the
  // tables: the plate check has no row for it, while the gate-in table falls back to its "*" row,
  // whose prompt is empty.
  struct Case {
    const std::vector<control::ResultRow>& table;
    std::string code, gateType, wantCode, wantPrompt;
  };
  const std::vector<Case> cases = {
      {control::PlateCheckResults(), "111", "in", "111", "silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3"},
      {control::PlateCheckResults(), "111", "out", "111", "silahkan_tap_kartu_emoney_atau_scan_tiket_anda.mp3"},
      {control::PlateCheckResults(), "113", "out", "113", "silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3"},
      {control::PlateCheckResults(), "999", "in", "", ""},
      {control::GateInResults(), "418", "in", "418", "jumalah_kendaraan_rawat_inap_anda_penuh.mp3"},
      {control::GateInResults(), "999", "in", "*", ""},
  };
  for (const auto& c : cases) {
    const control::ResultRow* row = control::FindResult(c.table, c.code, c.gateType);
    if (c.wantCode.empty()) {
      EXPECT_EQ(row, nullptr) << c.code;
      continue;
    }
    // Stops the test here, since the next lines dereference row.
    ASSERT_NE(row, nullptr) << c.code;
    EXPECT_EQ(row->code, c.wantCode);
    EXPECT_EQ(row->prompt, c.wantPrompt) << c.code << " " << c.gateType;
  }
}

}  // namespace
