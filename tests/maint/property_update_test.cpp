// Live property updates: conversions, the guards, the effects on running parts, torn reads.
#include "maintenance/property_update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using api::GatePropertyUpdate;

// Applies property updates to a gate and a pin-out held by the fixture, then checks the number of
// changes returned, the records and the calls made to running parts. Effects turns each callback
// into a line of text, so one comparison shows which parts were told, with which values and in
// what order. The callbacks made by Make point back to their Effects object, which must outlive
// the handler that holds them. The last test lets threads read the records under the handler's
// mutex while updates run.
struct Effects {
  std::vector<std::string> calls;
  maintenance::PropertyEffects Make() {
    maintenance::PropertyEffects fx;
    fx.bridgeUrl = [this](const std::string& v) { calls.push_back("bridge " + v); };
    fx.cycleTimeout = [this](std::int64_t v) { calls.push_back("cycle " + std::to_string(v)); };
    fx.lockState = [this](const std::string& v) { calls.push_back("lock " + v); };
    fx.uiBaseUrl = [this](const std::string& v) { calls.push_back("ui " + v); };
    fx.apiBaseUrl = [this](const std::string& v) { calls.push_back("api " + v); };
    fx.ads = [this](bool s, std::int64_t w, std::int64_t h) {
      // The flag prints as 1 or 0: true, 100 and 0 give "ads 1 100x0".
      calls.push_back("ads " + std::to_string(s) + " " + std::to_string(w) + "x" + std::to_string(h));
    };
    fx.loop2Debouncing = [this](int v) { calls.push_back("loop2 " + std::to_string(v)); };
    fx.relayOpen = [this](int v) { calls.push_back("open " + std::to_string(v)); };
    fx.relayClose = [this](int v) { calls.push_back("close " + std::to_string(v)); };
    return fx;
  }
};

class PropertyUpdateTest : public testing::Test {
 protected:
  // Assigns whole records first, because the table test calls this again between its cases and
  // nothing may remain from the case before.
  void SetUp() override {
    gate_ = {};
    pin_ = {};
    gate_.GateID = "GATE-01";
    gate_.LocationID = 7;
    gate_.GateLockState = "unlock";
    gate_.UiBaseUrl = "http://ui";
    gate_.MaxLifeCycleDuration = 300;
    gate_.ShowAds = true;
    gate_.AdsWidth = 100;
    pin_.RelayOpenDuration = 500;
    pin_.Loop1 = 17;
  }
  // The other fields stay absent, which means no change, so a test sets just what it wants to
  // update.
  GatePropertyUpdate ForThisGate() {
    GatePropertyUpdate u;
    u.GateID = "GATE-01";
    return u;
  }
  // Builds a new handler for each call; what one update leaves for the next is in the fixture's
  // records. The default location is the gate's own.
  std::int64_t Update(const GatePropertyUpdate& u, std::int64_t location = 7) {
    maintenance::GateProperties p(log_, gate_, pin_, mu_, fx_.Make());
    return p.updatePropertyHandler(location, u).value;
  }

  logger::LoggerSync log_{"PROPTEST", false};
  api::Gate gate_;
  api::Pinout pin_;
  std::shared_mutex mu_;
  Effects fx_;
};

