// The gate control driven through the simulated site: pins, fake back office, display stand-in,
// printer and scanner twins.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using harness::Pins;
using harness::WaitUntil;

class Entry : public harness::Site {};

// Spaces events of one kind: the GPIO handler drops a repeat within a second.
void Settle() {
  std::this_thread::sleep_for(1100ms);
}

TEST_F(Entry, TicketButtonAdmitsAVehicleThroughAWholeCycle) {
  Start("in");
  ArriveAndCheck();
  ASSERT_TRUE(WaitLog("in date local: "));
  auto lpr = Requests("/api/v2/gate/in/check-lpr")[0].Form();
  EXPECT_EQ(lpr["gate_id"], "GATE-01");
  EXPECT_EQ(lpr["source"], "MANLESS");

  Set(Pins::kTicket, true);
  Hold();
  Set(Pins::kTicket, false);
  ASSERT_TRUE(WaitRequest("/api/v2/gate/in"));
  auto gateIn = Requests("/api/v2/gate/in")[0].Form();
  EXPECT_EQ(gateIn["credentials_type"], "ticket");
  EXPECT_EQ(gateIn["ticket_id"], "");
  EXPECT_EQ(gateIn["transaction_id"], "TRX-0001");
  EXPECT_EQ(gateIn["plate_number"], "B1234XYZ");

  ASSERT_TRUE(printer->WaitJobs(1, 3s));
  auto job = printer->Jobs()[0];
  ASSERT_FALSE(job.decoded.qr.empty());
  EXPECT_EQ(job.decoded.qr[0], "TCK-0001");
  ASSERT_TRUE(WaitRises(Pins::kRelayOpen, 1));
  ASSERT_TRUE(WaitUntil([&] { return Played("selamat_datang.mp3"); }));
  ASSERT_TRUE(WaitLog("print operation success"));
  EXPECT_TRUE(c->cycle().flags().GetTransactionStatus());
  EXPECT_TRUE(c->cycle().flags().GetPrintedStatus());
  auto last = display.LastScreen();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->json.value("message", ""), "Selamat Datang");

  // Barrier up, vehicle crosses, barrier down.
  Set(Pins::kLimitDown, false);
  Set(Pins::kLimitUp, true);
  ASSERT_TRUE(WaitUntil([&] { return c->cycle().flags().GetGatePosition() == "opened"; }));
  Set(Pins::kLoop1, false);
  ASSERT_TRUE(WaitRequest("/api/v2/gate/in/response"));
  EXPECT_EQ(Requests("/api/v2/gate/in/response")[0].Form()["id"], "TRX-0001");
  Set(Pins::kLoop2, true);
  std::this_thread::sleep_for(700ms);
  Set(Pins::kLoop2, false);
  ASSERT_TRUE(WaitRises(Pins::kRelayClose, 1));
  EXPECT_EQ(c->cycle().flags().GetGatePosition(), "closing");
  Set(Pins::kLimitUp, false);
  Set(Pins::kLimitDown, true);
  ASSERT_TRUE(WaitLog("reset control."));
  EXPECT_EQ(c->cycle().flags().GetGatePosition(), "closed");
  EXPECT_FALSE(c->cycle().flags().GetTransactionStatus());
  EXPECT_EQ(c->cycle().flags().GetGateInState(), config::Ready);
  EXPECT_TRUE(c->cycle().current().TicketId.empty());

  // Five milestones under one tracking code.
  ASSERT_TRUE(WaitRequest("/api/v2/gate/log/tracking", 5));
  std::set<std::string> orders, codes;
  for (const auto& r : Requests("/api/v2/gate/log/tracking")) {
    auto f = r.Form();
    orders.insert(f["order"]);
    codes.insert(f["tracking_code"]);
  }
  EXPECT_EQ(orders, (std::set<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(codes.size(), 1u);
}

TEST_F(Entry, PrintFailureCancelsTheGateInAndCallsStaff) {
  Start("in");
  printer->Unplug();
  ArriveAndCheck();
  ASSERT_TRUE(WaitLog("in date local: "));
  Set(Pins::kTicket, true);
  Hold();
  Set(Pins::kTicket, false);
  ASSERT_TRUE(WaitRequest("/api/v2/gate/delete-transaction"));
  EXPECT_EQ(Requests("/api/v2/gate/delete-transaction")[0].Form()["transaction_id"], "TRX-0001");
  ASSERT_TRUE(WaitAlert("419"));
  EXPECT_EQ(AlertsWithCode("419")[0],
            "Gagal cetak tiket, sedang memanggil petugas.\nMohon tempelkan kartu prepaid jika ada!");
  ASSERT_TRUE(WaitUntil([&] {
    auto t = HelpTypes();
    return std::find(t.begin(), t.end(), "emergency_printer") != t.end();
  }));
  EXPECT_EQ(Rises(Pins::kRelayOpen), 0);
  EXPECT_FALSE(c->cycle().flags().GetTransactionStatus());
  // The gate-in was taken back: the prepaid card the alert asks for is accepted.
  ASSERT_TRUE(WaitUntil([&] { return c->cycle().flags().GetGateInState() == config::Ready; }));
  EXPECT_TRUE(c->flow().serverNfcInHandler(1, "raw", "BRI Brizzi", "6013").Ok());
  ASSERT_TRUE(WaitRises(Pins::kRelayOpen, 1));
  ASSERT_EQ(Requests("/api/v2/gate/in").size(), 2u);
  EXPECT_EQ(Requests("/api/v2/gate/in")[1].Form()["credentials_type"], "paymentcard");
  EXPECT_EQ(Log().find("gate in process is taken by another process"), std::string::npos);
}

TEST_F(Entry, VehicleBackingOffResetsTheCycle) {
  Start("in");
  ArriveAndCheck();
  ASSERT_TRUE(WaitLog("in date local: "));
  Settle();
  Set(Pins::kLoop1, false);
  ASSERT_TRUE(WaitLog("reset control."));
  EXPECT_EQ(c->cycle().flags().GetCheckLprState(), config::Ready);
  EXPECT_FALSE(c->cycle().flags().GetLPRCheckedStatus());
  EXPECT_TRUE(Requests("/api/v2/gate/in").empty());
  EXPECT_TRUE(Requests("/api/v2/gate/in/response").empty());
  EXPECT_EQ(Rises(Pins::kRelayOpen), 0);
}

// A long announcement (code 120) and the vehicle backing off during it: the release that follows
// belongs to the ended cycle and must not open the barrier for whoever comes next.
TEST_F(Entry, ReleaseAfterAnAnnouncementStaysInItsCycle) {
  Start("in");
  {
    std::lock_guard<std::mutex> lk(record->mu);
    record->holdIpl = true;
  }
  AnswerCheckLpr(120);
  ArriveAndCheck();
  {
    std::unique_lock<std::mutex> lk(record->mu);
    ASSERT_TRUE(record->iplCv.wait_for(lk, 10s, [&] { return record->iplPlaying; }));
  }
  c->events().resetControl("reset");
  {
    std::lock_guard<std::mutex> lk(record->mu);
    record->holdIpl = false;
  }
  record->iplCv.notify_all();
  ASSERT_TRUE(WaitLog("transaction success ignored: its cycle has ended"));
  EXPECT_EQ(Rises(Pins::kRelayOpen), 0);
  EXPECT_FALSE(c->cycle().flags().GetTransactionStatus());
  EXPECT_EQ(c->cycle().flags().GetCheckLprState(), config::Ready) << "the next cycle's step is untouched";
}

// With alerts held at the display (each bounded at 5 s), rows that speak or set their state first
// do so at once: plate code 112 (state, prompt, alert) and gate-in 418 (prompt, alert).
TEST_F(Entry, ResultRowsRunInTheirOwnOrder) {
  Start("in");
  display.SetFault(sim::DisplayFault::Hang, "/alert");
  AnswerCheckLpr(112);
  ArriveAndCheck();
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Played("silahkan_tap_kartu_atau_tekan_tombol_tiket") &&
               c->cycle().flags().GetCheckLprState() == config::Done;
      },
      10s));
  EXPECT_EQ(Log().find("Failed to send request"), std::string::npos) << "heard before the alert gave up";

  auto failures = [&] {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find("Failed to send request"); at != std::string::npos;
         at = log.find("Failed to send request", at + 1))
      ++n;
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return failures() == 1; }, 10s));  // the 112 alert gave up
  AnswerGateIn(418);
  c->events().ticketButtonHandler();
  ASSERT_TRUE(WaitUntil([&] { return Played("jumalah_kendaraan_rawat_inap_anda_penuh"); }, 10s));
  EXPECT_EQ(failures(), 1u) << "heard before the alert gave up";
  display.SetFault(sim::DisplayFault::None);
  c->events().waitTicketButton();
}

