// The exit gate's payment journal: the one owner of the money a card reader takes. Every
// deduction ends in exactly one settlement row and, at least once, in either a gate-out the back
// office accepted or a failed-transaction row for service 2 — across cycle resets, a crash at any
// moment and a full disk. What a deduction is for is put on disk before the reader is asked for
// it; the start-up completes what a crash cut short; a vehicle that paid but was not let out is
// released when it comes back within kReleaseWindow instead of being charged again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/periods.h"
#include "base/thread_annotations.h"
#include "control/records.h"
#include "control/stay.h"
#include "logger/logger.h"
#include "logger/task.h"

namespace control {

inline constexpr const char* kPaymentJournalFile = "payment_journal.json";

// One card payment, from the intent to the vehicle leaving.
struct Payment {
  std::uint64_t Id = 0;
  std::uint64_t Cycle = 0;  // the vehicle cycle it was asked in; meaningless after a restart
  std::string TrxId, TicketId, Plate, InDateLocal, OutDate, CardType, CardNumber;
  std::int64_t Price = 0, Fine = 0;
  std::uint32_t Amount = 0;
  std::int64_t IntendedAt = 0;  // unix seconds
  // Once the reader reported the money taken:
  std::string Settlement;  // the reader's record (hex)
  std::uint32_t Balance = 0;
  std::int64_t ChargedAt = 0;
  // Once the back office has it (an accepted gate-out, or the failed-transaction row):
  bool Reported = false;
  std::string GateOutTrxId;  // the back office's answer, empty when the gate-out failed
  bool Accepted = false;     // a gate-out carrying it was accepted: no failed-transaction row may stay
  bool Released = false;

  bool Charged() const { return !Settlement.empty(); }
  bool operator==(const Payment&) const = default;
};

// The reader's own record of its last deduction, as the start-up reads it.
struct LastDeduction {
  std::string Raw, CardType, CardNumber;
  std::uint32_t Amount = 0;
  std::chrono::system_clock::time_point At;
};

// What the journal reaches outside through.
struct JournalContext {
  std::string gateId;
  // The gate-out of a card payment; the back office's transaction id.
  std::function<base::Result<std::string>(const GateOutData&)> gateOut;
  // Bracket every use of the failed-transaction file, which service 2 shares (busy ... idle).
  std::function<void()> shareBegin, shareEnd;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // How often rows the disk refused are tried again.
  std::chrono::milliseconds retryPeriod{periods::kPaymentRetry};
};

class PaymentJournal {
 public:
  // A driver who paid and was not let out (a reset, a crash) is back within minutes; past this
  // the payment has long been reported, and a new stay is charged as any other.
  static constexpr std::chrono::minutes kReleaseWindow{15};

  PaymentJournal(logger::LoggerSync& log, std::string path, std::string settlementFolder, LogCSVService& failed,
                 JournalContext ctx);
  ~PaymentJournal();
  PaymentJournal(const PaymentJournal&) = delete;
  PaymentJournal& operator=(const PaymentJournal&) = delete;

  // Reads the journal left by the previous run (a missing file is an empty journal).
  base::Error Load();
  // Start-up: a payment whose deduction the reader made (`last`) gets its settlement row with the
  // transaction it was for; an intent the reader did not take is dropped. Returns the payments
  // taken but not yet reported (and accepted ones whose row is still on file), for Report. When the reader did not
  // answer (`readerAnswered` false), nobody knows whether the open intents were taken: they stay for the next start-up.
  std::vector<std::uint64_t> Reconcile(const std::optional<LastDeduction>& last, bool readerAnswered = true);

  // Before the reader deducts: what for. Kept in memory when the disk refuses it. Repeated asks for
  // the same card, transaction and amount are one intent.
  std::uint64_t Intend(Payment p);
  // The reader took the money: the latest intent gets the settlement, and the settlement row is
  // written (kept in memory when the disk refuses it, written first when space returns). A
  // deduction without an intent is put on record as it stands.
  Payment Charged(const std::string& cardType, const std::string& cardNumber, std::uint32_t balance,
                  const std::string& settlement);
  // Sends a charged payment to the back office: the failed-transaction row, the gate-out, and the
  // row taken back when the gate-out was accepted. Returns the gate-out's answer. A report that a
  // crash cut short left its row in the file: the next one uses that row instead of adding one,
  // and a payment whose gate-out was accepted only has its row taken back.
  base::Result<std::string> Report(std::uint64_t id);
  // The vehicle that paid was let out.
  void Released(std::uint64_t id);
  // The vehicle of this stay was let out (by any path): every payment made for it is released.
  void ReleasedStay(const Stay& stay);
  // A payment taken from this card for this stay whose vehicle was not let out, within the window.
  std::optional<Payment> Unreleased(const std::string& cardNumber, const Stay& stay);

  // Appends a settlement row; a row the disk refuses is kept and written, in order, before the next.
  void SaveSettlement(const SettlementData& row);
  // Writes whatever the disk refused: settlement rows, failed-transaction rows, the journal.
  void Retry();

  std::vector<Payment> Payments() const;
  std::size_t KeptSettlements() const;

 private:
  Payment* find(std::uint64_t id) REQUIRES(mu_);
  void persist() REQUIRES(mu_);
  void dropStale(std::int64_t now) REQUIRES(mu_);
  SettlementData settlementRow(const Payment& p) const;
  GateOutData failedRow(const Payment& p) const;
  // Writes the kept settlement rows, oldest first; `fresh` is the row just added (its failure is
  // logged, an earlier row's written late is noted).
  void flushSettlements(const SettlementData* fresh) REQUIRES(settlementMu_);

  logger::LoggerSync& log_;
  const std::string path_, settlementFolder_;
  LogCSVService& failed_;
  JournalContext ctx_;

  mutable base::Mutex mu_;  // the payments and the journal file
  std::vector<Payment> payments_ GUARDED_BY(mu_);
  std::uint64_t nextId_ GUARDED_BY(mu_) = 1;
  bool dirty_ GUARDED_BY(mu_) = false;  // the file lags behind memory (the disk refused it)

  mutable base::Mutex settlementMu_;  // the settlement appends
  std::vector<SettlementData> unsavedSettlements_ GUARDED_BY(settlementMu_);

  base::Mutex reportMu_;  // one report at a time: service 2's file is shared

  // The retry, declared last: stopped and joined before the members it uses go.
  logger::TaskGroup tasks_;
};

}  // namespace control
