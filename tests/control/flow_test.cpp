// The gate's flows over a context of their own, without a start-up: the fake back office and the
// display stand-in on loopback, a barrier whose relays are counted, loops the test sets and prompts
// that are recorded. The site tests drive the same paths end to end.
#include "control/flow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/ui.h"
#include "control/exit_flow.h"
#include "control/gate_context.h"
#include "sim/backoffice/backoffice.h"
#include "sim/display/display_standin.h"
#include "tests/support/wait.h"

namespace control {
namespace {

using namespace std::chrono_literals;
using support::WaitUntil;

// Owns all the parts a flow works with. A test calls Make() once to pick the gate type, sets the
// back office's answers, brings a vehicle with Arrive() and then calls the flow's handlers
// directly.
class FlowBench : public testing::Test {
 protected:
  void SetUp() override {
    backoffice.SetCredentials("gate-user", "gate-pass");
    backoffice.Start();
    ASSERT_TRUE(display.Start().Ok());
    api::ApiClientConfig cc;
    cc.BaseUrl = backoffice.BaseUrl();
    cc.Timeout = 2;
    cc.Username = "gate-user";
    cc.Password = "gate-pass";
    client = api::NewApiClient(cc);
    // Login() yields an error on failure, so false means that the gate is logged in. The assertion
    // ends the set-up early, as the later requests rely on that login.
    ASSERT_FALSE(client->Login());
    client->SetBrideBaseUrl(backoffice.BaseUrl());
    ui = std::make_unique<api::ApiUI>(display.BaseUrl(), "test", [] { return true; });
    record.gateFlags().InitHardwareState();
    record.gateFlags().SetPrinterState(false);  // tickets and receipts are the site tests' part
  }

  // The flow of one gate type over the bench's parts.
  void Make(const std::string& type) {
    gate.GateID = "GATE-01";
    gate.Type = type;
    gate.Name = "Gate 1";
    gate.LocationName = "Lokasi Uji";
    gate.VehicleType = "MOBIL";
    gate.STIDisable = true;  // no card session here
    BarrierDeps d;
    d.openRelay = [this] { ++opens; };
    d.closeRelay = [this] { ++closes; };
    // The limit switches never change: the barrier reads as down throughout. An opening is
    // therefore recognised by the counted relay calls and not by a barrier that moves.
    d.limitUp = [] { return false; };
    d.limitDown = [] { return true; };
    d.loop2 = [] { return false; };
    d.setPosition = [this](const std::string& p) { record.gateFlags().SetGatePosition(p); };
    d.late = [](const std::string&, const std::string&) {};
    barrier = std::make_unique<Barrier>(log, std::move(d));
    monitor = std::make_unique<CycleMonitor>(
        300, log, [this] { return loop1.load(); }, [] {});
    GateParts p;
    // The context receives plain pointers into the bench, so these members have to outlive both
    // the context and the flow.
    p.log = &log;
    p.record = &record;
    p.gate = &gate;
    p.gateMu = &gateMu;
    p.client = client.get();
    p.ui = ui.get();
    p.barrier = barrier.get();
    p.cycleMonitor = monitor.get();
    p.tracking = &tracking;
    p.waitLimit = &waitLimit;
    p.loop1 = [this] { return loop1.load(); };
    p.loop2 = [] { return false; };
    p.audioRun = [this](const std::string& f) {
      // Prompts may be played from a thread other than the test's, so the list is written here and
      // read in Played() under the same mutex.
      std::lock_guard<std::mutex> lk(mu);
      prompts.push_back(f);
    };
    p.playIPLAmount = [](const std::vector<std::string>&) {};
    p.exitProcess = [](int) { ADD_FAILURE() << "the flow ended the process"; };
    ctx = std::make_unique<GateContext>(std::move(p));
    if (type == "out") {
      auto e = std::make_unique<ExitFlow>(*ctx, nullptr);
      exit = e.get();
      flow = std::move(e);
    } else {
      flow = std::make_unique<EntryFlow>(*ctx, nullptr);
    }
  }
  // Takes the parts down from user to used: the flow refers to the context, and the context points
  // at the monitor and the barrier. Another order would leave a living object with a dangling
  // pointer.
  void TearDown() override {
    flow.reset();
    ctx.reset();
    monitor.reset();
    barrier.reset();
  }