TEST_F(Entry, BouncingVehicleStartsNothing) {
  Start("in", {{"check_lpr_delay", "600"}});
  Set(Pins::kLoop1, true);
  std::this_thread::sleep_for(250ms);
  Set(Pins::kLoop1, false);
  ASSERT_TRUE(WaitLog("loop 1 bouncing detected"));
  EXPECT_TRUE(Requests("/api/v2/gate/in/check-lpr").empty());
}

TEST_F(Entry, CardReportsFromTheNfcService) {
  Start("in");
  // An unsupported card is refused even without a vehicle; a supported one without a vehicle is
  // only logged.
  EXPECT_TRUE(c->flow().serverNfcInHandler(1, "raw", "bca flazz", "6032").Ok());
  ASSERT_TRUE(WaitAlert("420"));
  EXPECT_TRUE(c->flow().serverNfcInHandler(1, "raw", "BCA Flazz", "6032").Ok());
  ASSERT_TRUE(WaitLog("detected card number, but no vehicle detected"));
  EXPECT_TRUE(Requests("/api/v2/gate/in").empty());

  // Heartbeats.
  EXPECT_EQ(c->flow().serverUpdateNfcStatusHandler(0).Text(), "status should be 1");
  EXPECT_TRUE(c->flow().serverUpdateNfcStatusHandler(1).Ok());
  EXPECT_GT(c->cycle().flags().GetLastUpdate(), 0);

  // Two cards in quick succession: the second is refused while the first gate-in runs.
  AnswerGateIn(200, 500ms);
  ArriveAndCheck();
  ASSERT_TRUE(WaitLog("in date local: "));
  ASSERT_TRUE(WaitUntil([&] { return c->cycle().current().LprDetected; }));
  std::thread first([&] { c->flow().serverNfcInHandler(1, "raw", "BRI Brizzi", "6013"); });
  ASSERT_TRUE(WaitUntil([&] { return c->cycle().flags().GetGateInState() == config::Processing; }));
  c->flow().serverNfcInHandler(1, "raw", "BNI Tapcash", "7777");
  first.join();
  ASSERT_TRUE(WaitLog("gate in process is taken by another process"));
  ASSERT_EQ(Requests("/api/v2/gate/in").size(), 1u);
  auto f = Requests("/api/v2/gate/in")[0].Form();
  EXPECT_EQ(f["credentials_type"], "paymentcard");
  EXPECT_EQ(f["ticket_id"], "6013");
  ASSERT_TRUE(WaitRises(Pins::kRelayOpen, 1));
  EXPECT_EQ(c->cycle().flags().GetGateInState(), config::Done);
  EXPECT_TRUE(printer->Jobs().empty());  // no ticket for a card entry
}

