/*
 * Takes card payments by polling a reader in rounds; the session's state decides whether a round
 * reads a card or deducts the fee. STI is a handle on a Session: setters supply callbacks and
 * flags, Start runs the loop in a thread, and Stop ends it. A round holds the session's mutex
 * through the reader commands and releases it before the card and deduction callbacks, so those
 * may call the setters. The flag getters, the amount source and the intent callback run under the
 * mutex and would deadlock if they did. A successful deduction returns the state to reading and
 * sets the paid flag, which blocks further rounds until SetParkingPaid clears it.
 */
#include "payment/sti.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/periods.h"
#include "base/timetext.h"
#include "config/global.h"
#include "logger/task.h"

namespace payment {

using paymentreader::CardType;

logger::LoggerSync& logPayment() {
  // Never destroyed: detached tasks may still log while the process exits.
  static auto* l = new logger::LoggerSync("PAYMENT", false);
  return *l;
}

namespace {

constexpr auto kRoundPeriod = periods::kCardRound;
constexpr const char* kReadcard = "readcard";
constexpr const char* kDeduct = "deduct";

std::string TypeText(CardType t) {
  return paymentreader::String(t);
}

// An alert noted while the session is locked and sent once it is not.
struct PendingAlert {
  std::string message, code, icon;
};

}  // namespace

// Three mutexes divide the work: mu covers the data and the reader, stopMu the wake-up of the
// loop, and turnMu the hand-over to waiting callers. The methods here take them one at a time.
struct STI::Session {
  // Guards everything below; held for a whole round, reader commands included.
  mutable std::mutex mu;
  std::unique_ptr<paymentreader::Reader> reader;
  FlagGetter loop1;
  std::string state;
  ReadcardCallback readcardCb;
  DeductCallback deductCb;
  IntentCallback intentCb;
  // checked stops further card reads until SetChecked(false), a new run or a finished deduction.
  // paid stops both reads and deductions, and the loop itself does not clear it.
  bool checked = false;
  bool paid = false;
  FlagGetter transactionStatus;
  std::string mid, tid;
  AlertOp ui;
  FlagGetter isLprDetected;
  SaveFileFn saveFile;  // kept for the flows; the session writes no file itself
  AmountSource GetTempAmount;
  std::uint32_t tempAmount = 0;
  // The last accepted deduction, kept across vehicles so that a record the reader hands out again
  // is recognised.
  paymentreader::Transaction tempDeduct;
  Icons icons;

  // The run loop's own stop signal, apart from mu so Stop never waits for a reader command.
  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopping = false;
  std::thread task;
  logger::TaskGroup alerts;  // the deduction's alert on the display; joined by Stop
  // A cancel-correction asked for while the loop runs: sent by the loop itself, ahead of any
  // later reader command, so the asking thread (the cycle reset) does not wait for the reader.
  std::atomic<bool> running{false};
  std::atomic<bool> cancelPending{false};

  // Callers waiting for mu. A round that runs reader commands lasts longer than the period, so
  // the loop would take mu again at once and a setter could wait for ever (a mutex is not fair):
  // the loop lets them in between two rounds.
  std::atomic<int> waiting{0};
  std::mutex turnMu;
  std::condition_variable turnCv;
  struct Turn {
    // Callers create a Turn before locking mu. They are thus counted before they block, and the
    // destructor, which runs in reverse order, signals after mu is free.
    explicit Turn(Session& s) : s(s) { ++s.waiting; }
    ~Turn() {
      if (--s.waiting == 0) {
        // Without this lock the signal could fall between the loop's test of waiting and its
        // sleep, and the loop would then wait out the full time.
        std::lock_guard<std::mutex> lk(s.turnMu);
        s.turnCv.notify_all();
      }
    }
    Session& s;
  };
  void letCallersIn() {
    std::unique_lock<std::mutex> lk(turnMu);
    // Returns at once when nobody waits. The limit keeps a steady stream of callers from holding
    // up payments for longer than 200 ms per round.
    turnCv.wait_for(lk, std::chrono::milliseconds(200), [&] { return waiting.load() == 0; });
  }

