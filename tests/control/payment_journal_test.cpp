// The payment journal over real files and a scripted back office: every deduction ends in one
// settlement row and in an accepted gate-out or a failed-transaction row, across a restart at any
// point of a card exit and a full disk; a vehicle that paid and was not let out is not charged
// twice.
#include "control/payment_journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "control/csv.h"
#include "tests/api/testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using control::GateOutData;
using control::LastDeduction;
using control::Payment;
using control::PaymentJournal;
using control::Stay;
using Clock = std::chrono::system_clock;

std::vector<control::csv::Record> Rows(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto r = control::csv::ReadAll(ss.str());
  if (r.err || r.value.empty()) return {};
  r.value.erase(r.value.begin());  // the header
  return r.value;
}

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/journalXXXXXX";
    dir_ = mkdtemp(tmpl);
    failed_ = std::make_unique<control::LogCSVService>(log_, P("log_failed_transaction.csv"));
    gateOuts_.clear();
  }
  void TearDown() override {
    journal_.reset();
    fs::remove_all(dir_);
  }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }

  // A (new) run of the gate: the journal as the start-up opens it.
  PaymentJournal& Open() {
    journal_.reset();
    control::JournalContext ctx;
    ctx.gateId = "G1";
    ctx.gateOut = [this](const GateOutData& d) -> base::Result<std::string> {
      std::lock_guard<std::mutex> lk(mu_);
      gateOuts_.push_back(d);
      if (gateOutHook_) gateOutHook_();
      if (!backOfficeUp_) return {"", base::Error("500")};
      return {"BO-" + d.TrxId, {}};
    };
    ctx.now = [this] { return now_; };
    ctx.retryPeriod = 1h;  // the tests call Retry themselves
    journal_ = std::make_unique<PaymentJournal>(log_, P("payment_journal.json"), dir_ + "/log_deduct/", *failed_,
                                                std::move(ctx));
    EXPECT_TRUE(journal_->Load().Ok());
    return *journal_;
  }
  static Payment Intent(const std::string& trx, const std::string& card, std::uint32_t amount) {
    Payment p;
    p.TrxId = trx;
    p.TicketId = card;
    p.Plate = "B1234XYZ";
    p.InDateLocal = "2026-12-15 08:00:00";
    p.OutDate = "2026-12-15 09:00:00";
    p.CardNumber = card;
    p.Price = amount;
    p.Amount = amount;
    return p;
  }
  LastDeduction Deduction(const std::string& raw, const std::string& card, std::uint32_t amount) const {
    return {raw, "BRIZZI", card, amount, now_};
  }
  // The failed-transaction row of a payment, as the gate writes it.
  static GateOutData Row(const Payment& p) {
    return {"G1",
            p.TrxId,
            p.Settlement,
            p.CardType,
            p.CardNumber,
            p.Plate,
            p.InDateLocal,
            "",
            std::to_string(p.Price),
            std::to_string(p.Fine),
            std::to_string(p.Price + p.Fine)};
  }
  std::string SettlementFile() const { return dir_ + "/log_deduct/" + control::SettlementFileName("G1", now_); }

  std::string dir_;
  logger::LoggerSync log_{"CONTROL", true};
  apitest::LogCapture cap_{log_};
  std::unique_ptr<control::LogCSVService> failed_;
  std::unique_ptr<PaymentJournal> journal_;
  std::mutex mu_;
  std::vector<GateOutData> gateOuts_;
  bool backOfficeUp_ = true;
  std::function<void()> gateOutHook_;  // runs while a gate-out is on its way
  Clock::time_point now_ = Clock::now();
};

TEST_F(Journal, CardExitEndsInOneRowAndOneReport) {
  for (bool up : {true, false}) {
    SCOPED_TRACE(up ? "back office up" : "back office down");
    TearDown();
    SetUp();
    backOfficeUp_ = up;
    auto& j = Open();
    j.Intend(Intent("TRX-1", "6032", 3000));
    j.Intend(Intent("TRX-1", "6032", 3000));  // the next round asks again: one intent
    ASSERT_EQ(j.Payments().size(), 1u);
    const Payment paid = j.Charged("BRIZZI", "6032", 17000, "ABC123");
    EXPECT_EQ(paid.TrxId, "TRX-1");
    auto rows = Rows(SettlementFile());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "TRX-1");
    EXPECT_EQ(rows[0][7], "3000");
    EXPECT_EQ(rows[0][8], "ABC123");

    auto out = j.Report(paid.Id);
    EXPECT_EQ(out.err.Ok(), up);
    ASSERT_EQ(gateOuts_.size(), 1u);
    EXPECT_EQ(gateOuts_[0].Settlement, "ABC123");
    EXPECT_EQ(gateOuts_[0].TrxId, "TRX-1");
    // The failed-transaction file keeps exactly the gate-outs the back office did not take.
    auto failedRows = Rows(P("log_failed_transaction.csv"));
    EXPECT_EQ(failedRows.size(), up ? 0u : 1u);
    j.Released(paid.Id);
    EXPECT_TRUE(j.Payments().empty());
  }
}