// Properties arrive as optional strings, and absent differs from empty. An empty string is stored
// for a text, ignored for a number and false for a flag. A number that cannot be parsed becomes 0
// and counts as a change: "abc" takes the open duration from 500 to 0.
TEST_F(PropertyUpdateTest, ConversionsOfStringsIntegersAndFlags) {
  struct Case {
    const char* name;
    // A pointer to member lets one table reach text, number and flag properties alike, as the
    // update holds them all as optional strings.
    std::optional<std::string> GatePropertyUpdate::*field;
    std::optional<std::string> value;
    int changed;
    // The check sees both records. For 4294967297, which is 2^32 + 1, cutting to 32 bits would
    // leave 1, so the expected 0 shows that the range is tested.
    std::function<bool(const api::Gate&, const api::Pinout&)> check;
  } cases[] = {
      {"string absent", &GatePropertyUpdate::UiBaseUrl, std::nullopt, 0,
       [](auto& g, auto&) { return g.UiBaseUrl == "http://ui"; }},
      {"string empty is a value", &GatePropertyUpdate::UiBaseUrl, "", 1,
       [](auto& g, auto&) { return g.UiBaseUrl.empty(); }},
      {"string same", &GatePropertyUpdate::UiBaseUrl, "http://ui", 0, [](auto&, auto&) { return true; }},
      {"int", &GatePropertyUpdate::MaxLifeCycleDuration, "45", 1,
       [](auto& g, auto&) { return g.MaxLifeCycleDuration == 45; }},
      {"int empty means no change", &GatePropertyUpdate::MaxLifeCycleDuration, "", 0,
       [](auto& g, auto&) { return g.MaxLifeCycleDuration == 300; }},
      {"int invalid is 0", &GatePropertyUpdate::RelayOpenDuration, "abc", 1,
       [](auto&, auto& p) { return p.RelayOpenDuration == 0; }},
      {"int with a fraction is 0", &GatePropertyUpdate::Loop1, "5.5", 1, [](auto&, auto& p) { return p.Loop1 == 0; }},
      {"int beyond the pin-out's range is 0", &GatePropertyUpdate::Loop1, "4294967297", 1,
       [](auto&, auto& p) { return p.Loop1 == 0; }},
      {"int negative", &GatePropertyUpdate::Loop1, "-3", 1, [](auto&, auto& p) { return p.Loop1 == -3; }},
      {"bool TRUE is false", &GatePropertyUpdate::ShowAds, "TRUE", 1, [](auto& g, auto&) { return !g.ShowAds; }},
      {"bool 1", &GatePropertyUpdate::HO, "1", 1, [](auto& g, auto&) { return g.HO; }},
      {"bool true", &GatePropertyUpdate::HO, "true", 1, [](auto& g, auto&) { return g.HO; }},
      {"bool empty is false", &GatePropertyUpdate::ShowAds, "", 1, [](auto& g, auto&) { return !g.ShowAds; }},
      {"bool absent", &GatePropertyUpdate::ShowAds, std::nullopt, 0, [](auto& g, auto&) { return g.ShowAds; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    GatePropertyUpdate u = ForThisGate();
    u.*c.field = c.value;
    EXPECT_EQ(Update(u), c.changed);
    EXPECT_TRUE(c.check(gate_, pin_));
  }
}

TEST_F(PropertyUpdateTest, OtherLocationOrGateChangesNothing) {
  GatePropertyUpdate u = ForThisGate();
  u.UiBaseUrl = "http://elsewhere";
  // Right gate, wrong location; the next two have the right location but a wrong or absent gate
  // id. Each mismatch alone must stop the update.
  EXPECT_EQ(Update(u, 8), 0);
  u.GateID = "GATE-02";
  EXPECT_EQ(Update(u), 0);
  u.GateID.reset();
  EXPECT_EQ(Update(u), 0);
  EXPECT_EQ(gate_.UiBaseUrl, "http://ui");
  EXPECT_TRUE(fx_.calls.empty());
  // Light mode is not applied, and a gate id alone changes nothing.
  u = ForThisGate();
  u.LightModeTime = "06:00";
  EXPECT_EQ(Update(u), 0);
}

TEST_F(PropertyUpdateTest, RunningPartsFollowTheChangedValuesOnly) {
  GatePropertyUpdate u = ForThisGate();
  u.GateLockState = "lock";
  u.MaxLifeCycleDuration = "120";
  u.RelayOpenDuration = "abc";
  u.ShowAds = "1";  // the value it has: no change, yet the display's settings are refreshed
  u.Loop1 = "5";    // a pin takes effect at the next start: record only
  // Lock state, cycle duration, open duration and loop pin count; the unchanged ads flag does not.
  EXPECT_EQ(Update(u), 4);
  // The order is the handler's, not that of the assignments above: the cycle comes before the
  // lock. Loop1 changes the record without a call.
  EXPECT_EQ(fx_.calls, (std::vector<std::string>{"cycle 120", "lock lock", "ads 1 100x0", "open 0"}));
  // The same update again changes nothing and opens nothing; the ads are refreshed again.
  fx_.calls.clear();
  // "abc" gives 0 again, which now equals the stored value, so even the invalid number is no
  // longer a change.
  EXPECT_EQ(Update(u), 0);
  EXPECT_EQ(fx_.calls, (std::vector<std::string>{"ads 1 100x0"}));
}

TEST_F(PropertyUpdateTest, ReadersNeverSeeHalfAnUpdate) {
  maintenance::GateProperties p(log_, gate_, pin_, mu_, fx_.Make());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        api::Gate g;
        api::Pinout pin;
        {
          // Both records are copied under one lock; with a lock for each, an update could fall
          // between the copies and look like a torn read.
          std::shared_lock<std::shared_mutex> lk(mu_);
          g = gate_;
          pin = pin_;
        }
        // Every update writes the three together: a mix of two updates is a torn read.
        const std::string n = g.BridgeBaseUrl.empty() ? "" : g.BridgeBaseUrl.substr(9);
        if (g.UiBaseUrl != "http://ui" + n || std::to_string(pin.RelayCloseDuration) != (n.empty() ? "0" : n)) {
          // Records from before the first update have no bridge address and are not counted.
          if (!g.BridgeBaseUrl.empty()) ++torn;
        }
        ++reads;
      }
    });
  }
  for (int i = 1; i <= 300; ++i) {
    GatePropertyUpdate u = ForThisGate();
    const std::string n = std::to_string(i);
    u.BridgeBaseUrl = "http://br" + n;
    u.UiBaseUrl = "http://ui" + n;
    u.RelayCloseDuration = n;
    p.updatePropertyHandler(7, u);
  }
  while (reads < 1000) std::this_thread::yield();
  stop = true;
  // The readers use local variables and fixture members, so they must end before the test returns.
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
