// The payment session driving the reader twin over a pseudo-terminal.
#include "payment/sti.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "config/global.h"
#include "sim/cardreader/cardreader.h"

namespace payment {
namespace {

using Twin = sim::CardReaderTwin;
using namespace std::chrono_literals;

// Polls every 10 ms on the calling thread. The predicate is tested before the clock, so a
// condition met during the last sleep still counts. A time-out returns false and fails nothing by
// itself, so callers wrap it in ASSERT_TRUE.
template <class Pred>
bool WaitUntil(Pred p, std::chrono::milliseconds within = 8000ms) {
  auto end = std::chrono::steady_clock::now() + within;
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct Alert {
  std::string message, code, icon;
};

struct Deduction {
  std::string type, number;
  std::uint32_t balance;
  std::string settlement, err;
};

// What the gate control would see. Shared, because the session's background alerts may outlive
// a test body by a moment.
struct Recorder {
  // Guards the three vectors, which session callbacks fill while the test reads them. The atomics
  // below need no lock: the two counters are written by callbacks, and the three flags are the
  // inputs a test sets to play vehicle, plate and finished transaction.
  std::mutex mu;
  std::vector<Alert> alerts;
  std::vector<std::string> reads;
  std::vector<Deduction> deductions;
  std::atomic<int> loop1Polls{0};
  std::atomic<int> serialErrors{0};
  std::atomic<bool> loop1{true}, lpr{true}, done{false};

  // Returns a copy, so the caller can walk it while the session keeps adding alerts.
  std::vector<Alert> Alerts() {
    std::lock_guard<std::mutex> lk(mu);
    return alerts;
  }
  std::vector<Deduction> Deductions() {
    std::lock_guard<std::mutex> lk(mu);
    return deductions;
  }
  std::size_t ReadCount() {
    std::lock_guard<std::mutex> lk(mu);
    return reads.size();
  }
  // Works on the copy from Alerts(). It takes `mu` itself, so it must not be called with `mu`
  // held: the mutex is not recursive.
  bool HasAlert(const std::string& code) {
    for (const auto& a : Alerts())
      if (a.code == code) return true;
    return false;
  }
};

const Icons kIcons{"http://icons/ScannerTidakTerhubung.svg", "http://icons/PembayaranQRIS.svg"};

class StiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's logs, which
    // TearDown deletes.
    logDir = std::filesystem::temp_directory_path() / ("sti-test-" + std::to_string(::getpid()));
    config::global::GlobalLogPath = (logDir / "log_files").string();
    config::global::GlobalSTILogPath = (logDir / "log_STI").string();
    config::global::GlobalGateID = "gate";
    std::string err;
    twin = Twin::Start(&err);
    ASSERT_TRUE(twin) << err;
    // The same key that Open() passes in upper case, so the case of the hex digits must not
    // matter.
    twin->SetKey("00112233445566778899aabbccddeeff");
    twin->SetMidTid("00112233445566ff", "0a0b0c0d");
  }

  // Goes from user to resource: the loop is stopped and the handle dropped before the twin at the
  // other end of the line is destroyed, and the log directory goes last.
  void TearDown() override {
    sti.Stop();
    sti = STI();
    twin.reset();
    std::filesystem::remove_all(logDir);
  }

  void Open() {
    // A local copy lets the lambdas hold the shared_ptr itself. Capturing the fixture instead
    // would leave a late alert with a dangling pointer.
    auto r = rec;
    auto s = STI::Initialize(
        "00112233445566778899AABBCCDDEEFF", twin->Path(), [r](const base::Error&) { ++r->serialErrors; },
        [r] { return r->lpr.load(); },
        [r](const std::string& m, const std::string& c, const std::string& i) {
          std::lock_guard<std::mutex> lk(r->mu);
          r->alerts.push_back({m, c, i});
          return base::Error();
        },
        kIcons);
    // A failed ASSERT leaves only this helper, not the test that called it. That is why each test
    // checks HasFatalFailure() right after Open().
    ASSERT_FALSE(s.err) << s.err.Text();
    sti = s.value;
    sti.SetLoop1([r] {
      ++r->loop1Polls;
      return r->loop1.load();
    });
    sti.SetTransactionStatus([r] { return r->done.load(); });
    sti.SetReadcardCb([r](const std::string& type, const std::string& number, std::uint32_t balance) {
      std::lock_guard<std::mutex> lk(r->mu);
      r->reads.push_back(type + "|" + number + "|" + std::to_string(balance));
    });
    sti.SetDeductCb([r](const std::string& type, const std::string& number, std::uint32_t balance,
                        const std::string& settlement, const base::Error& err) {
      std::lock_guard<std::mutex> lk(r->mu);
      r->deductions.push_back({type, number, balance, settlement, err.Text()});
    });
    // Reads `amount` at the time of each call, so a test can change the price between two
    // deductions without setting a new callback.
    sti.SetTempTransaction([this]() -> base::Result<std::uint32_t> { return {amount.load(), {}}; });
  }