TEST_F(Entry, QrTicketsAtTheEntry) {
  Start("in");
  ArriveAndCheck();
  ASSERT_TRUE(WaitLog("in date local: "));
  // A ticket already used: refused, another credential may follow.
  AnswerGateIn(414);
  ASSERT_TRUE(scanner->Type("TICKET0001"));
  ASSERT_TRUE(WaitAlert("414"));
  ASSERT_TRUE(WaitUntil([&] { return c->cycle().flags().GetGateInState() == config::Ready; }));
  EXPECT_EQ(Rises(Pins::kRelayOpen), 0);
  // Code 121 admits the vehicle.
  AnswerGateIn(121);
  ASSERT_TRUE(scanner->Type("TICKET0002"));
  ASSERT_TRUE(WaitRises(Pins::kRelayOpen, 1));
  ASSERT_TRUE(WaitUntil([&] { return c->cycle().flags().GetGateInState() == config::Done; }));
  auto f = Requests("/api/v2/gate/in").back().Form();
  EXPECT_EQ(f["credentials_type"], "ticket");
  EXPECT_EQ(f["ticket_id"], "TICKET0002");
  EXPECT_EQ(c->cycle().current().TicketId, "TCK-0002");
}

struct CodeCase {
  int code;
  std::string alert;  // expected alert message, empty for none
  config::State stateAfter;
  bool admitted;
  std::string prompt;
};

