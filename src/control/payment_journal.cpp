/*
 * Keeps the card payments in a list that is rewritten to a JSON file after changes, and derives
 * from each payment its settlement row and its failed-transaction row. At start-up Load fills the
 * list and Reconcile settles what the last run left open, so Load has to come first. A payment
 * then goes through Intend, Charged, Report and Released, and the journal is written before the
 * files that depend on it, so a restart can tell which step is still due. mu_ guards the list,
 * settlementMu_ the settlement rows waiting for the disk, and reportMu_, taken before mu_, lets
 * one report run at a time.
 */
#include "control/payment_journal.h"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/fileio.h"
#include "base/timetext.h"

namespace control {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// The reader's clock and ours may differ a little: a deduction stamped this much before its
// intent still belongs to it.
constexpr std::chrono::seconds kClockSlack{120};
// The journal holds a handful of open payments; anything larger is not ours.
constexpr std::size_t kMaxJournalBytes = 4u << 20;

std::int64_t Seconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Clock::time_point FromSeconds(std::int64_t s) {
  return Clock::time_point(std::chrono::seconds(s));
}

// Cycle is left out on purpose: it has no meaning after a restart, so a payment read back has
// Cycle 0.
json ToJson(const Payment& p) {
  return {{"id", p.Id},
          {"trx_id", p.TrxId},
          {"ticket_id", p.TicketId},
          {"plate", p.Plate},
          {"in_date_local", p.InDateLocal},
          {"out_date", p.OutDate},
          {"card_type", p.CardType},
          {"card_number", p.CardNumber},
          {"price", p.Price},
          {"fine", p.Fine},
          {"amount", p.Amount},
          {"intended_at", p.IntendedAt},
          {"settlement", p.Settlement},
          {"balance", p.Balance},
          {"charged_at", p.ChargedAt},
          {"reported", p.Reported},
          {"accepted", p.Accepted},
          {"released", p.Released},
          {"gate_out_trx_id", p.GateOutTrxId}};
}

// at() throws on a missing key and get() on a wrong type, and Load then sets the whole file aside.
// A field added later therefore needs value() with a default, as released and accepted have, or
// older journals stop loading.
Payment FromJson(const json& j) {
  Payment p;
  p.Id = j.at("id").get<std::uint64_t>();
  p.TrxId = j.at("trx_id").get<std::string>();
  p.TicketId = j.at("ticket_id").get<std::string>();
  p.Plate = j.at("plate").get<std::string>();
  p.InDateLocal = j.at("in_date_local").get<std::string>();
  p.OutDate = j.at("out_date").get<std::string>();
  p.CardType = j.at("card_type").get<std::string>();
  p.CardNumber = j.at("card_number").get<std::string>();
  p.Price = j.at("price").get<std::int64_t>();
  p.Fine = j.at("fine").get<std::int64_t>();
  p.Amount = j.at("amount").get<std::uint32_t>();
  p.IntendedAt = j.at("intended_at").get<std::int64_t>();
  p.Settlement = j.at("settlement").get<std::string>();
  p.Balance = j.at("balance").get<std::uint32_t>();
  p.ChargedAt = j.at("charged_at").get<std::int64_t>();
  p.Reported = j.at("reported").get<bool>();
  p.Released = j.value("released", false);
  // Must be read before Accepted, whose default is worked out from it.
  p.GateOutTrxId = j.at("gate_out_trx_id").get<std::string>();
  // Journals written before the flag: an answer's transaction id meant an accepted gate-out.
  p.Accepted = j.value("accepted", !p.GateOutTrxId.empty());
  return p;
}

}  // namespace

PaymentJournal::PaymentJournal(logger::LoggerSync& log, std::string path, std::string settlementFolder,
                               LogCSVService& failed, JournalContext ctx)
    : log_(log),
      path_(std::move(path)),
      settlementFolder_(std::move(settlementFolder)),
      failed_(failed),
      ctx_(std::move(ctx)) {
  // The task starts before Load has run. An early round leaves the journal file alone, because
  // Retry rewrites it only when dirty_ is set, and only a failed persist sets that.
  tasks_.Spawn("journal-retry", [this] {
    while (tasks_.Pause(ctx_.retryPeriod)) Retry();
  });
}

PaymentJournal::~PaymentJournal() {
  tasks_.Stop();
}

