// An entry gate run by the real manless in a simulated site: vehicles admitted by each credential,
// a vehicle backing off, remote commands and camera loop events.
#include <set>

#include "site_fixture.h"

namespace {

using namespace std::chrono_literals;

using e2e::SiteTest;
using Credential = sim::Site::Credential;

// One row of the Admission table: how the vehicle is admitted and what has to follow from it.
// Plate, gate and transaction are the same for the rows, so the test body checks those as
// constants.
struct CredentialCase {
  const char* name;
  Credential credential;
  const char* credentialsType;
  const char* ticketId;  // the credential's data in the gate-in request
  // True for the ticket button alone. A card or a QR ticket admits with what the driver already
  // holds, and the test then expects the printer to stay idle.
  bool printed;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the struct's
// namespace. Without it a failing case would show its parameter as raw bytes.
void PrintTo(const CredentialCase& c, std::ostream* os) {
  *os << c.name;
}

// SiteTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Admission : public SiteTest, public testing::WithParamInterface<CredentialCase> {};

TEST_P(Admission, WholeCycle) {
  const auto& p = GetParam();
  StartGate();
  // The checks that follow, down to the gate-in response, read recorded requests, print jobs and
  // relay counts without waiting, so they rely on the cycle having run through barrier up and down
  // by the time this returns.
  auto err = site().EntryCycle(p.credential);
  ASSERT_TRUE(err.Ok()) << err.Text();

  auto gateIn = site().Requests("/api/v2/gate/in");
  // Fatal on purpose: with no request recorded, gateIn[0] on the next line would be out of range.
  ASSERT_EQ(gateIn.size(), 1u);
  auto f = gateIn[0].Form();
  EXPECT_EQ(f["credentials_type"], p.credentialsType);
  EXPECT_EQ(f["ticket_id"], p.ticketId);
  EXPECT_EQ(f["transaction_id"], "TRX-0001");
  EXPECT_EQ(f["plate_number"], "B1234XYZ");
  EXPECT_EQ(f["gate_id"], "GATE-01");

  auto jobs = site().printer().Jobs();
  if (p.printed) {
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].decoded.qr, std::vector<std::string>{"TCK-0001"}) << jobs[0].decoded.Text();
    EXPECT_TRUE(jobs[0].decoded.cut);
  } else {
    EXPECT_TRUE(jobs.empty());
  }
  auto welcome = site().display().RequestsTo("/gate_in");
  ASSERT_FALSE(welcome.empty());
  EXPECT_EQ(welcome.back().json.value("message", ""), "Selamat Datang");
  // relay1 raises the barrier and relay2 lowers it. One rise of each means the vehicle got a
  // single open pulse and a single close pulse.
  EXPECT_EQ(site().Rises("relay1"), 1);
  EXPECT_EQ(site().Rises("relay2"), 1);
  EXPECT_EQ(site().Requests("/api/v2/gate/in/response")[0].Form()["id"], "TRX-0001");