  ~Session() {
    // The signal must come before the join, which would otherwise wait for a loop that has no
    // reason to end.
    stop();
    if (task.joinable()) {
      if (task.get_id() == std::this_thread::get_id()) {
        task.detach();
      } else {
        task.join();
      }
    }
  }

  void stop() {
    std::lock_guard<std::mutex> lk(stopMu);
    // Set under stopMu so the loop cannot miss it between its test and its sleep. It is not set
    // back, so a session that was stopped ends at once if started again.
    stopping = true;
    stopCv.notify_all();
  }

  void alert(const std::string& message, const std::string& code, const std::string& icon) const {
    // ui is filled in by Initialize and has no setter, which is why it can be read here without
    // mu.
    if (!ui) return;
    if (auto e = ui(message, code, icon)) logPayment().Errorf("alert %s failed: %v", code, e);
  }

  void run();
  void round();
  void cancelCorrection();
  void roundReadcard(std::unique_lock<std::mutex>& lk);
  void roundDeduct(std::unique_lock<std::mutex>& lk);
};

// On failure the STI returned with the error has no session; its methods test for that and do
// nothing, or return an empty value or an error.
base::Result<STI> STI::Initialize(const std::string& key, const std::string& port, paymentreader::ErrorCallback errorCb,
                                  FlagGetter lprDetectorCb, AlertOp ui, Icons icons) {
  auto& log = logPayment();
  log.SetWriteFilesEnable(config::global::GlobalLogPath, config::global::GlobalGateID);
  log.SetDefaultStyle();
  auto& stiLog = paymentreader::logSTI();
  stiLog.SetWriteFilesEnable(config::global::GlobalSTILogPath, config::global::GlobalGateID);
  stiLog.SetDefaultStyle();

  auto s = std::make_shared<Session>();
  s->ui = std::move(ui);
  s->isLprDetected = std::move(lprDetectorCb);
  s->icons = std::move(icons);
  auto r = paymentreader::Reader::NewReader(port, errorCb);
  if (r.err) {
    s->alert("EMoney scanner tidak terhubung", "717", s->icons.ScannerTidakTerhubung);
    if (errorCb) errorCb(r.err);
    log.Errorf("%v", r.err);
    return {STI(), r.err};
  }
  s->reader = std::move(r.value);
  s->reader->SetLogger(&stiLog);
  s->reader->SetWaitTimeout(1);
  if (auto e = s->reader->Initialize(key)) {
    s->alert("EMoney scanner tidak terhubung", "717", "");
    log.Errorf("%v", e);
    return {STI(), e};
  }
  log.Info("Reader initialized");
  s->checked = false;
  s->paid = false;
  // Seeded here too, so deductions are checked against the reader's ids from the first one.
  s->mid = s->reader->GetMID();
  s->tid = s->reader->GetTID();
  log.Infof("MID: %s, TID: %s\n", s->reader->GetMID(), s->reader->GetTID());
  STI sti;
  // Handed over last, so an early return above destroys the session and its reader.
  sti.s_ = std::move(s);
  return {std::move(sti), {}};
}

// Runs the loop in the calling thread and returns after a stop.
void STI::Run() {
  if (s_) s_->run();
}

void STI::Start() {
  // A joinable task means the loop was already started, so a second Start changes nothing.
  if (!s_ || s_->task.joinable()) return;
  // The thread gets a plain pointer on purpose: a shared one would keep the session alive, and the
  // destructor that stops the loop would not run.
  Session* s = s_.get();
  s->task = logger::Spawn("sti-run", [s] { s->run(); });
}

void STI::Stop() {
  if (!s_) return;
  s_->stop();
  // The loop spawns alerts, so it is joined before their group is stopped. A callback on the
  // loop's own thread may call Stop as well: the join is skipped, and the loop ends at its next
  // wait.
  if (s_->task.joinable() && s_->task.get_id() != std::this_thread::get_id()) s_->task.join();
  s_->alerts.Stop();
}

void STI::Session::run() {
  {
    std::lock_guard<std::mutex> lk(mu);
    // paid is left alone, so restarting the loop does not charge a vehicle that has already paid.
    checked = false;
    state = kReadcard;
  }
  running = true;
  // A destructor clears the flag on every way out of the loop; from then on CancelDeductCorrection
  // sends its command itself.
  struct Running {
    std::atomic<bool>& r;
    ~Running() { r = false; }
  } mark{running};
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(stopMu);
      // Wakes early for a stop or a cancel, and a stop takes precedence.
      stopCv.wait_until(lk, next, [&] { return stopping || cancelPending.load(); });
      if (stopping) return;
    }
    // The flag is cleared before the command is sent, so a request arriving during the command
    // gets a turn of its own.
    if (cancelPending.exchange(false)) {
      cancelCorrection();
      // A cancel does not bring the next round forward: the loop goes back to wait for the
      // remaining time.
      if (std::chrono::steady_clock::now() < next) continue;
    }
    letCallersIn();
    const auto start = std::chrono::steady_clock::now();
    // An exception costs one round and not the loop; unwinding releases mu.
    try {
      round();
    } catch (const std::exception& e) {
      logPayment().Errorf("payment round failed: %s", e.what());
    }
    // From the start of this round; at once when the round took longer than the period.
    next = start + kRoundPeriod;
  }
}

