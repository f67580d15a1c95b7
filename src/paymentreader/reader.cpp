/*
 * Sends one command at a time to the card reader and waits for its answer. A receive task collects
 * incoming bytes in block_ and, once the line has been quiet for 500 ms, hands them to a waiting
 * command through delivered_; mu_ guards both and cv_ wakes the waiter. The command methods go
 * through write, then read, and check the answer before they use its payload. No lock spans the
 * two steps, so callers must not overlap commands. Deduct falls back on GetLastTransaction when it
 * cannot read the outcome.
 */
#include "paymentreader/reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logger/task.h"

namespace paymentreader {
namespace {

constexpr std::size_t kReadChunk = 1024;
constexpr auto kSilence = std::chrono::milliseconds(500);
constexpr std::string_view kCmdInitialize = "EF0101";
constexpr std::string_view kCmdCheckBalance = "EF0102";
constexpr std::string_view kCmdDeduct = "EF0103";
constexpr std::string_view kCmdCancelCorrection = "EF0104";
constexpr std::string_view kCmdLastTransaction = "EF0105";

// Gives the low `bytes` bytes of v as hex, highest first: BE(10000, 4) is 00002710. At most 8
// bytes fit the buffer, and higher bits of v are dropped.
std::string BE(std::uint64_t v, int bytes) {
  std::uint8_t b[8];
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) b[i] = static_cast<std::uint8_t>(v & 0xff);
  return Hex(b, static_cast<std::size_t>(bytes));
}

}  // namespace

logger::LoggerSync& logSTI() {
  // Never destroyed: detached tasks may still log while the process exits.
  static auto* l = new logger::LoggerSync("STI", false);
  return *l;
}

base::Result<std::unique_ptr<Reader>> Reader::NewReader(const std::string& serialPort, ErrorCallback errorCb) {
  auto port = SerialPort::Open(serialPort);
  if (port.err) return {nullptr, port.err};
  std::unique_ptr<Reader> r(new Reader(std::move(port.value), std::move(errorCb)));
  if (r->stopFd_ < 0) return {nullptr, base::Error("eventfd: cannot create the receive task's stop signal")};
  Reader* raw = r.get();
  // The task holds a plain pointer. Moving the unique_ptr leaves the object where it is, and the
  // destructor joins the task before the members go away. The error callback runs on this task, so
  // it must not destroy the Reader, which would then wait for itself.
  r->receiver_ = logger::Spawn("sti-receive", [raw] { raw->receiveLoop(); });
  return {std::move(r), {}};
}