void PrintTo(const CodeCase& c, std::ostream* os) {
  *os << "code " << c.code;
}

class PlateCheckCodes : public harness::Site, public testing::WithParamInterface<CodeCase> {};

TEST_P(PlateCheckCodes, EntryGate) {
  const auto& p = GetParam();
  AnswerCheckLpr(p.code);
  Start("in");
  ArriveAndCheck();
  if (!p.alert.empty()) {
    ASSERT_TRUE(WaitAlert(std::to_string(p.code)));
    EXPECT_EQ(AlertsWithCode(std::to_string(p.code))[0], p.alert);
  }
  if (p.admitted) {
    ASSERT_TRUE(WaitRises(Pins::kRelayOpen, 1));
    ASSERT_TRUE(WaitUntil([&] { return c->cycle().flags().GetTransactionStatus(); }));
  }
  if (!p.prompt.empty()) {
    ASSERT_TRUE(WaitUntil([&] { return Played(p.prompt); }));
  }
  ASSERT_TRUE(WaitUntil([&] { return c->cycle().flags().GetCheckLprState() == p.stateAfter; }))
      << c->cycle().flags().GetCheckLprState();
  if (!p.admitted) {
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Rises(Pins::kRelayOpen), 0);
  }
  if (p.code == 120) {
    std::lock_guard<std::mutex> lk(record->mu);
    EXPECT_EQ(record->iplAnnouncements, (std::vector<std::vector<std::string>>{{"5000"}}));
  }
  if (p.code == 311) {
    EXPECT_FALSE(c->cycle().flags().GetLPRCheckedStatus());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, PlateCheckCodes,
    testing::Values(CodeCase{111, "Silahkan tempelkan kartu atau tekan tombol tiket\nB1234XYZ", config::Done, false,
                             "silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3"},
                    CodeCase{120, "Mohon melakukan pembayaran IPL", config::Done, true, "selamat_datang.mp3"},
                    CodeCase{121, "", config::Done, true, "selamat_datang.mp3"},
                    CodeCase{311, "Plat nomor tidak terdeteksi\nSilahkan tekan tombol bantuan untuk memanggil petugas",
                             config::Ready, false, "maaf_plat_nomor_anda_tidak_terdeteksi.mp3"},
                    CodeCase{412, "Status kendaraan masih di dalam, tekan tombol bantuan untuk memanggil petugas",
                             config::Processing, false, ""}),
    [](const testing::TestParamInfo<CodeCase>& i) { return "Code" + std::to_string(i.param.code); });