base::Error PaymentJournal::Load() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return {};  // no journal yet: nothing was owed
  auto text = base::ReadFileBounded(path_, kMaxJournalBytes);
  if (text.err) {
    log_.Error("payment journal not read: ", text.err);
    return text.err;
  }
  // Filled apart from payments_, so an entry that fails halfway leaves the list in memory
  // untouched.
  std::vector<Payment> read;
  try {
    const json j = json::parse(text.value);
    for (const auto& e : j.at("payments")) read.push_back(FromJson(e));
  } catch (const std::exception& e) {
    // Kept aside rather than overwritten: staff can still read what it held.
    const std::string aside = path_ + ".unreadable";
    ::rename(path_.c_str(), aside.c_str());
    log_.Errorf("payment journal unreadable, moved to %s: %s", aside, e.what());
    return base::Error(std::string("payment journal unreadable: ") + e.what());
  }
  base::MutexLock lk(mu_);
  payments_ = std::move(read);
  // New ids continue above the highest one read: with ids 4 and 7 on file the next is 8. Report
  // and Released find a payment by its id alone, so two in the list must not share one.
  for (const auto& p : payments_) nextId_ = std::max(nextId_, p.Id + 1);
  return {};
}

// Writes the whole list each time. A failure is not returned to the caller: it sets dirty_, logs
// once for the whole outage, and leaves the next persist or Retry to try again.
void PaymentJournal::persist() {
  json list = json::array();
  for (const auto& p : payments_) list.push_back(ToJson(p));
  const json doc = {{"payments", list}};
  if (base::Error e = base::WriteFileAtomic(path_, doc.dump(), 0600)) {
    if (!dirty_) log_.Error("payment journal not written, kept in memory: ", e);
    dirty_ = true;
    return;
  }
  if (dirty_) log_.Warn("payment journal written after an earlier failed write");
  dirty_ = false;
}

// Changes memory only; the file follows with the caller's next persist. The window is 900 seconds:
// an intent made at 1000 is still kept at 1900 and goes at 1901. For a charged and reported
// payment the same count starts at the deduction.
void PaymentJournal::dropStale(std::int64_t now) {
  const std::int64_t window = std::chrono::duration_cast<std::chrono::seconds>(kReleaseWindow).count();
  std::erase_if(payments_, [&](const Payment& p) {
    // A charged payment stays until the back office has it, however long that takes, even when
    // its vehicle was let out before the report ended.
    if (p.Charged() && !p.Reported) return false;
    if (p.Released) return true;
    if (p.Charged()) return now - p.ChargedAt > window;
    return now - p.IntendedAt > window;
  });
}

// The pointer holds only while mu_ is held and nothing is added to or erased from payments_. Null
// means the payment is unknown or already dropped.
Payment* PaymentJournal::find(std::uint64_t id) {
  for (auto& p : payments_)
    if (p.Id == id) return &p;
  return nullptr;
}

std::uint64_t PaymentJournal::Intend(Payment p) {
  base::MutexLock lk(mu_);
  const std::int64_t now = Seconds(ctx_.now());
  dropStale(now);
  // The session asks again every round while the card is refused: one intent is enough.
  for (auto it = payments_.rbegin(); it != payments_.rend(); ++it) {
    if (it->Charged()) continue;
    if (it->CardNumber == p.CardNumber && it->TrxId == p.TrxId && it->Amount == p.Amount) {
      // Nothing is written here, as Cycle is not in the file. IntendedAt stays at the first ask.
      it->Cycle = p.Cycle;
      return it->Id;
    }
    // Only the newest open intent may be reused, because Charged gives the money to the newest
    // one. With A open and then B, asking for A again must add a new entry: returning the old A
    // would let its deduction land on B.
    break;
  }
  p.Id = nextId_++;
  p.IntendedAt = now;
  p.Settlement.clear();
  p.Reported = p.Released = false;
  payments_.push_back(p);
  persist();
  return p.Id;
}

