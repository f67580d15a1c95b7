// The exposition text a Prometheus reads, the label rules that keep secrets and floods out of it,
// and counts that stay exact when many threads add at once.
#include "metrics/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "metrics/files.h"
#include "metrics/gate.h"

namespace {

using metrics::Counter;
using metrics::Family;
using metrics::Gauge;
using metrics::Histogram;

std::string Render(const metrics::FamilyBase& f) {
  std::string out;
  f.Render(out);
  return out;
}

TEST(Exposition, FamiliesRenderWithTypesLabelsAndCumulativeBuckets) {
  // The same newline and backslash are escaped in both places, but the expected text shows a
  // double quote escaped only inside label values. HELP text keeps quotes unescaped in the
  // exposition format.
  Family<Counter> c("test_things_total", "Things seen.\nTwo lines \\ one slash.", {"kind", "result"});
  c.With({"a \"quoted\"\nname\\", "ok"}).Inc(3);
  c.With({"b", "ok"}).Inc();
  EXPECT_EQ(Render(c),
            "# HELP test_things_total Things seen.\\nTwo lines \\\\ one slash.\n"
            "# TYPE test_things_total counter\n"
            "test_things_total{kind=\"a \\\"quoted\\\"\\nname\\\\\",result=\"ok\"} 3\n"
            "test_things_total{kind=\"b\",result=\"ok\"} 1\n");

  Family<Gauge> g("test_level", "A level.", {});
  g.Get().Set(0.25);
  EXPECT_EQ(Render(g), "# HELP test_level A level.\n# TYPE test_level gauge\ntest_level 0.25\n");

  // Two bounds give three buckets, as rendering adds +Inf. Buckets are cumulative: 0.05 and 0.1
  // make 2, 0.5 makes 3, and 7.0 fits neither bound, so it shows up first in +Inf as 4.
  Family<Histogram> h("test_seconds", "Durations.", {"route"}, {0.1, 1});
  auto& r = h.With({"/x"});
  for (double v : {0.05, 0.1, 0.5, 7.0}) r.Observe(v);  // a value on a bound falls in that bucket
  EXPECT_EQ(Render(h),
            "# HELP test_seconds Durations.\n# TYPE test_seconds histogram\n"
            "test_seconds_bucket{route=\"/x\",le=\"0.1\"} 2\n"
            "test_seconds_bucket{route=\"/x\",le=\"1\"} 3\n"
            "test_seconds_bucket{route=\"/x\",le=\"+Inf\"} 4\n"
            "test_seconds_sum{route=\"/x\"} 7.65\n"
            "test_seconds_count{route=\"/x\"} 4\n");
  // The same child every time: callers may keep the reference.
  EXPECT_EQ(&h.With({"/x"}), &r);
}

TEST(Exposition, CountsStayExactUnderConcurrentUpdatesAndScrapes) {
  Family<Counter> c("test_concurrent_total", "Concurrent.", {"worker"});
  Family<Histogram> h("test_concurrent_seconds", "Concurrent.", {}, {1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while threads run. The families are
    // captured by reference and outlive the threads through the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        // The lookup stays inside the loop, so threads also race to create the three children, not
        // just to add to them.
        c.With({std::to_string(i % 3)}).Inc();
        h.Get().Observe(t % 2 ? 0.5 : 2);
        if (i % 500 == 0) (void)metrics::DefaultRegistry().Render();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.With({"0"}).Value() + c.With({"1"}).Value() + c.With({"2"}).Value(), 20000u);
  EXPECT_EQ(h.Get().Count(), 20000u);
  // Threads 1 and 3 observe 0.5 and threads 0 and 2 observe 2, each 5000 times. Counts() is per
  // bucket, unlike the rendered text, where the second figure would be 20000.
  EXPECT_EQ(h.Get().Counts(), (std::vector<std::uint64_t>{10000, 10000}));
}

TEST(Exposition, WholeScrapeIsWellFormedAndHasTheProcessFigures) {
  // The registry is shared by the whole process, so this guarantees one sample, and the check
  // below is "at least 1" rather than an exact count.
  metrics::Gate().payments.With({"card", "paid"}).Inc();
  const std::string text = metrics::DefaultRegistry().Render();
  const std::regex sample(
      R"(^[a-zA-Z_:][a-zA-Z0-9_:]*(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*",?)*\})? -?[0-9.e+Inf-]+$)");
  std::istringstream in(text);
  std::map<std::string, double> values;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# ", 0) == 0) continue;
    EXPECT_TRUE(std::regex_match(line, sample)) << line;
    // Splits at the last space, because a quoted label value may itself contain spaces.
    values[line.substr(0, line.rfind(' '))] = std::stod(line.substr(line.rfind(' ') + 1));
  }
  // operator[] yields 0 for a missing name, so an absent figure fails these lower bounds instead
  // of passing unnoticed.
  EXPECT_GE(values["manless_payments_total{method=\"card\",result=\"paid\"}"], 1);
  EXPECT_GT(values["process_resident_memory_bytes"], 1e6);
  EXPECT_GE(values["process_open_fds"], 3);
  EXPECT_GE(values["process_threads"], 1);
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_NEAR(values["process_start_time_seconds"], now, 600);
}

