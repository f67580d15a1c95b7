/*
 * Drives the ManlessService2 client over a Unix socket against a twin service and checks single
 * exchanges as well as the wait for an idle CSV state. The fixture gives each test a fresh
 * temporary folder for the socket; the last test uses the client's default path instead. Results
 * are read from both sides: the requests the twin recorded, and the client's log lines counted by
 * prefix. Short timings keep the retry and stuck-busy cases to fractions of a second.
 */
#include "control/service2.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/seam.h"
#include "sim/service2/service2_twin.h"
#include "tests/api/testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using control::ManlessService2;
using control::Service2Timing;
using sim::service2::Mode;
using sim::service2::Service2Twin;

class Service2 : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so it needs a writable array; dir_ copies the
    // result before the array goes away.
    char tmpl[] = "/tmp/svc2XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Only the path is made here. Until a twin is started on it there is no socket file, which the
    // not-listening test relies on.
    sock_ = dir_ + "/uds.sock";
  }
  void TearDown() override { fs::remove_all(dir_); }

  int Count(const std::string& prefix) const {
    int n = 0;
    // Searching backwards from position 0 can match only at the start of the line, so each
    // comparison adds 1 for a line with the prefix and 0 otherwise.
    for (const auto& l : cap_.Lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  std::string dir_, sock_;
  logger::LoggerSync log_{"CONTROL", true};
  apitest::LogCapture cap_{log_};
  // The third value, the limit on the whole wait, is left at its default; the stuck-busy test sets
  // it.
  Service2Timing fast_{200ms, 10ms};
};

TEST_F(Service2, PingAndCsvExchangesAgainstTheTwin) {
  Service2Twin twin(sock_, "out", "2.1.0");
  ManlessService2 s2(log_, sock_, fast_);

  auto ping = s2.cmd("ping", "out", 0, 0);
  ASSERT_FALSE(ping.err) << ping.err.Text();
  EXPECT_TRUE(ping.value.Success);
  EXPECT_EQ(ping.value.Message, "pong");
  EXPECT_EQ(ping.value.Version, "2.1.0");
  EXPECT_EQ(ping.value.State, "idle");
  EXPECT_EQ(ping.value.CsvState, "idle");
  EXPECT_EQ(ping.value.GateType, "out");

  auto set = s2.SetGetCsvState("busy");
  ASSERT_FALSE(set.err);
  EXPECT_EQ(set.value.CsvState, "busy");
  EXPECT_EQ(twin.CsvState(), "busy");
  // An empty state asks without setting: the twin still holds "busy" from the call before.
  EXPECT_EQ(s2.SetGetCsvState("").value.CsvState, "busy");
  EXPECT_EQ(s2.SetGetCsvState("idle").value.CsvState, "idle");

  auto reqs = twin.Requests();
  // One ping, then set busy, read, set idle: four requests in that order.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].raw, R"({"command":"ping","data":{"gate_type":"out","hour":0,"minutes":0,"csv_state":""}})");
  EXPECT_EQ(reqs[1].raw, R"({"command":"csv","data":{"gate_type":"","hour":0,"minutes":0,"csv_state":"busy"}})");
  EXPECT_EQ(reqs[2].csvState, "");

  // A gate type that is not UTF-8 still makes a request.
  auto odd = s2.cmd("ping", "o\xffut", 0, 0);
  ASSERT_FALSE(odd.err) << odd.err.Text();
  // The byte 0xFF cannot appear in UTF-8, so the JSON carries U+FFFD in its place, the bytes EF BF
  // BD.
  EXPECT_EQ(twin.Requests().back().raw,
            "{\"command\":\"ping\",\"data\":{\"gate_type\":\"o\xef\xbf\xbdut\",\"hour\":0,\"minutes\":0,\"csv_"
            "state\":\"\"}}");
}

TEST_F(Service2, NotListeningEndsTheWaitAfterFourErrors) {
  ManlessService2 s2(log_, sock_, fast_);
  s2.CsvStateWait();
  EXPECT_EQ(Count("ERROR|CSV R/W error: dial unix " + sock_ + ": connect: no such file or directory"), 4);
  EXPECT_EQ(Count("ERROR|CSV R/W maximum retry reached, aborting"), 1);
  EXPECT_EQ(Count("INFO |CSV R/W state is idle"), 0);

  // The socket file there but nobody behind it.
  Service2Twin twin(sock_);
  twin.SetMode(Mode::Absent);
  auto r = s2.SetGetCsvState("");
  EXPECT_EQ(r.err.Text(), "dial unix " + sock_ + ": connect: no such file or directory");
}

TEST_F(Service2, BusyKeepsTheWaitPollingUntilIdle) {
  Service2Twin twin(sock_);
  const std::string file = dir_ + "/log_failed_transaction.csv";
  // The hold is much longer than the 10ms pause, so the wait must see "busy" at least once before
  // the word is released.
  twin.BusyFor(150ms, file, "G1,OLD\n");
  ManlessService2 s2(log_, sock_, fast_);
  s2.CsvStateWait();
  EXPECT_EQ(twin.CsvState(), "idle");
  // How many polls fit into 150ms depends on scheduling, so only a lower bound is checked.
  EXPECT_GE(Count("INFO |Waiting CSV R/W state to be idle..."), 1);
  EXPECT_EQ(Count("INFO |CSV R/W state is idle, continue the process"), 1);
  EXPECT_EQ(Count("ERROR|"), 0);
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "G1,OLD\n");  // written while the word was held

  // A set while the twin holds the word is refused and leaves it busy.
  twin.BusyFor(5s);
  // The 5s hold far outlasts this one exchange, so the refusal does not race with the release.
  auto r = s2.SetGetCsvState("busy");
  EXPECT_FALSE(r.value.Success);
  EXPECT_EQ(r.value.CsvState, "busy");
}