  // A vehicle on loop 1 whose plate the back office checks with `code`.
  void Arrive(int code = 200) {
    // The answer must be in place before checkLPR() asks for it. Tests read the record straight
    // after this helper, so they rely on the check being complete when it returns.
    backoffice.SetPlateCheck(code, false);
    loop1 = true;
    flow->checkLPR();
  }
  std::vector<std::string> AlertCodes() const {
    std::vector<std::string> codes;
    for (const auto& r : display.RequestsTo("/alert"))
      if (r.json.is_object()) codes.push_back(r.json.value("custom_code", ""));
    return codes;
  }
  bool Screen(const std::string& path) const { return !display.RequestsTo(path).empty(); }
  bool Played(const std::string& file) {
    std::lock_guard<std::mutex> lk(mu);
    // Matches part of the name, so the caller needn't know the folder or extension with which the
    // prompt was requested.
    for (const auto& p : prompts)
      if (p.find(file) != std::string::npos) return true;
    return false;
  }

  logger::LoggerSync log{"CONTROL", true};
  sim::BackOffice backoffice;
  sim::DisplayStandIn display;
  std::unique_ptr<api::ApiClient> client;
  std::unique_ptr<api::ApiUI> ui;
  api::Gate gate;
  std::shared_mutex gateMu;
  CycleRecord record;
  config::LifeCycleTracking tracking;
  std::atomic<std::int64_t> waitLimit{10};
  std::atomic<bool> loop1{false};
  // Atomic because the relays can be driven from another thread; the tests poll these counters
  // until the expected value appears.
  std::atomic<int> opens{0}, closes{0};
  std::mutex mu;
  std::vector<std::string> prompts;
  std::unique_ptr<Barrier> barrier;
  std::unique_ptr<CycleMonitor> monitor;
  std::unique_ptr<GateContext> ctx;
  std::unique_ptr<Flow> flow;
  ExitFlow* exit = nullptr;
};

TEST_F(FlowBench, EntryTicketButtonMakesOneGateInAndOpensOnce) {
  Make("in");
  Arrive();
  EXPECT_EQ(record.current().TransactionId, "TRX-0001");
  EXPECT_TRUE(record.current().LprDetected);

  flow->ticketButton();
  // The first press has already brought the gate-in step to Done, so this one must add neither a
  // request nor an opening.
  flow->ticketButton();  // a second press of the same vehicle
  const auto gateIns = backoffice.Requests("/api/v2/gate/in");
  ASSERT_EQ(gateIns.size(), 1u);
  EXPECT_EQ(gateIns[0].Form()["transaction_id"], "TRX-0001");
  ASSERT_TRUE(WaitUntil([&] { return opens.load() == 1; }));
  EXPECT_TRUE(Screen("/gate_in"));
  EXPECT_EQ(record.flags().GetGateInState(), config::Done);
  EXPECT_TRUE(record.flags().GetTransactionStatus());
  EXPECT_EQ(record.current().TicketId, "TCK-0001");
  ASSERT_TRUE(WaitUntil([&] { return Played("selamat_datang.mp3"); }));
}

// What a plate-check code does at an entry: its alert, the step's state after it, and whether the
// vehicle is let in without a credential.
struct PlateRow {
  int code;
  config::State after;
  bool released;
};

// Found by GoogleTest through the parameter's type; without it, a failing row would be printed as
// raw bytes.
void PrintTo(const PlateRow& r, std::ostream* os) {
  *os << "code " << r.code;
}

class EntryPlateCodes : public FlowBench, public testing::WithParamInterface<PlateRow> {};

TEST_P(EntryPlateCodes, AlertStateAndRelease) {
  const PlateRow& p = GetParam();
  Make("in");
  Arrive(p.code);
  // Code 121 is left out of the alert check and judged by its state and the release alone.
  if (p.code != 121) {
    ASSERT_TRUE(WaitUntil([&] { return !AlertCodes().empty(); })) << p.code;
    EXPECT_EQ(AlertCodes().back(), std::to_string(p.code));
  }
  EXPECT_EQ(record.flags().GetCheckLprState(), p.after);
  if (p.released) {
    EXPECT_TRUE(WaitUntil([&] { return opens.load() == 1; }));
  } else {
    // A barrier that stays shut gives no signal to wait for, so a pause leaves time for a wrong
    // opening to be counted.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(opens.load(), 0);
  }
}

// State and release are independent: 111 and 311 both keep the barrier shut, but one ends Done and
// the other returns to Ready, while 412 remains in Processing.
INSTANTIATE_TEST_SUITE_P(Rows, EntryPlateCodes,
                         testing::Values(PlateRow{111, config::Done, false}, PlateRow{120, config::Done, true},
                                         PlateRow{121, config::Done, true}, PlateRow{311, config::Ready, false},
                                         PlateRow{412, config::Processing, false}),
                         [](const testing::TestParamInfo<PlateRow>& i) {
                           // GoogleTest accepts only letters, digits and underscores in such
                           // names, and they must be unique, which the distinct codes ensure.
                           return "Code" + std::to_string(i.param.code);
                         });

TEST_F(FlowBench, ExitTicketWithNothingToPayIsReleasedByOneGateOut) {
  Make("out");
  backoffice.SetParkingRate(0);
  Arrive();
  flow->qrHandler("TCK-0001");
  // Must cause neither a second rate check nor a second gate-out, which is why both request counts
  // below are exactly 1.
  flow->qrHandler("TCK-0001");  // the same ticket scanned twice
  EXPECT_EQ(backoffice.Requests("/api/v2/check-parking-rates").size(), 1u);
  ASSERT_EQ(backoffice.Requests("/api/v2/gate/out").size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return opens.load() == 1; }));
  EXPECT_TRUE(Screen("/gate_out"));
  EXPECT_EQ(record.flags().GetGateOutState(), config::Done);
}