TEST(Labels, RoutesAndCodesCannotCarryIdentifiersOrGrowWithoutBound) {
  struct Row {
    std::string in, route;
  } routes[] = {
      {"/api/v2/gate/list?location_id=7", "/api/v2/gate/list"},
      {"/api/v1/main-engine/location-package/GATE-01/manless", "/api/v1/main-engine/location-package/:gate/manless"},
      {"/api/v2/gate/out", "/api/v2/gate/out"},
      {"/api/v2/gate/out/response", "/api/v2/gate/out/response"},
      {"/api/v2/gate/B1234XYZ/response", "other"},  // a gate type no gate has
      {"/api/v2/gate/list/../../secret", "other"},
  };
  for (const auto& r : routes) EXPECT_EQ(metrics::RouteLabel(r.in), r.route) << r.in;
  struct Code {
    std::string in, label;
  } codes[] = {{"612", "612"},
               {"emergency_closegate", "emergency_closegate"},
               {"", "none"},
               {"card 6032260000000001 refused", "other"},
               {std::string(60, 'a'), "other"}};
  for (const auto& c : codes) EXPECT_EQ(metrics::CodeLabel(c.in), c.label) << c.in;
}

TEST(Labels, AlertCodesOutsideTheGatesTableCountAsOther) {
  metrics::SetAlertCodes({"714", "612"});
  struct Code {
    std::string in, label;
  } codes[] = {{"714", "714"}, {"612", "612"}, {"", "none"}, {"613", "other"}, {"1234567890123456", "other"}};
  for (const auto& c : codes) EXPECT_EQ(metrics::AlertCodeLabel(c.in), c.label) << c.in;
  metrics::SetAlertCodes({});
  for (long st : {0L, 99L, 600L, 123456L}) EXPECT_EQ(metrics::StatusLabel(st), "other") << st;
  for (long st : {100L, 200L, 599L}) EXPECT_EQ(metrics::StatusLabel(st), std::to_string(st)) << st;
  EXPECT_EQ(metrics::GateTypeLabel("out"), "out");
  EXPECT_EQ(metrics::GateTypeLabel("GATE-01 exit"), "other");
}

TEST(Gauges, StopwatchShowsTheTimeSoFarAndKeepsTheEarlierStart) {
  metrics::Stopwatch w;
  EXPECT_EQ(w.Value(), 0);
  w.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double first = w.Value();
  EXPECT_GE(first, 0.1);
  w.Start();  // a second event of the same wait
  EXPECT_GE(w.Value(), first);
  w.Restart();
  EXPECT_LT(w.Value(), first);
  w.Stop();
  EXPECT_EQ(w.Value(), 0);
  EXPECT_FALSE(w.Running());

  Family<metrics::Stopwatch> f("test_open_for_seconds", "Open for.", {});
  f.Get().Start();
  EXPECT_NE(Render(f).find("# TYPE test_open_for_seconds gauge\ntest_open_for_seconds "), std::string::npos);
}

TEST(Gauges, BarrierPositionIsAStateSet) {
  metrics::BarrierPosition("opened");
  metrics::BarrierPosition("closing");
  int ones = 0;
  for (const char* p : {"opening", "opened", "closing", "closed"})
    ones += metrics::Gate().barrierPosition.With({p}).Value() == 1;
  EXPECT_EQ(ones, 1);
  EXPECT_EQ(metrics::Gate().barrierPosition.With({"closing"}).Value(), 1);
  metrics::BarrierPosition("sideways");  // no position of ours: none is current
  EXPECT_EQ(metrics::Gate().barrierPosition.With({"closing"}).Value(), 0);
}

TEST(Scrape, RefreshersRunBeforeEachScrapeAndReplaceByName) {
  Family<Gauge> g("test_refreshed", "Refreshed.", {});
  int runs = 0;
  metrics::DefaultRegistry().OnScrape("test", [&] { g.Get().Set(++runs); });
  metrics::DefaultRegistry().OnScrape("test", [&] { g.Get().Set(100 + ++runs); });
  const std::string text = metrics::DefaultRegistry().Render();
  EXPECT_NE(text.find("\ntest_refreshed 101\n"), std::string::npos);
  metrics::DefaultRegistry().OnScrape("test", [] {});
}

TEST(Files, CsvRowsCountsDataRowsAsTheFileChanges) {
  struct Text {
    std::string csv;
    std::size_t rows;
  } texts[] = {
      {"", 0},
      {"GateID,TrxID\n", 0},
      {"GateID,TrxID\nG1,T1\n", 1},
      {"GateID,TrxID\nG1,T1\nG1,T2", 2},                    // the last row without its line break
      {"GateID,TrxID\nG1,\"a\nb \"\"c\"\"\"\nG1,T3\n", 2},  // a quoted field with a line break and quotes
  };
  for (const auto& t : texts) EXPECT_EQ(metrics::CsvDataRows(t.csv), t.rows) << t.csv;

  const std::string dir = testing::TempDir() + "/csvrows" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/rows.csv";
  metrics::CsvRows rows(path);
  EXPECT_EQ(rows.Count(), 0);  // no file yet
  std::ofstream(path) << "H\nr1\nr2\n";
  EXPECT_EQ(rows.Count(), 2);
  // Replaced whole by another process, as service 2 does: a new inode, counted again.
  std::ofstream(path + ".new") << "H\nr1\n";
  std::filesystem::rename(path + ".new", path);
  EXPECT_EQ(rows.Count(), 1);
  std::filesystem::remove_all(dir);
  EXPECT_GT(metrics::FreeBytes("/"), 0);
  EXPECT_EQ(metrics::FreeBytes("/no/such/folder"), -1);
}

TEST(Devices, GoingDownCountsOneFaultPerOutage) {
  auto& faults = metrics::Gate().deviceFaults.With({"test_device"});
  const char* d = "test_device";
  // Only the steps from up to down count: the second and the fifth value. The repeated false
  // belongs to the same outage, hence 2.
  for (bool up : {true, false, false, true, false}) metrics::DeviceState(d, up);
  EXPECT_EQ(faults.Value(), 2u);
  EXPECT_EQ(metrics::Gate().deviceUp.With({d}).Value(), 0);
}

}  // namespace