  // Lets the loop run `rounds` more rounds that reached the loop-1 check.
  void AwaitRounds(int rounds) {
    // Counts from the present value, so the polls waited for come after any flag the caller has
    // just set. It also proves the loop is alive, without which a test that expects no reader
    // command would pass for the wrong reason.
    int from = rec->loop1Polls;
    ASSERT_TRUE(WaitUntil([&] { return rec->loop1Polls >= from + rounds; }));
  }

  std::filesystem::path logDir;
  std::unique_ptr<Twin> twin;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::atomic<std::uint32_t> amount{3000};
  STI sti;
};

TEST_F(StiTest, ReaderMissingOrRefusingGives717) {
  auto r = rec;
  auto ui = [r](const std::string& m, const std::string& c, const std::string& i) {
    std::lock_guard<std::mutex> lk(r->mu);
    r->alerts.push_back({m, c, i});
    return base::Error();
  };
  // The port cannot be opened: the serial error callback runs once, and the result carries both an
  // error and an empty handle.
  auto gone = STI::Initialize(
      "00", "/nonexistent/ttyCARD", [r](const base::Error&) { ++r->serialErrors; }, nullptr, ui, kIcons);
  EXPECT_TRUE(gone.err);
  EXPECT_FALSE(gone.value);
  EXPECT_EQ(rec->serialErrors, 1);

  // Here the port opens but the key is wrong. The response code is 0, so it is the status 011003
  // that makes the session refuse.
  auto refused = STI::Initialize("ffff", twin->Path(), nullptr, nullptr, ui, kIcons);
  EXPECT_EQ(refused.err.Text(), "initializing response error (resp=0, status=011003)");
  EXPECT_FALSE(refused.value);

  // Read without waiting, so Initialize has to raise its alert before it returns. Both failures
  // share code 717, but only the missing reader comes with an icon.
  auto alerts = rec->Alerts();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].message, "EMoney scanner tidak terhubung");
  EXPECT_EQ(alerts[0].code, "717");
  EXPECT_EQ(alerts[0].icon, kIcons.ScannerTidakTerhubung);
  EXPECT_EQ(alerts[1].code, "717");
  EXPECT_EQ(alerts[1].icon, "");
}

TEST_F(StiTest, NoReaderCommandWithoutAWaitingVehicle) {
  Open();
  ASSERT_FALSE(HasFatalFailure());
  twin->PlaceCard({2, "6032984000001234", 10000});
  // Initialization has already sent commands, so the test compares with this baseline rather than
  // with zero.
  const int afterInit = twin->TotalCommands();
  rec->loop1 = false;
  sti.Start();
  AwaitRounds(3);
  sti.SetState("deduct");
  AwaitRounds(3);
  // A vehicle whose transaction already succeeded is no reason either.
  rec->loop1 = true;
  rec->done = true;
  AwaitRounds(3);
  EXPECT_EQ(twin->TotalCommands(), afterInit);
  EXPECT_TRUE(rec->Deductions().empty());
}

TEST_F(StiTest, OneBalanceCheckPerTappedCard) {
  Open();
  ASSERT_FALSE(HasFatalFailure());
  twin->PlaceCard({2, "6032984000001234", 10000});
  rec->lpr = false;
  sti.Start();
  AwaitRounds(2);
  EXPECT_EQ(twin->Count(Twin::CheckBalance), 0);  // plate not known yet

  rec->lpr = true;
  ASSERT_TRUE(WaitUntil([&] { return rec->ReadCount() == 1; }));
  // The card stays on the reader and the vehicle on the loop for three more rounds, yet the count
  // remains 1: the checked flag holds back a second read.
  AwaitRounds(3);
  EXPECT_EQ(twin->Count(Twin::CheckBalance), 1);
  EXPECT_EQ(rec->reads.at(0), "MANDIRI eMoney Card|6032984000001234|10000");
  EXPECT_TRUE(sti.GetChecked());

  sti.SetChecked(false);  // the flow asks for the card again
  // Clearing the flag is enough for another read; the card was not lifted or placed again.
  ASSERT_TRUE(WaitUntil([&] { return rec->ReadCount() == 2; }));
}