TEST_F(FlowBench, ExitTicketToPayWaitsThenCashReleasesIt) {
  Make("out");
  backoffice.SetParkingRate(7500);
  Arrive();
  flow->qrHandler("TCK-0001");
  EXPECT_TRUE(Screen("/payment"));
  EXPECT_TRUE(backoffice.Requests("/api/v2/gate/out").empty());
  EXPECT_EQ(opens.load(), 0);
  EXPECT_TRUE(record.flags().GetParkingRateChecked());

  // Tickets and cash codes enter through the same handler. The ticket led to a rate check, while
  // this code goes straight to the gate-out and is sent along as qrcash.
  flow->qrHandler("QRCASH-0001");
  const auto outs = backoffice.Requests("/api/v2/gate/out");
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].Form()["qrcash"], "QRCASH-0001");
  ASSERT_TRUE(WaitUntil([&] { return opens.load() == 1; }));
}

// An answer that comes after its cycle ended changes nothing in the next one.
TEST_F(FlowBench, ExitRateAnswerAfterTheCycleEndedIsIgnored) {
  Make("out");
  // With nothing to pay, an accepted answer releases the vehicle at once, so a late one that
  // slipped through would show up as a gate-out and an opening.
  backoffice.SetParkingRate(0);
  Arrive();
  sim::BackOffice::RouteFault slow;
  slow.kind = sim::BackOffice::FaultKind::Slow;
  slow.delay = 800ms;
  backoffice.SetRouteFault("/api/v2/check-parking-rates", slow);
  // The handler blocks for the 800 ms of the slow answer, so it needs a thread of its own while
  // the cycle is ended here.
  std::thread scan([&] { flow->qrHandler("TCK-0001"); });
  ASSERT_TRUE(WaitUntil([&] { return !backoffice.Requests("/api/v2/check-parking-rates").empty(); }));
  // The cycle is ended by hand, as no start-up runs here: first the record gets its new number,
  // then the flow is told.
  record.reset();
  flow->cycleEnded();
  // The late answer has been handled once the scan returns; checking earlier would pass without
  // proving anything.
  scan.join();
  EXPECT_TRUE(backoffice.Requests("/api/v2/gate/out").empty());
  EXPECT_EQ(opens.load(), 0);
  EXPECT_EQ(record.flags().GetCheckParkingRateState(), config::Ready);
  EXPECT_TRUE(record.current().TransactionId.empty());
}

}  // namespace
}  // namespace control