  // Five milestones under one tracking code.
  ASSERT_TRUE(site().WaitRequest("/api/v2/gate/log/tracking", 5));
  // Sets make the check independent of arrival order and of repeats: orders has to cover 1 to 5
  // exactly, while a second tracking code would make codes.size() 2.
  std::set<std::string> orders, codes;
  for (const auto& r : site().Requests("/api/v2/gate/log/tracking")) {
    orders.insert(r.Form()["order"]);
    codes.insert(r.Form()["tracking_code"]);
  }
  EXPECT_EQ(orders, (std::set<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(codes.size(), 1u);
  auto state = site().Get("/api/v1/gate/get_gate_state");
  EXPECT_EQ(state.json.value("position", ""), "closed") << state.body;

  // The gate is ready for the next vehicle.
  err = site().EntryCycle(p.credential);
  ASSERT_TRUE(err.Ok()) << err.Text();
  // The request history is kept across cycles, so the second vehicle brings the count from 1 to 2.
  EXPECT_EQ(site().Requests("/api/v2/gate/in").size(), 2u);
}

// The lambda makes the row's name the test suffix, as in Entry/Admission.WholeCycle/NfcCard.
// GoogleTest needs these names unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Entry, Admission,
    testing::Values(CredentialCase{"TicketButton", Credential::TicketButton, "ticket", "", true},
                    CredentialCase{"NfcCard", Credential::NfcCard, "paymentcard", "6032260000000001", false},
                    CredentialCase{"QrTicket", Credential::QrTicket, "ticket", "QRT100001", false}),
    [](const testing::TestParamInfo<CredentialCase>& i) { return std::string(i.param.name); });

TEST_F(SiteTest, VehicleBackingOffResetsTheCycle) {
  StartGate();
  auto err = site().Arrive();
  ASSERT_TRUE(err.Ok()) << err.Text();
  // Leaving loop 1 before giving a credential is the backing off. The wait for the reset line has
  // to come before the checks for empty lists, which would otherwise pass before the gate had
  // reacted.
  site().Set("loop1", false);
  ASSERT_TRUE(site().WaitLog("reset control."));
  // Nothing was admitted, and the gate takes the next vehicle.
  EXPECT_TRUE(site().Requests("/api/v2/gate/in").empty());
  EXPECT_TRUE(site().Requests("/api/v2/gate/in/response").empty());
  EXPECT_EQ(site().Rises("relay1"), 0);
  err = site().EntryCycle(Credential::TicketButton);
  ASSERT_TRUE(err.Ok()) << err.Text();
}

// The steps share running totals: relay2 is expected at 0 while the vehicle is under the barrier,
// 1 after it has passed and 2 after the remote close. A step added in between shifts the later
// numbers.
TEST_F(SiteTest, RemoteOpenCloseAndReset) {
  StartGate();
  auto open =
      site().Post("/api/v1/gate/set_state", {{"state", "open"}, {"reason", "manual"}, {"plate_number", "B77OPS"}});
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(open.json.value("status", false), true) << open.body;
  ASSERT_TRUE(site().WaitRises("relay1", 1));
  ASSERT_TRUE(site().WaitLog("gate open from server/monitoring with reason: manual"));
  ASSERT_TRUE(site().display().WaitFor(
      [](const std::vector<sim::ScreenRequest>& rs) {
        // Searches the whole history, so a screen sent after the matching one does not hide it.
        for (const auto& r : rs)
          if (r.path == "/gate_in" && r.json.value("license_plate", "") == "B77OPS") return true;
        return false;
      },
      5s));
  // Read before BarrierUp: the open pulse has been given, but the barrier has not yet arrived at
  // the top.
  EXPECT_EQ(site().Get("/api/v1/gate/get_gate_state").json.value("position", ""), "opening");

  // The barrier is up; a vehicle under it keeps it from closing.
  ASSERT_TRUE(site().BarrierUp().Ok());
  site().Set("loop2", true);
  // The gate must have registered the vehicle before the close is posted, or the command could be
  // accepted.
  ASSERT_TRUE(site().WaitLog("loop 2 detected"));
  auto refused = site().Post("/api/v1/gate/set_state", {{"state", "close"}});
  EXPECT_EQ(refused.json.value("status", true), false);
  EXPECT_EQ(refused.json.value("message", ""), "can not close gate. a vehicle detected in front of gate");
  EXPECT_EQ(site().Rises("relay2"), 0);

  site().Set("loop2", false);
  ASSERT_TRUE(site().WaitLog("loop 2 released"));
  ASSERT_TRUE(site().WaitRises("relay2", 1)) << "the vehicle passed: the barrier closes by itself";
  ASSERT_TRUE(site().BarrierDown().Ok());
  ASSERT_TRUE(site().WaitLog("reset control."));
  // A close overlapping the running pulse would not be a pulse of its own.
  ASSERT_TRUE(site().pins().WaitLevel(site().Pin("relay2"), false, 2s));

  auto close = site().Post("/api/v1/gate/set_state", {{"state", "close"}});
  EXPECT_EQ(close.json.value("status", false), true) << close.body;
  ASSERT_TRUE(site().WaitRises("relay2", 2));

  // A reset with a vehicle waiting serves it again from the plate check.
  auto err = site().Arrive();
  ASSERT_TRUE(err.Ok()) << err.Text();
  auto reset = site().Post("/api/v1/gate/reset_transaction", {{"gate_id", "GATE-01"}});
  EXPECT_EQ(reset.json.value("status", false), true) << reset.body;
  // The arrival made the first plate check; the second one comes from the reset.
  ASSERT_TRUE(site().WaitRequest("/api/v2/gate/in/check-lpr", 2));
}

TEST_F(SiteTest, LockAndInvalidCommands) {
  StartGate();
  struct Case {
    const char* path;
    nlohmann::json body;
    bool ok;
    const char* message;
  };
  // Row order matters: the accepted lock is followed by two refused camera events, and the state
  // read after the loop must still be "lock".
  const Case cases[] = {
      {"/api/v1/gate/set_state", {{"state", "opened"}}, false, "invalid state"},
      {"/api/v1/gate/set_lock_state", {{"state", "locked"}}, false, "locked is invalid command"},
      {"/api/v1/gate/set_lock_state", {{"state", "lock"}}, true, "success"},
      {"/api/v1/gate/cv_loop_event",
       {{"loop_status", "fall"}, {"loop_type", "loop3"}},
       false,
       "cv as loop3 event failed: wrong loop type"},
      {"/api/v1/gate/cv_loop_event",
       {{"loop_status", "down"}, {"loop_type", "loop1"}},
       false,
       "cv as loop1 event failed: wrong loop status"},
  };
  for (const auto& c : cases) {
    auto a = site().Post(c.path, c.body);
    // A refused command is still answered with HTTP 200; the refusal shows in the body's status
    // and message.
    EXPECT_EQ(a.status, 200) << c.path;
    // The fallback is the opposite of the expected value, so an answer without the field fails
    // too. For "opened" false is expected, and a missing status reads as true.
    EXPECT_EQ(a.json.value("status", !c.ok), c.ok) << c.path << " " << a.body;
    EXPECT_EQ(a.json.value("message", ""), c.message) << c.path << " " << a.body;
  }
  auto state = site().Get("/api/v1/gate/get_gate_state");
  EXPECT_EQ(state.json.value("state", ""), "lock") << state.body;
  // Locking does not move the barrier, and the configuration file stays usable.
  EXPECT_EQ(site().Rises("relay1"), 0);
  EXPECT_EQ(site().Rises("relay2"), 0);
  auto unlock = site().Post("/api/v1/gate/set_lock_state", {{"state", "unlock"}});
  EXPECT_EQ(unlock.json.value("status", false), true) << unlock.body;
  EXPECT_EQ(site().Get("/api/v1/gate/get_gate_state").json.value("state", ""), "unlock");
}

TEST_F(SiteTest, CameraLoopEventsDriveTheCycle) {
  StartGate();
  // "fall" reports a vehicle coming onto the loop and "rise" reports it leaving. No loop pin is
  // set in this test.
  auto fall = site().Post("/api/v1/gate/cv_loop_event", {{"loop_status", "fall"}, {"loop_type", "loop1"}});
  EXPECT_EQ(fall.json.value("status", false), true) << fall.body;
  EXPECT_EQ(fall.json.value("message", ""), "cv as loop1 event success");
  // The handler ran the plate check before answering.
  EXPECT_EQ(site().Requests("/api/v2/gate/in/check-lpr").size(), 1u);

  // A repeated fall is answered with success but dropped, so the count of plate checks stays at 1.
  auto again = site().Post("/api/v1/gate/cv_loop_event", {{"loop_status", "fall"}, {"loop_type", "loop1"}});
  EXPECT_EQ(again.json.value("status", false), true) << again.body;
  EXPECT_TRUE(site().WaitLog("Loop 1 already in fall state, ignore CV trigger"));
  EXPECT_EQ(site().Requests("/api/v2/gate/in/check-lpr").size(), 1u);

  // The camera's vehicle takes a ticket and drives through; the loops are the camera's.
  site().Press("ticket");
  ASSERT_TRUE(site().WaitRises("relay1", 1));
  ASSERT_TRUE(site().printer().WaitJobs(1, 5s));
  ASSERT_TRUE(site().BarrierUp().Ok());
  // The order is that of a vehicle driving through: off loop 1, onto loop 2, off loop 2. The
  // closing pulse on relay2 is awaited after the last of them.
  for (auto [status, type] : {std::pair{"rise", "loop1"}, {"fall", "loop2"}, {"rise", "loop2"}}) {
    auto a = site().Post("/api/v1/gate/cv_loop_event", {{"loop_status", status}, {"loop_type", type}});
    EXPECT_EQ(a.json.value("status", false), true) << type << " " << status << ": " << a.body;
  }
  ASSERT_TRUE(site().WaitRequest("/api/v2/gate/in/response"));
  ASSERT_TRUE(site().WaitRises("relay2", 1));
  ASSERT_TRUE(site().BarrierDown().Ok());
  ASSERT_TRUE(site().WaitLog("reset control."));
  auto state = site().Get("/api/v1/gate/get_gate_state");
  EXPECT_EQ(state.json.value("position", ""), "closed") << state.body;
}

// Staff resetting the gate while a vehicle waits: each reset hands the vehicle a new watch, which
// raises its help request when the vehicle stays too long.
TEST_F(SiteTest, ResetsKeepTheWaitingVehiclesWatch) {
  auto o = Options();
  // A short limit lets the watch run out within the 8 s wait for the help request. It has to be
  // set before StartGate takes the options.
  o.properties["max_life_cycle_duration"] = "3";
  StartGate(o);
  auto err = site().Arrive();
  ASSERT_TRUE(err.Ok()) << err.Text();
  for (int i = 1; i <= 3; ++i) {
    auto reset = site().Post("/api/v1/gate/reset_transaction", {{"gate_id", "GATE-01"}});
    EXPECT_EQ(reset.json.value("status", false), true) << reset.body;
    // One plate check from the arrival plus one for each reset so far: 2, 3, then 4. Waiting here
    // also keeps the next reset from being posted before this one has reached the plate check.
    ASSERT_TRUE(site().WaitRequest("/api/v2/gate/in/check-lpr", 1 + i));
  }
  ASSERT_TRUE(site().WaitRequest("/api/v2/gate/ask-help", 1, 8s));
  EXPECT_EQ(site().Requests("/api/v2/gate/ask-help")[0].Form()["type"], "emergency_cyclemonitor");
  // Searched last, so that the log covers all three resets and the help request; npos means the
  // line was not written.
  EXPECT_EQ(site().Log().find("cycle monitor stopped because regenerate"), std::string::npos);
}

}  // namespace