// The whole card exit: read, deduction, then a refused second deduction. The callbacks call back
// into the session, which works only because they run after its lock is released.
TEST_F(StiTest, ReadDeductAndRefusedDeduction) {
  Open();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(sti.GetMID(), "00112233445566ff");
  EXPECT_EQ(sti.GetTID(), "0a0b0c0d");
  STI* handle = &sti;  // a pointer: a handle stored in the session's own callbacks would keep it alive
  std::atomic<int> reads{0};
  sti.SetReadcardCb([handle, &reads](const std::string&, const std::string&, std::uint32_t) {
    // Only the first read asks for a deduction. The session returns to "readcard" after paying,
    // and a further read of the same card must not start another charge.
    if (++reads == 1) handle->SetState("deduct");
  });
  std::atomic<bool> paidSeenInCb{false};
  sti.SetDeductCb([r = rec, handle, &paidSeenInCb](const std::string& type, const std::string& number,
                                                   std::uint32_t balance, const std::string& settlement,
                                                   const base::Error& err) {
    // Shows that the session marks the parking as paid before it reports the deduction. It is
    // stored before the push below, so a test that sees the new entry also sees this value.
    paidSeenInCb = handle->GetParkingPaid();
    std::lock_guard<std::mutex> lk(r->mu);
    r->deductions.push_back({type, number, balance, settlement, err.Text()});
  });
  twin->PlaceCard({2, "6032984000001234", 10000});
  sti.Start();

  ASSERT_TRUE(WaitUntil([&] { return rec->Deductions().size() == 1; }));
  Deduction ok = rec->Deductions()[0];
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(ok.type, "MANDIRI eMoney Card");
  EXPECT_EQ(ok.number, "6032984000001234");
  // 10000 on the card less the fixture's default amount of 3000.
  EXPECT_EQ(ok.balance, 7000u);
  ASSERT_TRUE(twin->LastRecord());
  // The settlement is the reader's record in hex without its three status bytes, which are the
  // first six digits.
  EXPECT_EQ(ok.settlement, paymentreader::Hex(*twin->LastRecord()).substr(6));
  EXPECT_TRUE(paidSeenInCb);
  EXPECT_EQ(sti.GetState(), "readcard");
  EXPECT_FALSE(rec->HasAlert("718") || rec->HasAlert("719") || rec->HasAlert("614"));
  ASSERT_TRUE(WaitUntil([&] { return rec->HasAlert(""); }));  // "proses pemotongan saldo"

  // 9000 is more than the 7000 left. The session refuses with the reader's own code 011004, but
  // the deduct count stays at 1, so the balance check decides and no second deduct command is
  // sent.
  amount = 9000;
  // Cleared first, so the last check shows that a refusal leaves the flag unset.
  sti.SetParkingPaid(false);
  sti.SetState("deduct");
  ASSERT_TRUE(WaitUntil([&] { return rec->Deductions().size() == 2; }));
  Deduction refused = rec->Deductions()[1];
  EXPECT_EQ(refused.err, "011004");
  EXPECT_EQ(refused.balance, 7000u);
  EXPECT_EQ(twin->Count(Twin::Deduct), 1);
  EXPECT_FALSE(sti.GetParkingPaid());
}

TEST_F(StiTest, SuspiciousDeductionIsKeptWithAlerts) {
  Open();
  ASSERT_FALSE(HasFatalFailure());
  twin->PlaceCard({2, "6032984000001234", 10000});
  // The twin's answer will carry a MID, TID and amount that differ from the configured ones and
  // from the 3000 asked for. The money has been taken by then, so the session reports success and
  // sets the paid flag, with three alerts beside it.
  Twin::Fault tamper;
  tamper.MID = "ffffffffffffffff";
  tamper.TID = "ffffffff";
  tamper.Amount = 1;
  twin->Inject(Twin::Deduct, tamper);
  sti.Start();
  AwaitRounds(1);  // Run starts in "readcard"
  // Has to follow the first round: a state set before the loop starts would be replaced by
  // "readcard".
  sti.SetState("deduct");
  ASSERT_TRUE(WaitUntil([&] { return rec->Deductions().size() == 1; }));
  EXPECT_EQ(rec->Deductions()[0].err, "");
  EXPECT_TRUE(sti.GetParkingPaid());
  // Checked without waiting, so this relies on the alerts being recorded before the deduct
  // callback runs.
  EXPECT_TRUE(rec->HasAlert("718"));
  EXPECT_TRUE(rec->HasAlert("719"));
  EXPECT_TRUE(rec->HasAlert("614"));
}