void STI::Session::round() {
  std::unique_lock<std::mutex> lk(mu);
  // An unset loop1 counts as no vehicle, while an unset transactionStatus blocks nothing. A state
  // other than the two known words makes the round do nothing.
  const bool vehicle = loop1 && loop1();
  if (!vehicle || (transactionStatus && transactionStatus())) return;
  if (state == kReadcard) {
    roundReadcard(lk);
  } else if (state == kDeduct) {
    roundDeduct(lk);
  }
}

void STI::Session::roundReadcard(std::unique_lock<std::mutex>& lk) {
  auto& log = logPayment();
  if (!(isLprDetected && isLprDetected())) return;
  log.Infof("payment: %s | checked: %v", state, checked);
  // This cycle's vehicle has paid: its report and release run elsewhere, and a card left on the
  // reader is not read again until the cycle ends.
  if (checked || paid) return;
  auto info = reader->CheckBalance();
  if (info.err) {
    log.Errorf("%v", info.err);
    // The display call can take time, so it is made without the lock, as info is a local copy.
    lk.unlock();
    if (info.err.Text() == "read timeout") {
      alert("silahkan scan tiket dan melakukan pembayaran menggunakan QRIS", "911", icons.PembayaranQRIS);
    }
    return;
  }
  // Set before the callback runs, so a SetChecked(false) made inside it is not overwritten.
  checked = true;
  const std::string type = TypeText(info.value.Type);
  log.Infof("Detected type: %s | number: %s | balance: Rp %d \n", type, info.value.Number, info.value.Balance);
  // Copied under the lock, since a setter may replace the member as soon as the lock is released.
  ReadcardCallback cb = readcardCb;
  lk.unlock();
  if (cb) cb(type, info.value.Number, info.value.Balance);
}