// Takes the newest payment without a settlement and turns it into a charged one. What the reader
// says about the card replaces what was announced, since that is the card the money came from; a
// difference is only logged.
Payment PaymentJournal::Charged(const std::string& cardType, const std::string& cardNumber, std::uint32_t balance,
                                const std::string& settlement) {
  Payment paid;
  {
    base::MutexLock lk(mu_);
    Payment* p = nullptr;
    for (auto it = payments_.rbegin(); it != payments_.rend(); ++it) {
      if (!it->Charged()) {
        p = &*it;
        break;
      }
    }
    if (!p) {
      // Cannot happen while every deduction is announced; the money is put on record anyway.
      log_.Error("card deduction without a recorded intent: ", settlement);
      Payment fresh;
      fresh.Id = nextId_++;
      fresh.IntendedAt = Seconds(ctx_.now());
      payments_.push_back(fresh);
      // Taken after the push, which may move the elements of the vector.
      p = &payments_.back();
    }
    if (!p->CardNumber.empty() && p->CardNumber != cardNumber)
      log_.Errorf("card deduction from card %s, announced for card %s", cardNumber, p->CardNumber);
    p->CardType = cardType;
    p->CardNumber = cardNumber;
    p->Balance = balance;
    p->Settlement = settlement;
    p->ChargedAt = Seconds(ctx_.now());
    persist();
    paid = *p;
  }
  // Works on a copy outside mu_, so a slow disk does not hold up the payments. The journal was
  // written first: after a crash between the two, Reconcile finds the charged payment and adds the
  // missing row.
  SaveSettlement(settlementRow(paid));
  return paid;
}

// The file is named after the day of the deduction, not of the writing, so a row completed later
// still goes to the right day. Price 5000 and fine 1000 give a total of 6000.
SettlementData PaymentJournal::settlementRow(const Payment& p) const {
  const std::string file = SettlementFileName(ctx_.gateId, FromSeconds(p.ChargedAt));
  return {p.TrxId,
          p.TicketId,
          p.OutDate,
          p.CardType,
          p.CardNumber,
          std::to_string(p.Price),
          std::to_string(p.Fine),
          std::to_string(p.Price + p.Fine),
          p.Settlement,
          file};
}