TEST_F(StiTest, RepeatedRecordIsNotCountedTwice) {
  Open();
  ASSERT_FALSE(HasFatalFailure());
  twin->PlaceCard({2, "6032984000001234", 10000});
  sti.Start();
  AwaitRounds(1);
  sti.SetState("deduct");
  ASSERT_TRUE(WaitUntil([&] { return rec->Deductions().size() == 1; }));
  ASSERT_EQ(rec->Deductions()[0].err, "");

  // The reader declines with code 2 without charging; its memory still holds the first deduction.
  // The refusal keeps the session in "deduct", so the vehicle leaves with it to stop here.
  sti.SetDeductCb([r = rec](const std::string& type, const std::string& number, std::uint32_t balance,
                            const std::string& settlement, const base::Error& err) {
    if (err) r->loop1 = false;
    std::lock_guard<std::mutex> lk(r->mu);
    r->deductions.push_back({type, number, balance, settlement, err.Text()});
  });
  Twin::Fault code2;
  // After code 2 the session looks up the last transaction and gets the record it has already
  // reported. Taking that as a new payment would let a vehicle out unpaid, so it must come back as
  // an error.
  code2.Resp = 2;
  code2.Perform = false;
  twin->Inject(Twin::Deduct, code2);
  sti.SetParkingPaid(false);
  sti.SetState("deduct");
  ASSERT_TRUE(WaitUntil([&] { return rec->Deductions().size() == 2; }));
  EXPECT_EQ(rec->Deductions()[1].err, "deduct failed : data is from get last transaction (last succeeded transaction)");
  EXPECT_FALSE(sti.GetParkingPaid());
  // 10000 less 3000 once; a second charge would leave 4000.
  EXPECT_EQ(twin->CurrentCard()->Balance, 7000u);
}

TEST_F(StiTest, UnreadableCardAnswers) {
  Open();
  ASSERT_FALSE(HasFatalFailure());
  twin->PlaceCard({2, "6032984000001234", 10000});
  // Reading: a bad answer counts as a time-out and points the driver to QRIS.
  twin->CorruptNextChecksum(Twin::CheckBalance);
  // Starts with no vehicle, so the loop is known to be running before the damaged answer can be
  // used up by the first balance check.
  rec->loop1 = false;
  sti.Start();
  AwaitRounds(1);
  rec->loop1 = true;
  ASSERT_TRUE(WaitUntil([&] { return rec->HasAlert("911"); }));
  for (const auto& a : rec->Alerts()) {
    if (a.code == "911") {
      EXPECT_EQ(a.message, "silahkan scan tiket dan melakukan pembayaran menggunakan QRIS");
      EXPECT_EQ(a.icon, kIcons.PembayaranQRIS);
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return rec->ReadCount() == 1; }));  // next round reads it fine

  // Deducting: the time-out is reported, then "no-card"; an empty reader only "no-card". The
  // vehicle leaves at each "no-card" so that no deduction follows.
  sti.SetDeductCb([r = rec](const std::string& type, const std::string& number, std::uint32_t balance,
                            const std::string& settlement, const base::Error& err) {
    if (err.Text() == "no-card") r->loop1 = false;
    std::lock_guard<std::mutex> lk(r->mu);
    r->deductions.push_back({type, number, balance, settlement, err.Text()});
  });
  // The vehicle is away while the fault is armed and the state changed. Otherwise a read in
  // "readcard" could use up the damaged answer meant for the deduction.
  rec->loop1 = false;
  AwaitRounds(1);
  twin->CorruptNextChecksum(Twin::CheckBalance);
  sti.SetState("deduct");
  rec->loop1 = true;
  // One damaged answer produces two reports, in this order.
  ASSERT_TRUE(WaitUntil([&] { return rec->Deductions().size() == 2; }));
  EXPECT_EQ(rec->Deductions()[0].err, "read timeout");
  EXPECT_EQ(rec->Deductions()[1].err, "no-card");
  twin->RemoveCard();
  // The state needs no new setting: after "no-card" the session is still in "deduct" and tries
  // again once a vehicle is present.
  rec->loop1 = true;
  ASSERT_TRUE(WaitUntil([&] { return rec->Deductions().size() == 3; }));
  EXPECT_EQ(rec->Deductions()[2].err, "no-card");
  // None of the failed attempts got as far as a deduct command.
  EXPECT_EQ(twin->Count(Twin::Deduct), 0);
}