// The error exits leave state and paid as they are, so the next round tries again unless a
// callback has changed them.
void STI::Session::roundDeduct(std::unique_lock<std::mutex>& lk) {
  auto& log = logPayment();
  log.Info(base::Sprintf("payment: %s | paid: %v", state, paid));
  if (paid) return;
  DeductCallback cb = deductCb;
  auto report = [&cb](const std::string& type, const std::string& number, std::uint32_t balance,
                      const std::string& settlement, const base::Error& err) {
    if (cb) cb(type, number, balance, settlement, err);
  };

  if (!GetTempAmount) {
    log.Error("temporary amount source not set");
    return;
  }
  // Asked for anew in each round, so a fee that has changed since the last attempt is the one
  // deducted.
  auto amount = GetTempAmount();
  if (amount.err) {
    log.Error(amount.err.Text());
    return;
  }
  tempAmount = amount.value;

  auto info = reader->CheckBalance();
  if (info.err) {
    log.Error(info.err.Text());
    lk.unlock();
    if (info.err.Text() == "read timeout") report("", "", 0, "", info.err);
    report("", "", 0, "", base::Error("no-card"));
    return;
  }
  const std::string type = TypeText(info.value.Type);
  // A balance of 4000 against a fee of 5000 ends here with 011004, before the reader is told to
  // deduct; a balance equal to the fee goes on.
  if (info.value.Balance < tempAmount) {
    log.Error(
        base::Sprintf("balance insufficient, card bal is Rp %d but the fee is %d", info.value.Balance, tempAmount));
    lk.unlock();
    report(type, info.value.Number, info.value.Balance, "", base::Error("011004"));
    return;
  }

  if (ui) {
    // The task gets its own copies because it may outlast this round, and a slow display does not
    // delay the deduction.
    AlertOp op = ui;
    std::string msg = base::Sprintf("Bank: %s\nNomor:%s\nproses pemotongan saldo", type, info.value.Number);
    alerts.Spawn("sti-alert", [op, msg] {
      if (auto e = op(msg, "", "")) logPayment().Errorf("alert failed: %v", e);
    });
  }

  // What the money is for goes on record before the reader is asked to take it.
  if (intentCb) intentCb(type, info.value.Number, tempAmount);
  auto d = reader->Deduct(tempAmount);
  if (d.Err) {
    log.Errorf("deduct failed : %v", d.Err);
    lk.unlock();
    report("", "", 0, "", d.Err);
    return;
  }
  // Must come before tempDeduct is overwritten, or the two would match every time. A repeated
  // record is reported as an error and leaves paid unset.
  if (d.Trx == tempDeduct) {
    base::Error repeated("deduct failed : data is from get last transaction (last succeeded transaction)");
    log.Error(repeated.Text());
    lk.unlock();
    report("", "", 0, "", repeated);
    return;
  }
  tempDeduct = d.Trx;
  const paymentreader::Transaction& t = tempDeduct;
  const std::string trxType = TypeText(t.CardType);
  log.Info("deduct analysis:");
  log.Info("datetime: " + base::TimeStr(t.DateTime));
  log.Info("card type: " + trxType);
  log.Info("card number: " + t.CardNumber);
  log.Infof("deduct amount: %d", t.DeductAmount);
  log.Infof("card remain balance: %d", t.RemainBalance);
  log.Info("deduct settlement: " + t.Raw);

  // Suspicious records are flagged but kept: the money has left the card either way. The alerts
  // go out after the lock is released, since they are calls to the display service.
  std::vector<PendingAlert> alerts;
  if (t.MID != mid) {
    log.Error("[deduct data corrupt]: MID not match. reader MID: " + mid + " | trx MID: " + t.MID);
    alerts.push_back({"MID berbeda,\npemotongan data tidak valid", "718", ""});
  }
  if (t.TID != tid) {
    log.Error("[deduct data corrupt]: TID not match. reader TID: " + tid + " | trx TID: " + t.TID);
    alerts.push_back({"TID berbeda,\npemotongan data tidak valid", "719", ""});
  }
  // With a fee of 5000 and a record of 2000, alert 614 is queued, and the payment is still
  // reported below with an empty error.
  if (tempAmount != t.DeductAmount) {
    log.Errorf("[deduct data corrupt]: deduct amount not match. input amount: %d | output amount: %d", tempAmount,
               t.DeductAmount);
    alerts.push_back({"nominal berbeda,\npemotongan dana tidak valid", "614", ""});
  }
  // Changed while mu is still held, so no further round can deduct and the callbacks below already
  // see the finished payment.
  state = kReadcard;
  checked = false;
  paid = true;
  // Copied because t refers to session data that may change once the lock is gone.
  const std::string number = t.CardNumber, raw = t.Raw;
  const std::uint32_t remain = t.RemainBalance;
  lk.unlock();
  for (const auto& a : alerts) alert(a.message, a.code, a.icon);
  report(trxType, number, remain, raw, base::Error());
}