// Garbage says nothing about the file: it counts as a failed exchange, so the wait ends.
TEST_F(Service2, GarbageAnswersCountAsFailuresAndTheWaitEnds) {
  Service2Twin twin(sock_);
  twin.SetMode(Mode::Garbage);
  ManlessService2 s2(log_, sock_, fast_);
  auto r = s2.SetGetCsvState("");
  // The exchange itself worked, so err stays clear; a caller notices the garbage only by the empty
  // CsvState and the false Success.
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.value.Success);
  EXPECT_EQ(r.value.CsvState, "");
  EXPECT_EQ(r.value.Message, "");

  s2.CsvStateWait();
  // One request from the direct call above and four from the wait.
  EXPECT_EQ(twin.Requests().size(), 5u);
  EXPECT_EQ(Count("ERROR|CSV R/W error: answer without csv state"), 4);
  EXPECT_EQ(Count("ERROR|CSV R/W maximum retry reached, aborting"), 1);
}

// A service that holds "busy" for ever holds the wait only up to its limit; cancelling ends it sooner.
TEST_F(Service2, StuckBusyEndsAtTheWaitLimitOrWhenCancelled) {
  Service2Twin twin(sock_);
  twin.BusyFor(60s);
  ManlessService2 s2(log_, sock_, Service2Timing{200ms, 10ms, 150ms});
  s2.CsvStateWait();
  EXPECT_EQ(Count("ERROR|CSV R/W maximum wait reached, aborting"), 1);
  EXPECT_GE(Count("INFO |Waiting CSV R/W state to be idle..."), 2);

  ManlessService2 patient(log_, sock_, Service2Timing{200ms, 10ms, 60s});
  // Counting from here makes the cancel point exact: after four more requests the callback returns
  // true, and a fifth must not go out.
  const size_t before = twin.Requests().size();
  patient.CsvStateWait([&] { return twin.Requests().size() >= before + 4; });
  EXPECT_EQ(twin.Requests().size(), before + 4);
  EXPECT_EQ(Count("WARN |CSV R/W wait cancelled"), 1);
  // Still the single line from the first wait; a cancelled wait does not also report the limit.
  EXPECT_EQ(Count("ERROR|CSV R/W maximum wait reached, aborting"), 1);
}

TEST_F(Service2, AHungServiceTimesOutEachExchangeAndTheWaitEnds) {
  Service2Twin twin(sock_);
  twin.SetMode(Mode::Hung);
  // Each unanswered exchange has to run out its 100ms, so the wait takes at least 400ms for its
  // four failures.
  ManlessService2 s2(log_, sock_, Service2Timing{100ms, 10ms});
  s2.CsvStateWait();
  EXPECT_EQ(Count("ERROR|CSV R/W error: read unix " + sock_ + ": i/o timeout"), 4);
  EXPECT_EQ(Count("ERROR|CSV R/W maximum retry reached, aborting"), 1);
  EXPECT_TRUE(twin.WaitRequests(4, 2s));

  // Back to normal, the next wait ends at once.
  twin.SetMode(Mode::Normal);
  s2.CsvStateWait();
  EXPECT_EQ(Count("INFO |CSV R/W state is idle, continue the process"), 1);
}

TEST_F(Service2, TheFixedSocketIsReRootedUnderTheSimulationFolder) {
  ManlessService2 s2(log_);
  // This must stop the test before the twin starts, because with an empty folder the path would be
  // the real one under /tmp.
  ASSERT_FALSE(platform::SimDir().empty()) << "the test runs with MANLESS_SIM_DIR set";
  EXPECT_EQ(s2.SocketPath(), platform::SimDir() + "/tmp/manless_uds/uds.sock");
  Service2Twin twin(s2.SocketPath());
  auto r = s2.cmd("ping", "in", 0, 0);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.Message, "pong");
}

}  // namespace