TEST_F(Entry, HelpButtonChoosesItsType) {
  Start("in");
  auto press = [&] {
    Set(Pins::kEmergency, true);
    Hold();
    Set(Pins::kEmergency, false);
  };
  // A recognised plate: a plain call for help.
  ArriveAndCheck();
  ASSERT_TRUE(WaitLog("in date local: "));
  press();
  ASSERT_TRUE(WaitUntil([&] { return HelpTypes().size() == 1; }));
  EXPECT_EQ(HelpTypes()[0], "help");
  ASSERT_TRUE(WaitUntil([&] {
    auto last = display.LastScreen();
    return last && last->json.value("message", "") == "Berhasil memanggil petugas. Mohon tunggu...";
  }));

  // Next vehicle, whose plate the cameras could not read: staff are asked for the plate.
  Set(Pins::kLoop1, false);
  ASSERT_TRUE(WaitLog("reset control."));
  AnswerCheckLpr(311, "", 0);
  Settle();
  ArriveAndCheck();
  ASSERT_TRUE(WaitAlert("311"));
  ASSERT_TRUE(WaitUntil([&] { return c->cycle().flags().GetCheckLprState() == config::Ready; }));
  Settle();
  press();
  ASSERT_TRUE(WaitUntil([&] { return HelpTypes().size() == 2; }));
  EXPECT_EQ(HelpTypes()[1], "lpr");
  auto f = Requests("/api/v2/gate/ask-help")[1].Form();
  EXPECT_EQ(f["transaction_id"], "TRX-0001");
  EXPECT_EQ(f["lpr_data"], "LPR-0001");
  EXPECT_EQ(f["title"], "");

  // The back office cannot take the call.
  backoffice.Answer("POST", "/api/v2/gate/ask-help", sim::JsonReply({{"code", 500}, {"message", "down"}}));
  Settle();
  press();
  ASSERT_TRUE(WaitAlert("913"));
  EXPECT_EQ(AlertsWithCode("913")[0], "Gagal memanggil Petugas");
}

TEST_F(Entry, BarrierThatDoesNotOpenCallsForHelpOnce) {
  Start("in");
  api::GateStateCommand open;
  open.state = "open";
  open.reason = "manual";
  ASSERT_TRUE(c->commands().serverSetGateState(open).Ok());
  ASSERT_TRUE(WaitRises(Pins::kRelayOpen, 1));
  ASSERT_TRUE(WaitLog("fail to open gate", 12s));
  ASSERT_TRUE(WaitUntil([&] {
    auto t = HelpTypes();
    return std::count(t.begin(), t.end(), "emergency_failgateopen") == 1;
  }));
  auto f = Requests("/api/v2/gate/ask-help").back().Form();
  EXPECT_EQ(f["title"], "Sistem gagal membuka barrier di Gate Masuk 1 Lokasi Uji");
  // The watch goes on and sees the barrier arrive.
  Set(Pins::kLimitDown, false);
  Set(Pins::kLimitUp, true);
  ASSERT_TRUE(WaitLog("gate opened"));
  auto t = HelpTypes();
  EXPECT_EQ(std::count(t.begin(), t.end(), "emergency_failgateopen"), 1);
}

TEST_F(Entry, VehicleUnderAClosingArmReopensIt) {
  Start("in");
  Set(Pins::kLimitDown, false);  // the barrier stands up
  Hold();
  api::GateStateCommand close;
  close.state = "close";
  ASSERT_TRUE(c->commands().serverSetGateState(close).Ok());
  ASSERT_TRUE(WaitRises(Pins::kRelayClose, 1));
  EXPECT_EQ(c->cycle().flags().GetGatePosition(), "closing");
  Set(Pins::kLoop2, true);
  ASSERT_TRUE(WaitLog("loop 2 redetected while closing gate"));
  ASSERT_TRUE(WaitRises(Pins::kRelayOpen, 1));
  EXPECT_EQ(c->cycle().flags().GetGatePosition(), "opening");
}

TEST_F(Entry, ForcedLiftCallsStaffButAControllerOpeningDoesNot) {
  Start("in");
  // Let the barrier report itself down once, so the position reads "closed".
  Set(Pins::kLimitDown, false);
  Settle();
  Set(Pins::kLimitDown, true);
  ASSERT_TRUE(WaitUntil([&] { return c->cycle().flags().GetGatePosition() == "closed"; }));
  Settle();
  Set(Pins::kLimitDown, false);
  ASSERT_TRUE(WaitLog("thief detected from limit top fall event"));
  ASSERT_TRUE(WaitUntil([&] { return HelpTypes().size() == 1; }));
  EXPECT_EQ(HelpTypes()[0], "emergency_gateforcedopen");

  Set(Pins::kLimitDown, true);
  ASSERT_TRUE(WaitUntil([&] { return c->cycle().flags().GetGatePosition() == "closed"; }));
  Settle();
  c->context().openGate();
  Set(Pins::kLimitDown, false);
  ASSERT_TRUE(WaitLog("limit down rise, last gate position: opening"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(HelpTypes().size(), 1u);
}

// Threads of this process with the given name.
int Threads(const std::string& name) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    n += comm == name;
  }
  return n;
}