// The word is stored unchecked. Like the other setters, this may wait for a whole round, reader
// commands included.
void STI::SetState(const std::string& st) {
  if (!s_) return;
  logPayment().Info("State set to " + st);
  Session::Turn turn(*s_);
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->state = st;
}

std::string STI::GetState() const {
  if (!s_) return "";
  Session::Turn turn(*s_);
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->state;
}

void STI::SetChecked(bool c) {
  if (!s_) return;
  logPayment().Infof("Set checked: %v", c);
  Session::Turn turn(*s_);
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->checked = c;
}

bool STI::GetChecked() const {
  if (!s_) return false;
  Session::Turn turn(*s_);
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->checked;
}

void STI::SetParkingPaid(bool c) {
  if (!s_) return;
  Session::Turn turn(*s_);
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->paid = c;
}

bool STI::GetParkingPaid() const {
  if (!s_) return false;
  Session::Turn turn(*s_);
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->paid;
}

std::string STI::GetMID() {
  if (!s_) return "";
  Session::Turn turn(*s_);
  std::lock_guard<std::mutex> lk(s_->mu);
  // The fresh answer is also stored, and later deductions are compared with it.
  s_->mid = s_->reader->GetMID();
  return s_->mid;
}

std::string STI::GetTID() {
  if (!s_) return "";
  Session::Turn turn(*s_);
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->tid = s_->reader->GetTID();
  return s_->tid;
}

void STI::SetTempTransaction(AmountSource tempAmount) {
  if (!s_) return;
  Session::Turn turn(*s_);
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->GetTempAmount = std::move(tempAmount);
}

void STI::CancelDeductCorrection() {
  if (!s_) return;
  if (s_->running) {
    // With the loop running, the request is just left for it, and the call returns before the
    // command is sent. Setting the flag under stopMu ensures the sleeping loop sees it.
    std::lock_guard<std::mutex> lk(s_->stopMu);
    s_->cancelPending = true;
    s_->stopCv.notify_all();
    return;
  }
  // Without a loop the command runs in the calling thread, which waits for the reader.
  s_->cancelCorrection();
}

base::Result<paymentreader::Transaction> STI::GetLastTransaction() {
  if (!s_) return {{}, base::Error("no card session")};
  Session::Turn turn(*s_);
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->reader->GetLastTransaction();
}

void STI::Session::cancelCorrection() {
  std::lock_guard<std::mutex> lk(mu);
  // A true result is an error here, so this branch is the failure.
  if (reader->CancelDeductCorrection()) {
    logPayment().Error("cancel deduct correction failed");
    return;
  }
  logPayment().Info("cancel deduct correction success");
}

// Replacing a callback does not affect a round that has already copied the old one; that round
// still calls it.
#define MANLESS_STI_SETTER(Name, Type, field) \
  void STI::Name(Type v) {                    \
    if (!s_) return;                          \
    Session::Turn turn(*s_);                  \
    std::lock_guard<std::mutex> lk(s_->mu);   \
    s_->field = std::move(v);                 \
  }
MANLESS_STI_SETTER(SetLoop1, FlagGetter, loop1)
MANLESS_STI_SETTER(SetReadcardCb, ReadcardCallback, readcardCb)
MANLESS_STI_SETTER(SetDeductCb, DeductCallback, deductCb)
MANLESS_STI_SETTER(SetDeductIntent, IntentCallback, intentCb)
MANLESS_STI_SETTER(SetTransactionStatus, FlagGetter, transactionStatus)
MANLESS_STI_SETTER(SetSaveFile, SaveFileFn, saveFile)
#undef MANLESS_STI_SETTER

}  // namespace payment