// A start-up whose reader did not answer cannot tell whether an open intent was taken: it keeps
// it, and the next start-up that hears the reader completes it; a payment is never dropped on a
// silence.
TEST_F(Journal, ReaderSilentAtStartUpLeavesTheIntentForTheNext) {
  auto& j = Open();
  j.Intend(Intent("TRX-8", "6032", 5000));
  auto& silent = Open();
  EXPECT_TRUE(silent.Reconcile(std::nullopt, /*readerAnswered=*/false).empty());
  ASSERT_EQ(silent.Payments().size(), 1u);
  EXPECT_FALSE(silent.Payments()[0].Charged());
  EXPECT_TRUE(Rows(SettlementFile()).empty());

  auto& heard = Open();
  const auto owed = heard.Reconcile(Deduction("RAW8", "6032", 5000));
  ASSERT_EQ(owed.size(), 1u);
  heard.Report(owed[0]);
  auto rows = Rows(SettlementFile());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "TRX-8");
  EXPECT_EQ(rows[0][8], "RAW8");
  ASSERT_EQ(gateOuts_.size(), 1u);
  EXPECT_TRUE(heard.Unreleased("6032", Stay{"TRX-8", ""})) << "the car that paid is let out when it comes back";
}

// The process ends at each point of a card exit; the next start-up finds the reader's last
// deduction and completes what is missing, never twice.
TEST_F(Journal, RestartAtEveryPointOfACardExit) {
  enum Point { BeforeDeduction, AfterDeduction, AfterCharged, ReleasedBeforeTheReport, AfterReport };
  for (Point at : {BeforeDeduction, AfterDeduction, AfterCharged, ReleasedBeforeTheReport, AfterReport}) {
    SCOPED_TRACE(at);
    TearDown();
    SetUp();
    auto& j = Open();
    j.Intend(Intent("TRX-7", "6032", 4000));
    std::optional<LastDeduction> last;
    if (at != BeforeDeduction) last = Deduction("RAW7", "6032", 4000);
    if (at >= AfterCharged) {
      const Payment p = j.Charged("BRIZZI", "6032", 1000, "RAW7");
      if (at == AfterReport) j.Report(p.Id);
      if (at == ReleasedBeforeTheReport) j.Released(p.Id);  // the barrier opened, the gate-out still on its way
    }

    auto& again = Open();
    const auto owed = again.Reconcile(last);
    for (auto id : owed) again.Report(id);
    auto rows = Rows(SettlementFile());
    if (at == BeforeDeduction) {
      EXPECT_TRUE(rows.empty());
      EXPECT_TRUE(owed.empty());
      EXPECT_TRUE(again.Payments().empty()) << "an intent the reader never took is dropped";
      EXPECT_FALSE(again.Unreleased("6032", Stay{"TRX-7", ""}));
    } else {
      ASSERT_EQ(rows.size(), 1u) << "one settlement row per deduction";
      EXPECT_EQ(rows[0][0], "TRX-7") << "the row names the transaction it paid";
      EXPECT_EQ(rows[0][8], "RAW7");
      EXPECT_EQ(gateOuts_.size(), 1u) << "reported exactly once";
      EXPECT_EQ(gateOuts_.back().Settlement, "RAW7");
      EXPECT_EQ(owed.empty(), at == AfterReport);
      if (at == ReleasedBeforeTheReport) {
        EXPECT_FALSE(again.Unreleased("6032", Stay{"TRX-7", ""})) << "let out already: a new stay is charged";
        continue;
      }
      // The driver comes back with the same card: released, not charged again.
      auto paid = again.Unreleased("6032", Stay{"TRX-7", ""});
      ASSERT_TRUE(paid);
      EXPECT_EQ(paid->TrxId, "TRX-7");
      again.Released(paid->Id);
      EXPECT_FALSE(again.Unreleased("6032", Stay{"TRX-7", ""}));
      EXPECT_FALSE(Open().Unreleased("6032", Stay{"TRX-7", ""})) << "the release lasts a restart";
    }
  }
}