Reader::Reader(std::unique_ptr<SerialPort> port, ErrorCallback errorCb)
    : port_(std::move(port)),
      errorCb_(std::move(errorCb)),
      log_(&logSTI()),
      clock_([] { return std::chrono::system_clock::now(); }) {
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Reader::~Reader() {
  // The order matters: the flag is set first so that the task sees it when the write wakes its
  // poll, and the descriptor is closed only after the join, when the task can no longer poll it.
  stop_ = true;
  if (stopFd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(stopFd_, &one, sizeof one);
  }
  if (receiver_.joinable()) receiver_.join();
  if (stopFd_ >= 0) ::close(stopFd_);
}

void Reader::SetLogger(logger::LoggerSync* log) {
  if (log) log_ = log;
}
void Reader::SetWaitTimeout(std::uint16_t waitTimeout) {
  waitTimeout_ = waitTimeout;
}
// This side's limit for a whole answer. It has to cover the reader's own waiting time plus the 500
// ms of silence that end a block, or read gives up too early.
void Reader::SetReadTimeout(std::chrono::milliseconds d) {
  readTimeout_ = d;
}
void Reader::SetClock(std::function<SystemTime()> clock) {
  if (clock) clock_ = std::move(clock);
}
std::string Reader::GetMID() const {
  return mid_;
}
std::string Reader::GetTID() const {
  return tid_;
}

// Waits d or until the reader is being destroyed; true when it is.
bool Reader::pauseOrStop(std::chrono::milliseconds d) {
  // Waiting on the stop descriptor instead of sleeping lets the destructor cut the pause short.
  pollfd p{stopFd_, POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(d.count()));
  return stop_;
}

void Reader::receiveLoop() {
  std::uint8_t buf[kReadChunk];
  while (!stop_) {
    pollfd fds[2] = {{port_->Fd(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
    int pr = ::poll(fds, 2, static_cast<int>(kSilence.count()));
    if (stop_) return;
    std::size_t got = 0;
    base::Error err;
    if (pr < 0) {
      if (errno == EINTR) continue;
      err = base::Error(std::string("poll: ") + std::strerror(errno));
    } else if (pr > 0 && fds[0].revents != 0) {
      auto r = port_->Read(buf, sizeof buf);
      got = r.value;
      err = r.err;
      // A hung-up line reads as end of file forever; that is a lost port, not silence.
      if (!err && got == 0 && (fds[0].revents & (POLLHUP | POLLERR))) err = base::Error("read: EOF");
    }
    if (err) {
      log_.load()->Errorf("Read serial error: %v", err);
      if (errorCb_) errorCb_(err);
      // A gone port fails every read at once; pacing at the line's time-out keeps the error
      // callback (which calls staff) from being flooded.
      if (pauseOrStop(kSilence)) return;
      continue;
    }
    std::lock_guard<std::mutex> lk(mu_);
    if (got > 0) {
      block_.insert(block_.end(), buf, buf + got);
    } else if (!block_.empty() && waiting_ && !delivered_) {
      // Handed over only while read is waiting and the previous block has been taken. Otherwise
      // the bytes stay in block_ for a later quiet poll, so an answer that arrives before read
      // starts waiting is not lost.
      delivered_ = std::move(block_);
      block_.clear();
      cv_.notify_all();
    }
  }
}

void Reader::clearBuffer() {
  std::uint8_t buf[kReadChunk];
  // Ends when the port has nothing more or fails, so it needs Read to return 0 on a quiet line.
  for (;;) {
    auto r = port_->Read(buf, sizeof buf);
    if (r.err || r.value == 0) break;
  }
  // An answer nobody took (it came after its command gave up) must not pass for the answer to
  // the command about to be sent.
  std::lock_guard<std::mutex> lk(mu_);
  if (!block_.empty()) {
    log_.load()->Warnf("Discard unclaimed answer: %s", Hex(block_));
    block_.clear();
  }
}

base::Error Reader::write(std::string_view cmd, std::string_view data) {
  auto* log = log_.load();
  log->Info("Write command delay 10 ms");
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  log->Info("Write command clear buffer");
  clearBuffer();
  // Both parts are decoded before the frame is built, so bad hex returns an error with nothing
  // sent.
  auto c = Unhex(cmd);
  if (c.err) return c.err;
  auto d = Unhex(data);
  if (d.err) return d.err;
  Bytes body = std::move(c.value);
  body.insert(body.end(), d.value.begin(), d.value.end());
  Bytes frame = BuildFrame(body);
  base::Error err = port_->Write(frame.data(), frame.size());
  if (cmd == kCmdInitialize) {
    // The merchant key never reaches a log: only the header and command are shown.
    log->Infof("Send: %s<merchant key, %d bytes>", Hex(frame.data(), 6), d.value.size());
  } else {
    log->Infof("Send: %s", Hex(frame));
  }
  return err;
}

base::Result<Answer> Reader::read(std::string_view command) {
  Bytes block;
  {
    std::unique_lock<std::mutex> lk(mu_);
    waiting_ = true;
    // The predicate is tested again under the lock at time-out, and waiting_ drops under that same
    // lock. So no block can land in delivered_ after a failed wait and be taken by the next
    // command.
    bool got = cv_.wait_for(lk, readTimeout_, [&] { return delivered_.has_value(); });
    waiting_ = false;
    if (!got) return {{}, base::Error("read response timeout")};
    block = std::move(*delivered_);
    delivered_.reset();
  }
  log_.load()->Infof("Recv: %s", Hex(block));
  return ParseAnswer(block, command);
}

std::string Reader::dateTimeHex() {
  return Hex(PackDateTime(clock_()));
}

base::Error Reader::Initialize(const std::string& initKey) {
  write(kCmdInitialize, initKey);
  auto a = read("initialize");
  if (a.err) return a.err;
  if (auto e = NeedBytes(a.value.Payload, kStatusSize, "initialize")) return e;
  std::string status = StatusOf(a.value.Payload);
  if (a.value.Resp != 0 || status != "000000") {
    return base::Error(base::Sprintf("initializing response error (resp=%d, status=%s)", a.value.Resp, status));
  }
  auto ids = ParseInitialize(a.value.Payload);
  if (ids.err) return ids.err;
  // Set only after full success; a failed call leaves the earlier ids in place.
  mid_ = ids.value.MID;
  tid_ = ids.value.TID;
  return {};
}

base::Result<CardInfo> Reader::CheckBalance() {
  if (auto e = write(kCmdCheckBalance, dateTimeHex() + BE(waitTimeout_, 2))) return {{}, e};
  auto a = read("check balance");
  if (a.err) return {{}, base::Error("read timeout")};
  if (auto e = NeedBytes(a.value.Payload, kStatusSize, "check balance")) return {{}, e};
  std::string status = StatusOf(a.value.Payload);
  if (a.value.Resp != 0 || status != "000000") {
    return {{}, base::Error(base::Sprintf("check balance error (resp=%d, status=%s)", a.value.Resp, status))};
  }
  return ParseBalance(a.value.Payload);
}

DeductResult Reader::Deduct(std::uint32_t amount) {
  auto* log = log_.load();
  // Every path that cannot read the reader's own account of the deduction asks its
  // last-transaction memory before giving up: the money may have left the card.
  auto fallback = [&](base::Error failure) -> DeductResult {
    // The write inside this call first drops any deduct answer that has come in late, so it is not
    // taken for the stored record. A record found is returned without an error.
    auto last = GetLastTransaction();
    if (!last.err) return {std::move(last.value), {}, {}};
    log->Errorf("failed to get last transaction. Error: %v", last.err);
    return {{}, {}, failure ? failure : last.err};
  };

  // The data is 7 date-time + 4 amount + 2 wait-time bytes; with the 3-byte command that makes 16,
  // so the frame's length field is 00 10.
  if (auto e = write(kCmdDeduct, dateTimeHex() + BE(amount, 4) + BE(waitTimeout_, 2))) {
    log->Errorf("error: %v", e);
    // The empty error makes fallback report why the last-transaction query failed; the write error
    // itself is only logged.
    return fallback({});
  }
  auto a = read("deduct");
  if (a.err) {
    log->Errorf("error: %v", a.err);
    return fallback(base::Error("read timeout"));
  }
  Bytes& payload = a.value.Payload;
  if (a.value.Resp == 2) {
    log->Errorf("error: %v", base::Error("0x02"));
    return fallback(base::Error("0x02"));
  }
  if (auto e = NeedBytes(payload, kStatusSize, "deduct")) {
    // Without a status nobody knows whether the card was charged.
    log->Errorf("error: %v", e);
    return fallback(e);
  }
  DeductStatus st = InterpretDeductStatus(payload);
  if (st.Err) {
    log->Error(st.LogLine);
    return {std::move(st.Fields), std::move(payload), st.Err};
  }
  if (!st.Known) log->Error(st.LogLine);

  // The reader reports the money taken from here on.
  auto trx = ParseDeductRecord(payload, "deduct");
  if (trx.err) {
    log->Errorf("error parsing time, raw data: %s", Hex(payload));
    log->Errorf("error: %v", trx.err);
    auto last = GetLastTransaction();
    if (!last.err) return {std::move(last.value), {}, {}};
    log->Errorf("failed to get last transaction. Error: %v", last.err);
    // The error stays empty, so callers see a deduction with only Raw filled. Raw includes the
    // status bytes here, while a parsed record's Raw starts at the card type. The hex is made
    // before the payload is moved out.
    Transaction rawOnly;
    rawOnly.Raw = Hex(payload);
    return {std::move(rawOnly), std::move(payload), {}};
  }
  log->Info("Deduct successful");
  return {std::move(trx.value), std::move(payload), {}};
}

namespace {
constexpr const char* kLastTransactionRefused = "get last transaction error";
}  // namespace

// A prefix test that separates a refusal by the reader from transport and format errors. "get last
// transaction answer too short" does not match, and the shared constant must stay distinct from
// such texts.
bool IsReaderRefusal(const base::Error& err) {
  return err && err.Text().rfind(kLastTransactionRefused, 0) == 0;
}

base::Result<Transaction> Reader::GetLastTransaction() {
  auto* log = log_.load();
  log->Info("Trying to get the last transaction");
  if (auto e = write(kCmdLastTransaction, "")) return {{}, e};
  auto a = read("get last transaction");
  if (a.err) return {{}, a.err};
  if (auto e = NeedBytes(a.value.Payload, kStatusSize, "get last transaction")) return {{}, e};
  std::string status = StatusOf(a.value.Payload);
  if (a.value.Resp != 0 || status != "000000") {
    return {{}, base::Error(base::Sprintf("%s (resp=%d, status=%s)", kLastTransactionRefused, a.value.Resp, status))};
  }
  auto trx = ParseDeductRecord(a.value.Payload, "get last transaction");
  if (trx.err) return {{}, trx.err};
  log->Info("Retrieved deduct via fallback (GetLastTransaction)");
  return trx;
}

base::Error Reader::CancelDeductCorrection() {
  if (auto e = write(kCmdCancelCorrection, "")) return e;
  auto a = read("cancel deduct correction");
  if (a.err) return a.err;
  // Only the response code and status count here; payload bytes after the status are ignored.
  if (auto e = NeedBytes(a.value.Payload, kStatusSize, "cancel deduct correction")) return e;
  std::string status = StatusOf(a.value.Payload);
  if (a.value.Resp != 0 || status != "000000") {
    return base::Error(base::Sprintf("cancel deduct error (resp=%d, status=%s)", a.value.Resp, status));
  }
  return {};
}

}  // namespace paymentreader