int Count(const std::vector<std::string>& v, const std::string& x) {
  return static_cast<int>(std::count(v.begin(), v.end(), x));
}

// An answer for a vehicle that has backed off loop 1 belongs to no one: it opens nothing, its
// gate-in is taken back, and the next vehicle's card is accepted.
TEST_F(Entry, LateGateInAnswerIsCancelledAndChangesNothing) {
  Start("in");
  AnswerGateIn(200, 1500ms);
  ArriveAndCheck();
  ASSERT_TRUE(WaitUntil([&] { return c->cycle().current().LprDetected; }));
  std::thread card([&] { c->flow().serverNfcInHandler(1, "raw", "BRI Brizzi", "6013"); });
  ASSERT_TRUE(WaitUntil([&] { return c->cycle().flags().GetGateInState() == config::Processing; }));
  Set(Pins::kLoop1, false);
  ASSERT_TRUE(WaitLog("reset control."));
  card.join();
  ASSERT_TRUE(WaitRequest("/api/v2/gate/delete-transaction"));
  EXPECT_EQ(Requests("/api/v2/gate/delete-transaction")[0].Form()["transaction_id"], "TRX-0001");
  EXPECT_EQ(Rises(Pins::kRelayOpen), 0);
  EXPECT_FALSE(c->cycle().flags().GetTransactionStatus());
  EXPECT_EQ(c->cycle().flags().GetGateInState(), config::Ready);
  EXPECT_TRUE(c->cycle().current().TicketId.empty());

  AnswerGateIn(200);
  Settle();
  ArriveAndCheck();
  ASSERT_TRUE(WaitUntil([&] { return c->cycle().current().LprDetected; }));
  c->flow().serverNfcInHandler(1, "raw", "BNI Tapcash", "7777");
  ASSERT_TRUE(WaitRises(Pins::kRelayOpen, 1));
  EXPECT_EQ(Log().find("transaction already created"), std::string::npos);
}

// While the ticket button's gate-in runs, the inputs are still sampled: a vehicle under the arm
// stops a remote close.
TEST_F(Entry, InputsStayLiveWhileTheTicketButtonIsHandled) {
  Start("in");
  AnswerGateIn(200, 1500ms);
  ArriveAndCheck();
  ASSERT_TRUE(WaitUntil([&] { return c->cycle().current().LprDetected; }));
  Set(Pins::kTicket, true);
  Hold();
  Set(Pins::kTicket, false);
  ASSERT_TRUE(WaitUntil([&] { return c->cycle().flags().GetGateInState() == config::Processing; }));
  Set(Pins::kLoop2, true);
  ASSERT_TRUE(WaitUntil([&] { return c->context().loop2Occupied(); }, 1000ms));
  api::GateStateCommand close;
  close.state = "close";
  EXPECT_EQ(c->commands().serverSetGateState(close).Text(), "can not close gate. a vehicle detected in front of gate");
  EXPECT_EQ(Rises(Pins::kRelayClose), 0);
}