TEST_F(Journal, ReaderDeductionsThatAreNotThisIntent) {
  struct Case {
    const char* name;
    LastDeduction last;
    bool alreadyOnRecord;
    size_t rows;  // settlement rows after the start-up
  };
  const auto now = Clock::now();
  const Case cases[] = {
      {"another card", {"RAWX", "BRIZZI", "9999", 4000, now}, false, 1},
      {"another amount", {"RAWX", "BRIZZI", "6032", 3999, now}, false, 1},
      {"older than the intent", {"RAWX", "BRIZZI", "6032", 4000, now - 1h}, false, 1},
      {"an earlier stay already on record", {"RAWX", "BRIZZI", "6032", 4000, now}, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    now_ = now;
    if (c.alreadyOnRecord) {
      auto& j = Open();
      j.Intend(Intent("TRX-OLD", "6032", 4000));
      j.Report(j.Charged("BRIZZI", "6032", 1000, "RAWX").Id);
      j.Released(j.Payments().at(0).Id);
    }
    auto& j = Open();
    j.Intend(Intent("TRX-8", "6032", 4000));
    auto& again = Open();
    EXPECT_TRUE(again.Reconcile(c.last).empty());
    EXPECT_FALSE(again.Unreleased("6032", Stay{"TRX-8", ""})) << "the intent was not paid: a new stay is charged";
    auto rows = Rows(SettlementFile());
    ASSERT_EQ(rows.size(), c.rows);
    EXPECT_NE(rows[0][0], "TRX-8");
  }
}

TEST_F(Journal, ReleaseWindowEnds) {
  auto& j = Open();
  j.Intend(Intent("TRX-9", "6032", 2000));
  j.Report(j.Charged("BRIZZI", "6032", 1000, "RAW9").Id);
  now_ += PaymentJournal::kReleaseWindow - 1s;
  EXPECT_TRUE(j.Unreleased("6032", Stay{"TRX-9", ""}));
  EXPECT_FALSE(j.Unreleased("7777", Stay{"TRX-9", ""}));
  now_ += 2s;
  EXPECT_FALSE(j.Unreleased("6032", Stay{"TRX-9", ""}));
  EXPECT_TRUE(j.Payments().empty());
}

// A payment that was not let out releases only the stay it paid for: the same card and the same
// transaction, or the same plate when the back office named no transaction. Any release of that
// stay settles it.
TEST_F(Journal, ReleasesOnlyTheStayItPaidFor) {
  struct Case {
    const char* name;
    const char* card;
    Stay stay;
    bool releases;
  };
  const Case cases[] = {
      {"same card, same transaction", "6032", {"TRX-1", "D9999ZZ"}, true},
      {"same card, another stay", "6032", {"TRX-2", "B1234XYZ"}, false},
      {"another card, same stay", "7777", {"TRX-1", "B1234XYZ"}, false},
      {"no transaction, same plate", "6032", {"", "B1234XYZ"}, true},
      {"no transaction, another plate", "6032", {"", "D9999ZZ"}, false},
      {"no plate check", "6032", {}, false},
  };
  auto& j = Open();
  j.Intend(Intent("TRX-1", "6032", 3000));
  j.Report(j.Charged("BRIZZI", "6032", 17000, "RAW1").Id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(j.Unreleased(c.card, c.stay).has_value(), c.releases);
  }
  // Let out by another path (staff, a later cycle, loop 2): only its own stay counts.
  j.ReleasedStay({"TRX-2", "B1234XYZ"});
  EXPECT_TRUE(j.Unreleased("6032", {"TRX-1", ""}));
  j.ReleasedStay({"", "B1234XYZ"});
  EXPECT_FALSE(j.Unreleased("6032", {"TRX-1", ""}));
  EXPECT_FALSE(Open().Unreleased("6032", {"TRX-1", ""})) << "the release lasts a restart";
}

// The process ends while a gate-out is on its way: the report after the restart uses the
// failed-transaction row the first one wrote, so each deduction has at most one row, and none
// once a gate-out carrying it was accepted.
TEST_F(Journal, ReportCutShortByACrashKeepsOneRow) {
  enum Cut { DuringTheGateOut, AfterTheAcceptance };
  for (Cut cut : {DuringTheGateOut, AfterTheAcceptance}) {
    for (bool upAfter : {true, false}) {
      SCOPED_TRACE(std::string(cut == DuringTheGateOut ? "during the gate-out" : "after the acceptance") +
                   (upAfter ? ", accepted after the restart" : ", refused after the restart"));
      TearDown();
      SetUp();
      backOfficeUp_ = true;
      auto& j = Open();
      j.Intend(Intent("TRX-5", "6032", 3000));
      const Payment paid = j.Charged("BRIZZI", "6032", 17000, "RAW5");
      // What the disk holds at the moment of the crash.
      const std::string journal = P("payment_journal.json"), failed = P("log_failed_transaction.csv");
      const std::string aside = P("at-crash");
      fs::create_directory(aside);
      if (cut == DuringTheGateOut) {
        // The gate-out leaves with its row on file; the crash comes before any answer is kept.
        auto copyAside = [&] {
          fs::copy_file(journal, aside + "/j", fs::copy_options::overwrite_existing);
          fs::copy_file(failed, aside + "/f", fs::copy_options::overwrite_existing);
        };
        gateOutHook_ = copyAside;
        j.Report(paid.Id);
        gateOutHook_ = nullptr;
      } else {
        j.Report(paid.Id);
        fs::copy_file(journal, aside + "/j");
        // Accepted and on record, the row not yet taken back.
        ASSERT_TRUE(failed_->WriteData(Row(paid)).Ok());
        fs::copy_file(failed, aside + "/f");
      }
      journal_.reset();
      fs::copy_file(aside + "/j", journal, fs::copy_options::overwrite_existing);
      fs::copy_file(aside + "/f", failed, fs::copy_options::overwrite_existing);
      ASSERT_EQ(Rows(failed).size(), 1u);

      backOfficeUp_ = upAfter;
      const size_t sent = gateOuts_.size();
      auto& again = Open();
      const auto owed = again.Reconcile(Deduction("RAW5", "6032", 3000));
      ASSERT_EQ(owed.size(), 1u);
      again.Report(owed[0]);
      if (cut == AfterTheAcceptance) {
        EXPECT_EQ(gateOuts_.size(), sent) << "the back office has it: no second gate-out";
        EXPECT_TRUE(Rows(failed).empty());
        continue;
      }
      EXPECT_EQ(gateOuts_.size(), sent + 1);
      EXPECT_EQ(Rows(failed).size(), upAfter ? 0u : 1u);
      EXPECT_TRUE(again.Reconcile(Deduction("RAW5", "6032", 3000)).empty()) << "reported: nothing owed any more";
    }
  }
}

// The disk refuses both record files: the rows are kept and written, in order, when space returns.
TEST_F(Journal, FullDiskKeepsEveryRowUntilSpaceReturns) {
  backOfficeUp_ = false;
  auto& j = Open();
  fs::create_directories(dir_ + "/log_deduct");
  fs::create_symlink("/dev/full", SettlementFile());
  fs::create_symlink("/dev/full", P("log_failed_transaction.csv"));
  for (const char* trx : {"TRX-A", "TRX-B"}) {
    j.Intend(Intent(trx, std::string("card-") + trx, 3000));
    const Payment p = j.Charged("BRIZZI", std::string("card-") + trx, 1000, std::string("RAW-") + trx);
    EXPECT_TRUE(j.Report(p.Id).err);
  }
  EXPECT_EQ(j.KeptSettlements(), 2u);
  EXPECT_EQ(failed_->Kept(), 2u);
  j.Retry();  // still full
  EXPECT_EQ(failed_->Kept(), 2u);

  fs::remove(SettlementFile());
  fs::remove(P("log_failed_transaction.csv"));
  j.Retry();
  EXPECT_EQ(j.KeptSettlements(), 0u);
  EXPECT_EQ(failed_->Kept(), 0u);
  auto rows = Rows(SettlementFile());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][8], "RAW-TRX-A");
  EXPECT_EQ(rows[1][8], "RAW-TRX-B");
  auto failed = Rows(P("log_failed_transaction.csv"));
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0][1], "TRX-A");
  EXPECT_EQ(failed[1][1], "TRX-B");
}

// A gate-out the back office takes while its row could not be written leaves nothing behind.
TEST_F(Journal, AcceptedGateOutTakesBackTheKeptRow) {
  auto& j = Open();
  fs::create_symlink("/dev/full", P("log_failed_transaction.csv"));
  j.Intend(Intent("TRX-C", "6032", 3000));
  EXPECT_TRUE(j.Report(j.Charged("BRIZZI", "6032", 1000, "RAWC").Id).err.Ok());
  EXPECT_EQ(failed_->Kept(), 0u);
}

TEST_F(Journal, UnreadableJournalIsSetAside) {
  std::ofstream(P("payment_journal.json")) << "{not json";
  control::JournalContext ctx;
  ctx.gateId = "G1";
  ctx.gateOut = [](const GateOutData&) -> base::Result<std::string> { return {"", {}}; };
  PaymentJournal j(log_, P("payment_journal.json"), dir_ + "/log_deduct/", *failed_, std::move(ctx));
  EXPECT_TRUE(j.Load());
  EXPECT_TRUE(fs::exists(P("payment_journal.json.unreadable")));
  EXPECT_TRUE(j.Payments().empty());
}

}  // namespace