TEST_F(StiTest, AmountSourceFailureRetriesNextRound) {
  Open();
  ASSERT_FALSE(HasFatalFailure());
  twin->PlaceCard({2, "6032984000001234", 10000});
  std::atomic<int> calls{0};
  sti.SetTempTransaction([&calls]() -> base::Result<std::uint32_t> {
    // The first call fails and the later ones succeed. The failure is not reported as a deduction,
    // so the first entry recorded is already the successful one: 10000 less 2000 is 8000.
    if (++calls == 1) return {0, base::Error("temporary session is invalid")};
    return {2000, {}};
  });
  sti.Start();
  AwaitRounds(1);
  sti.SetState("deduct");
  ASSERT_TRUE(WaitUntil([&] { return rec->Deductions().size() == 1; }));
  EXPECT_EQ(rec->Deductions()[0].err, "");
  EXPECT_EQ(rec->Deductions()[0].balance, 8000u);
  EXPECT_GE(calls.load(), 2);
  // The amount callback refers to the local `calls`, so the loop is stopped before that variable
  // goes out of scope.
  sti.Stop();
}

TEST_F(StiTest, CancelCorrectionReachesTheReader) {
  Open();
  ASSERT_FALSE(HasFatalFailure());
  sti.CancelDeductCorrection();
  // No loop is running here, so the command is sent within the call itself and can be counted at
  // once.
  EXPECT_EQ(twin->Count(Twin::CancelCorrection), 1);
}

// With the loop running, the cycle reset must not wait for the reader: the loop sends the cancel
// itself, before the next vehicle's first reader command.
TEST_F(StiTest, CancelCorrectionWhileRunningDoesNotWaitAndGoesFirst) {
  Open();
  ASSERT_FALSE(HasFatalFailure());
  rec->loop1 = false;  // the vehicle has left: no reader command is under way
  sti.Start();
  AwaitRounds(1);
  const auto t0 = std::chrono::steady_clock::now();
  sti.CancelDeductCorrection();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
  twin->PlaceCard({2, "6032984000001234", 10000});
  rec->lpr = true;
  rec->loop1 = true;
  // The first balance check marks the point by which the cancel must already have gone out.
  ASSERT_TRUE(twin->WaitForCount(Twin::CheckBalance, 1, 8000ms));
  std::vector<std::uint8_t> order;
  // Keeps just the two commands whose order matters, so initialization and other traffic cannot
  // shift the positions.
  for (const auto& r : twin->Requests())
    if (r.Command == Twin::CancelCorrection || r.Command == Twin::CheckBalance) order.push_back(r.Command);
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], Twin::CancelCorrection);
  sti.Stop();
}

TEST(StiAbsent, EveryOperationIsHarmless) {
  STI none;
  EXPECT_FALSE(none);
  // Has to return at once: with no session behind the handle there is nothing to loop on, and a
  // blocking Run would hang the test.
  none.Run();
  none.Start();
  none.SetState("deduct");
  none.SetChecked(true);
  none.SetParkingPaid(true);
  none.SetTempTransaction(nullptr);
  none.SetLoop1(nullptr);
  none.SetReadcardCb(nullptr);
  none.SetDeductCb(nullptr);
  none.SetTransactionStatus(nullptr);
  none.SetSaveFile(nullptr);
  none.CancelDeductCorrection();
  none.Stop();
  // Setters on an empty handle are dropped, not remembered: the state and flags set above read
  // back as empty and false.
  EXPECT_EQ(none.GetState(), "");
  EXPECT_FALSE(none.GetChecked());
  EXPECT_FALSE(none.GetParkingPaid());
  EXPECT_EQ(none.GetMID(), "");
  EXPECT_EQ(none.GetTID(), "");
}

}  // namespace
}  // namespace payment