// Holds and RemoveData find a row by comparing all its fields, so this must give the same row for
// a payment every time, also after a restart. Use only fields that are in the journal and stay
// fixed once the payment is charged.
GateOutData PaymentJournal::failedRow(const Payment& p) const {
  return {ctx_.gateId,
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

// Holds reportMu_ from start to end, but mu_ only to copy the payment and to record the outcome,
// so other payments can go on while the back office is being asked.
base::Result<std::string> PaymentJournal::Report(std::uint64_t id) {
  base::MutexLock rk(reportMu_);
  Payment p;
  {
    base::MutexLock lk(mu_);
    Payment* found = find(id);
    if (!found || !found->Charged()) return {"", base::Error("no charged payment " + std::to_string(id))};
    p = *found;
  }
  const GateOutData row = failedRow(p);
  // The bracket stays open through the gate-out until the row is removed or left to stand, so each
  // return below this line has to close it.
  if (ctx_.shareBegin) ctx_.shareBegin();
  if (p.Accepted) {
    // The back office has it; a crash came before its row was taken back.
    if (failed_.Holds(row)) {
      log_.Warnf("failed-transaction row of transaction %s left after its gate-out was accepted: removed", p.TrxId);
      (void)failed_.RemoveData(row);
    }
    if (ctx_.shareEnd) ctx_.shareEnd();
    return {p.GateOutTrxId, {}};
  }
  if (failed_.Holds(row)) {
    // An earlier report of this payment was cut short after writing its row: that row is this
    // report's too, so the deduction never has two.
    log_.Warnf("failed-transaction row of transaction %s already on file from an earlier report: kept for this one",
               p.TrxId);
  } else {
    // A refused write keeps the row in memory: it still counts as the payment's report.
    (void)failed_.WriteData(row);
  }
  // The row is written before this call, so a crash while waiting for the answer still leaves the
  // deduction in the file or, if the disk refused it, in the journal as unreported.
  base::Result<std::string> out = ctx_.gateOut(row);
  {
    // On record before the row goes: a crash in between leaves a row the start-up takes back,
    // never an accepted payment reported again.
    base::MutexLock lk(mu_);
    // Looked up again, since the list may have changed while mu_ was free.
    if (Payment* q = find(id)) {
      // Set after a refused gate-out too: the failed-transaction row then stands as the report.
      q->Reported = true;
      q->Accepted = !out.err;
      q->GateOutTrxId = out.err ? "" : out.value;
      persist();
    }
  }
  if (!out.err) (void)failed_.RemoveData(row);
  if (ctx_.shareEnd) ctx_.shareEnd();
  return out;
}

void PaymentJournal::Released(std::uint64_t id) {
  base::MutexLock lk(mu_);
  if (Payment* p = find(id)) {
    // A payment already reported is erased by the dropStale that follows, so p must not be used
    // after it. One not yet reported stays until Report is done with it.
    p->Released = true;
    dropStale(Seconds(ctx_.now()));
    persist();
  }
}

void PaymentJournal::ReleasedStay(const Stay& stay) {
  if (stay.Empty()) return;
  base::MutexLock lk(mu_);
  bool changed = false;
  for (auto& p : payments_) {
    // Open intents are passed over: no money was taken for them, so there is nothing to release.
    if (!p.Charged() || p.Released || !stay.PaidBy(p.TrxId, p.Plate)) continue;
    log_.Infof("payment of transaction %s: its vehicle was let out", p.TrxId);
    p.Released = true;
    changed = true;
  }
  if (!changed) return;
  dropStale(Seconds(ctx_.now()));
  persist();
}

std::optional<Payment> PaymentJournal::Unreleased(const std::string& cardNumber, const Stay& stay) {
  if (cardNumber.empty() || stay.Empty()) return std::nullopt;
  base::MutexLock lk(mu_);
  // The search below compares no times and goes by what this leaves in the list.
  dropStale(Seconds(ctx_.now()));
  for (auto it = payments_.rbegin(); it != payments_.rend(); ++it)
    if (it->Charged() && !it->Released && it->CardNumber == cardNumber && stay.PaidBy(it->TrxId, it->Plate)) return *it;
  return std::nullopt;
}

// First matches the reader's last deduction to an open intent, then completes missing settlement
// rows, then records a deduction no payment explains, and last collects what is still to be
// reported.
std::vector<std::uint64_t> PaymentJournal::Reconcile(const std::optional<LastDeduction>& last, bool readerAnswered) {
  const Clock::time_point now = ctx_.now();
  // The day after t matters for rows recovered below, which are filed under the day of the
  // start-up. A deduction at 23:50 on the 1st, recovered at 00:10 on the 2nd, is in the file of
  // the 2nd, and a start-up on the 5th still finds it there.
  auto filesAround = [&](Clock::time_point t) {
    return std::vector<std::string>{SettlementFileName(ctx_.gateId, t), SettlementFileName(ctx_.gateId, t + 24h),
                                    SettlementFileName(ctx_.gateId, now)};
  };
  const bool lastOnRecord = last && SettlementOnRecord(settlementFolder_, filesAround(last->At), last->Raw);
  std::vector<Payment> charged;
  bool lastKnown = lastOnRecord;
  {
    base::MutexLock lk(mu_);
    // A deduction that already belongs to a payment must not be given to an open intent as well.
    for (const auto& p : payments_)
      if (last && p.Settlement == last->Raw) lastKnown = true;
    bool matched = false;
    std::vector<std::uint64_t> dropped;
    for (auto it = payments_.rbegin(); it != payments_.rend(); ++it) {
      Payment& p = *it;
      if (p.Charged()) continue;
      // One deduction settles at most one intent, the newest that fits. For an intent made at
      // 12:00:00, a deduction stamped 11:58:30 fits, as 120 seconds more give 12:00:30; one
      // stamped 11:57:00 does not.
      if (last && !lastKnown && !matched && last->CardNumber == p.CardNumber && last->Amount == p.Amount &&
          last->At + kClockSlack >= FromSeconds(p.IntendedAt)) {
        matched = true;
        p.Settlement = last->Raw;
        p.CardType = last->CardType;
        p.ChargedAt = Seconds(last->At);
        log_.Warnf("payment of transaction %s was taken by the card reader before the restart: %s", p.TrxId, last->Raw);
        continue;
      }
      if (!readerAnswered) {
        log_.Warnf("payment intent of transaction %s kept open: the card reader did not tell its last deduction",
                   p.TrxId);
        continue;
      }
      log_.Infof("payment intent of transaction %s not taken by the card reader: dropped", p.TrxId);
      // Only noted here: erasing inside the loop would invalidate its iterator.
      dropped.push_back(p.Id);
    }
    std::erase_if(payments_,
                  [&](const Payment& p) { return std::find(dropped.begin(), dropped.end(), p.Id) != dropped.end(); });
    dropStale(Seconds(now));
    persist();
    // Without this the matched deduction would also count as unknown below and get a second
    // settlement row.
    if (matched) lastKnown = true;
    for (const auto& p : payments_)
      if (p.Charged()) charged.push_back(p);
  }
  // A crash may have come between the journal and the settlement row.
  for (const auto& p : charged) {
    if (!SettlementOnRecord(settlementFolder_, filesAround(FromSeconds(p.ChargedAt)), p.Settlement)) {
      log_.Warn("settlement row completed from the payment journal: ", p.Settlement);
      SaveSettlement(settlementRow(p));
    }
  }
  // A deduction the journal never heard of (no journal yet, or it was lost): what the reader
  // knows goes on record. Only a recent one: an older one's files may have been cleared away since.
  if (last && !lastKnown && last->At <= now + 1h && last->At >= now - 24h) {
    // The split into price and fine is not known, so an amount of 5000 is written as rate 5000,
    // fine 0, total 5000. No payment is added to the journal, so nothing is reported for it.
    const std::string amount = std::to_string(last->Amount);
    log_.Warn("settlement recovered from the card reader's last deduction: " + last->Raw);
    SaveSettlement({"", "", base::TimeStr(last->At), last->CardType, last->CardNumber, amount, "0", amount, last->Raw,
                    SettlementFileName(ctx_.gateId, now)});
  }
  std::vector<std::uint64_t> owed;
  for (const auto& p : charged) {
    if (p.Reported) {
      // Accepted, but the crash came before its failed-transaction row was taken back.
      if (p.Accepted && failed_.Holds(failedRow(p))) owed.push_back(p.Id);
      continue;
    }
    log_.Warnf("payment of transaction %s taken before the restart, to be reported", p.TrxId);
    owed.push_back(p.Id);
  }
  return owed;
}

// The new row joins the end of the queue before anything is written, so it cannot overtake rows
// refused earlier.
void PaymentJournal::SaveSettlement(const SettlementData& row) {
  base::MutexLock lk(settlementMu_);
  unsavedSettlements_.push_back(row);
  flushSettlements(&unsavedSettlements_.back());
  if (!unsavedSettlements_.empty())
    log_.Errorf("%d settlement rows kept in memory until the disk takes them", unsavedSettlements_.size());
}

void PaymentJournal::flushSettlements(const SettlementData* fresh) {
  size_t saved = 0;
  for (const auto& r : unsavedSettlements_) {
    if (auto e = SaveSettlementData(log_, settlementFolder_, r.CodeIdentifier, r)) {
      if (fresh) log_.Errorf("Failed to save settlement data: %s", e.Text());
      // Stops at the first failure to keep the order. With three rows waiting and the second
      // refused, the first is erased and the other two stay.
      break;
    }
    if (&r != fresh) log_.Warn("settlement row saved after an earlier failed write: " + r.Settlement);
    ++saved;
  }
  // Erased only after the loop, which walks the same vector and compares addresses with fresh.
  unsavedSettlements_.erase(unsavedSettlements_.begin(), unsavedSettlements_.begin() + static_cast<long>(saved));
}

// Each part takes its own lock and frees it before the next, so no two of these locks are held
// together here.
void PaymentJournal::Retry() {
  {
    base::MutexLock lk(settlementMu_);
    flushSettlements(nullptr);
  }
  if (failed_.Kept() > 0) {
    // Keeps this bracket from falling inside a running report, where its shareEnd would announce
    // the file idle too early.
    base::MutexLock rk(reportMu_);
    if (ctx_.shareBegin) ctx_.shareBegin();
    (void)failed_.Flush();
    if (ctx_.shareEnd) ctx_.shareEnd();
  }
  base::MutexLock lk(mu_);
  if (dirty_) persist();
}

std::vector<Payment> PaymentJournal::Payments() const {
  base::MutexLock lk(mu_);
  return payments_;
}

std::size_t PaymentJournal::KeptSettlements() const {
  base::MutexLock lk(settlementMu_);
  return unsavedSettlements_.size();
}

}  // namespace control