// A barrier whose upper limit switch never answers: one watch, however many commands, and one
// help request per command.
TEST_F(Entry, RepeatedOpenCommandsShareOneWatch) {
  Start("in");
  api::GateStateCommand open;
  open.state = "open";
  open.reason = "manual";
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(c->commands().serverSetGateState(open).Ok());
    ASSERT_TRUE(WaitRises(Pins::kRelayOpen, i));
    ASSERT_TRUE(WaitUntil([&] { return !pins->State(Pins::kRelayOpen).level; }));  // pulse over
  }
  EXPECT_EQ(Threads("open-watch"), 1);
  ASSERT_TRUE(WaitUntil([&] { return Count(HelpTypes(), "emergency_failgateopen") == 3; }, 14s));
  EXPECT_EQ(Threads("open-watch"), 1);
  Set(Pins::kLimitDown, false);
  Set(Pins::kLimitUp, true);
  ASSERT_TRUE(WaitLog("gate opened"));
  ASSERT_TRUE(WaitUntil([&] { return Threads("open-watch") == 0; }));
}

// A printed code that reads "restart" is a ticket like any other.
TEST_F(Entry, ScannedRestartIsATicketNotALostScanner) {
  Start("in");
  AnswerGateIn(414);
  ArriveAndCheck();
  ASSERT_TRUE(WaitUntil([&] { return c->cycle().current().LprDetected; }));
  ASSERT_TRUE(scanner->Type("restart"));
  ASSERT_TRUE(WaitRequest("/api/v2/gate/in"));
  EXPECT_EQ(Requests("/api/v2/gate/in")[0].Form()["ticket_id"], "restart");
  ASSERT_TRUE(WaitAlert("414"));
  EXPECT_TRUE(AlertsWithCode("715").empty());
  EXPECT_TRUE(HelpTypes().empty());
  std::lock_guard<std::mutex> lk(record->mu);
  EXPECT_TRUE(record->exits.empty());
}

// The driver's call-for-help alert runs beside the plate check: a display that holds it never
// delays the plate check's result.
TEST_F(Entry, SlowAlertNeverHoldsUpThePlateCheck) {
  AnswerCheckLpr(121, "B1234XYZ", 1, 1500ms);
  Start("in");
  c->setWaitLimit(1);  // the alert goes out before the answer comes
  ArriveAndCheck();
  display.SetFault(sim::DisplayFault::Hang);
  bool opened = WaitRises(Pins::kRelayOpen, 1, 3500ms);
  display.SetFault(sim::DisplayFault::None);
  EXPECT_TRUE(opened);
}

// A plate check that fails before any result code tells the driver to call for help, once, and
// leaves the cycle as it is.
TEST_F(Entry, PlateCheckWithoutAResultCodeAsksForHelp) {
  const std::vector<sim::Reply> failures = {sim::Reply{200, "<html>busy</html>", "text/html", 0ms},
                                            sim::Reply{502, "", "text/plain", 0ms}};
  Start("in");
  for (size_t i = 0; i < failures.size(); ++i) {
    backoffice.Answer("POST", "/api/v2/gate/in/check-lpr", failures[i]);
    if (i > 0) {
      Set(Pins::kLoop1, false);
      ASSERT_TRUE(WaitLog("reset control."));
      Settle();
    }
    size_t before = AlertsWithCode("911").size();
    ArriveAndCheck();
    ASSERT_TRUE(WaitUntil([&] { return AlertsWithCode("911").size() == before + 1; }, 1500ms)) << i;
    EXPECT_EQ(AlertsWithCode("911").back(), "Silakan tekan tombol bantuan untuk memanggil petugas");
    EXPECT_EQ(c->cycle().flags().GetCheckLprState(), config::Processing);
    EXPECT_TRUE(c->cycle().flags().GetLPRCheckedStatus());
    EXPECT_EQ(Rises(Pins::kRelayOpen), 0);
  }
}

}  // namespace

namespace {

// Operators may lock and unlock from several request threads at once; the answer is always one of
// the two states.
TEST_F(Entry, LockCommandsFromSeveralThreads) {
  Start("in");
  auto toggle = [&](const std::string& state) {
    for (int i = 0; i < 20; ++i) c->commands().serverSetGateLockState(state);
  };
  std::thread a(toggle, "lock"), b(toggle, "unlock");
  a.join();
  b.join();
  auto lock = c->commands().serverGetGateStateHandler().value.lockState;
  EXPECT_TRUE(lock == "lock" || lock == "unlock") << lock;
}

}  // namespace
