/*
 * Answers a framed binary protocol on the master side of a pseudo-terminal from one background
 * thread, while other threads change the card, queue faults and read back what happened. serve()
 * cuts the byte stream into frames; handle() logs a frame, takes at most one queued fault for its
 * command and sends what answerFor() builds. The card, faults, logs and counters are shared under
 * mu_, and cv_ wakes waiting callers once a request is logged and again once its answer is
 * written. stopFd_ wakes the thread for a hang-up or destruction, so Reconnect() has to join the
 * thread and drain it before opening a new line.
 */
#include "sim/cardreader/cardreader.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace sim {
namespace {

using Bytes = CardReaderTwin::Bytes;

// Lenient parsing: a character that is not a hex digit counts as 0 and an odd last digit is
// dropped, so "1g2" gives the single byte 0x10.
Bytes FromHex(const std::string& h) {
  Bytes out;
  auto nib = [](char c) -> int {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
  };
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nib(h[i]) << 4 | nib(h[i + 1])));
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Appends the highest byte first: 100000 goes out as 00 01 86 A0.
void Put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// Fixed width keeps later fields at their offsets: "a1b2" with size 4 becomes A1 B2 00 00, and a
// longer value is cut at the end.
void PutHex(Bytes& b, const std::string& hex, std::size_t size) {
  Bytes v = FromHex(hex);
  v.resize(size, 0);
  b.insert(b.end(), v.begin(), v.end());
}

std::uint8_t Xor(const std::uint8_t* p, std::size_t n) {
  std::uint8_t x = 0;
  for (std::size_t i = 0; i < n; ++i) x ^= p[i];
  return x;
}

// The result is exactly three bytes whatever the text, so a payload starts with a full status that
// can later be overwritten in place.
Bytes StatusBytes(const std::string& s) {
  Bytes b = FromHex(s);
  b.resize(3, 0);
  return b;
}

// write() may accept only part of the buffer, so the loop goes on from done. An interrupted call
// is retried; another error ends the write without a report.
void WriteAll(int fd, const Bytes& b) {
  std::size_t done = 0;
  while (done < b.size()) {
    ssize_t w = ::write(fd, b.data() + done, b.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(w);
  }
}

}  // namespace

std::unique_ptr<CardReaderTwin> CardReaderTwin::Start(std::string* error) {
  std::unique_ptr<CardReaderTwin> t(new CardReaderTwin());
  // Created before the line because the serving thread polls it from its first pass. Non-blocking
  // mode keeps the drain in Reconnect() from hanging when the counter is zero.
  t->stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (t->stopFd_ < 0) {
    if (error) *error = std::string("eventfd: ") + std::strerror(errno);
    return nullptr;
  }
  if (!t->openLine(error)) return nullptr;
  return t;
}

// A fresh pseudo-terminal and a serving thread on it; the caller holds no lock.
bool CardReaderTwin::openLine(std::string* error) {
  auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + ": " + std::strerror(errno);
    return false;
  };
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return fail("posix_openpt");
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
    ::close(master);
    return fail("grantpt/unlockpt/ptsname_r");
  }
  // While this slave handle is open, the master sees no hang-up when the controller closes its own
  // end.
  int keep = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (keep < 0) {
    ::close(master);
    return fail("open slave");
  }
  // Raw from the start, so nothing is echoed back before the controller configures the line.
  termios tio{};
  ::tcgetattr(keep, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(keep, TCSANOW, &tio);
  {
    std::lock_guard<std::mutex> lk(mu_);
    master_ = master;
    slaveKeep_ = keep;
    path_ = name;
    disconnected_ = false;
  }
  // Started last: serve() reads master_ without taking mu_, so the descriptor must be stored
  // before the thread exists. An earlier thread must already be joined, since assigning over a
  // joinable std::thread terminates the program.
  thread_ = std::thread([this] { serve(); });
  return true;
}

std::string CardReaderTwin::Reconnect(std::string* error) {
  Disconnect();
  if (thread_.joinable()) thread_.join();
  // The serving thread has gone; its wake-up is spent.
  std::uint64_t spent = 0;
  // One read returns the eventfd's whole sum and resets it to zero, so two Disconnect() calls in a
  // row are cleared together. Left readable, it would make the new thread quit at once.
  [[maybe_unused]] ssize_t r = ::read(stopFd_, &spent, sizeof spent);
  if (!openLine(error)) return {};
  std::lock_guard<std::mutex> lk(mu_);
  return path_;
}

// The thread is woken and joined before the descriptors are closed; otherwise it could still poll
// or write to a number that has been closed and reused.
CardReaderTwin::~CardReaderTwin() {
  if (stopFd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(stopFd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {master_, slaveKeep_, stopFd_})
    if (fd >= 0) ::close(fd);
}

void CardReaderTwin::PlaceCard(Card c) {
  std::lock_guard<std::mutex> lk(mu_);
  c.Number = Lower(c.Number);
  card_ = std::move(c);
}

void CardReaderTwin::RemoveCard() {
  std::lock_guard<std::mutex> lk(mu_);
  card_.reset();
}

std::optional<CardReaderTwin::Card> CardReaderTwin::CurrentCard() const {
  std::lock_guard<std::mutex> lk(mu_);
  return card_;
}

void CardReaderTwin::SetMidTid(std::string midHex, std::string tidHex) {
  std::lock_guard<std::mutex> lk(mu_);
  mid_ = Lower(std::move(midHex));
  tid_ = Lower(std::move(tidHex));
}

void CardReaderTwin::SetKey(std::string keyHex) {
  std::lock_guard<std::mutex> lk(mu_);
  key_ = Lower(std::move(keyHex));
}

// Faults queue per command, oldest first: two queued for Deduct spoil the next two Deduct
// requests, one each, and leave other commands alone.
void CardReaderTwin::Inject(Command c, Fault f) {
  std::lock_guard<std::mutex> lk(mu_);
  faults_[c].push_back(std::move(f));
}

void CardReaderTwin::InjectStatus(Command c, std::string status) {
  Fault f;
  f.Status = std::move(status);
  Inject(c, std::move(f));
}

// With perform true the card is charged and the record kept although the answer is lost, so
// LastTransaction can still return it. With false nothing is charged.
void CardReaderTwin::DropNextAnswer(Command c, bool perform) {
  Fault f;
  f.Drop = true;
  f.Perform = perform;
  Inject(c, std::move(f));
}

void CardReaderTwin::CorruptNextChecksum(Command c) {
  Fault f;
  f.CorruptChecksum = true;
  Inject(c, std::move(f));
}

void CardReaderTwin::Disconnect() {
  std::lock_guard<std::mutex> lk(mu_);
  // Set before the wake-up is written, so the serving thread, woken in its main poll, finds the
  // flag and closes the master itself.
  disconnected_ = true;
  // Closing every handle on the line hangs it up for the controller.
  if (slaveKeep_ >= 0) ::close(slaveKeep_);
  slaveKeep_ = -1;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(stopFd_, &one, sizeof one);
}

std::vector<CardReaderTwin::Request> CardReaderTwin::Requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

// Counts requests as they arrived, including those that were refused, left unanswered or had a bad
// checksum.
int CardReaderTwin::Count(Command c) const {
  std::lock_guard<std::mutex> lk(mu_);
  int n = 0;
  for (const auto& r : requests_) n += r.Command == c;
  return n;
}

int CardReaderTwin::TotalCommands() const {
  std::lock_guard<std::mutex> lk(mu_);
  return static_cast<int>(requests_.size());
}

// handle() logs a request and applies its effect under one hold of mu_, so once the count is
// reached a deduction has already been made, but its answer may not have been written yet.
bool CardReaderTwin::WaitForCount(Command c, int n, std::chrono::milliseconds within) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, within, [&] {
    int k = 0;
    for (const auto& r : requests_) k += r.Command == c;
    return k >= n;
  });
}

// Dropped answers are not counted, and the total runs on across Reconnect().
bool CardReaderTwin::WaitForAnswers(int n, std::chrono::milliseconds within) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, within, [&] { return answers_ >= n; });
}

std::vector<CardReaderTwin::Bytes> CardReaderTwin::Deductions() const {
  std::lock_guard<std::mutex> lk(mu_);
  return deductions_;
}

std::optional<Bytes> CardReaderTwin::LastRecord() const {
  std::lock_guard<std::mutex> lk(mu_);
  return last_;
}

void CardReaderTwin::serve() {
  Bytes pending;
  std::uint8_t buf[512];
  for (;;) {
    pollfd fds[2] = {{master_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the input, so a stop wins over waiting bytes. Without disconnected_ the
    // twin is being destroyed, and the destructor closes master_ after the join.
    if (fds[1].revents) {
      std::lock_guard<std::mutex> lk(mu_);
      if (disconnected_) {
        ::close(master_);
        master_ = -1;
      }
      return;
    }
    ssize_t r = ::read(master_, buf, sizeof buf);
    if (r <= 0) {
      // No slave open at the moment (the controller is reopening): wait for it.
      if (r < 0 && errno != EIO && errno != EINTR) return;
      pollfd s{stopFd_, POLLIN, 0};
      // A hung-up master makes poll() return at once, so this 20 ms pause prevents a busy loop
      // while still noticing a stop.
      if (::poll(&s, 1, 20) > 0) return;
      continue;
    }
    pending.insert(pending.end(), buf, buf + r);
    // Frames: 0x02, two length bytes, that many bytes, checksum.
    for (;;) {
      // Bytes ahead of a start byte are thrown away, which brings the reader back in step after
      // noise.
      std::size_t start = 0;
      while (start < pending.size() && pending[start] != 0x02) ++start;
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(start));
      if (pending.size() < 3) break;
      std::size_t len = std::size_t(pending[1]) << 8 | pending[2];
      // A partial frame stays in pending until more bytes arrive. For 02 00 03 EF 01 05 E8 the
      // length is 3, so seven bytes are needed.
      if (pending.size() < 3 + len + 1) break;
      Bytes frame(pending.begin(), pending.begin() + static_cast<long>(3 + len + 1));
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(frame.size()));
      handle(frame);
    }
  }
}

void CardReaderTwin::handle(const Bytes& frame) {
  Request req;
  req.Frame = frame;
  // The checksum covers the length and the body, not the start byte or itself: 00^03^EF^01^05
  // gives E8.
  req.ChecksumOk = Xor(frame.data() + 1, frame.size() - 2) == frame.back();
  const std::size_t len = frame.size() - 4;
  // The length test comes first because frame[5] is a body byte only when the body has at least
  // three.
  if (len >= 3 && frame[3] == 0xEF && frame[4] == 0x01) req.Command = frame[5];
  Fault f;
  Bytes payload;
  std::uint8_t resp = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    requests_.push_back(req);
    auto& q = faults_[req.Command];
    // The fault is used up even if the checksum turns out bad, and its drop, delay and size
    // settings then apply to the refusal.
    if (!q.empty()) {
      f = std::move(q.front());
      q.pop_front();
    }
    if (!req.ChecksumOk || req.Command == 0) {
      payload = StatusBytes("011001");
    } else {
      Bytes data(frame.begin() + 6, frame.end() - 1);
      payload = answerFor(req.Command, data, f, resp);
      // Only the first three bytes change, after the effect has been applied: a deduction can
      // charge the card and still report a failure.
      if (f.StatusOverRecord && payload.size() >= 3) {
        Bytes st = StatusBytes(*f.StatusOverRecord);
        std::copy(st.begin(), st.end(), payload.begin());
      }
    }
  }
  cv_.notify_all();
  if (f.Drop) return;
  // The delay and the write happen outside mu_, so other callers are not held up. Waiting on
  // stopFd_ lets a stop cut the delay short.
  if (f.Delay.count() > 0) {
    pollfd s{stopFd_, POLLIN, 0};
    if (::poll(&s, 1, static_cast<int>(f.Delay.count())) > 0) return;
  }
  // Cut before the length and checksum are computed, so a shortened payload still travels in a
  // well-formed frame.
  if (f.PayloadBytes && *f.PayloadBytes < payload.size()) payload.resize(*f.PayloadBytes);
  Bytes out{0x02};
  // The response byte counts towards the length: a bare three-byte status is sent with length 00
  // 04.
  const std::size_t n = payload.size() + 1;
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n & 0xff));
  out.push_back(resp);
  out.insert(out.end(), payload.begin(), payload.end());
  std::uint8_t lrc = Xor(out.data() + 1, out.size() - 1);
  // XOR with a non-zero constant cannot give back the same checksum, so the result is wrong for
  // every frame.
  out.push_back(f.CorruptChecksum ? static_cast<std::uint8_t>(lrc ^ 0x5a) : lrc);
  WriteAll(master_, out);
  {
    std::lock_guard<std::mutex> lk(mu_);
    ++answers_;
  }
  cv_.notify_all();
}

// Runs under mu_. Builds the payload (status first) and applies the command's effect.
Bytes CardReaderTwin::answerFor(std::uint8_t cmd, const Bytes& data, Fault& f, std::uint8_t& resp) {
  if (f.Resp) resp = *f.Resp;
  // Perform matters only together with Drop or Resp; without either, the command is carried out.
  const bool perform = (!f.Drop && !f.Resp) || f.Perform;
  // Returns before the switch, so a forced status neither charges the card nor changes the last
  // record.
  if (f.Status) {
    Bytes p = StatusBytes(*f.Status);
    // Refusals that name the card carry its type and number (and the amount for 011010).
    if (card_ && (*f.Status == "011004" || *f.Status == "011010")) {
      p.push_back(card_->Type);
      PutHex(p, card_->Number, 8);
      if (*f.Status == "011010") {
        p.push_back(0);
        // The amount sits in data bytes 7 to 10, hence the minimum of 11; a request too short to
        // hold one reports 0.
        std::uint32_t amount =
            data.size() >= 11
                ? (std::uint32_t(data[7]) << 24 | std::uint32_t(data[8]) << 16 | std::uint32_t(data[9]) << 8 | data[10])
                : 0;
        Put32(p, amount);
      }
    }
    return p;
  }
  switch (cmd) {
    case Initialize: {
      // The request's data is turned into lower-case hex and must equal the whole key, so a key of
      // another length is refused too.
      if (!key_.empty() && Lower(key_) != Lower([&] {
                             static const char* d = "0123456789abcdef";
                             std::string h;
                             for (auto b : data) h += {d[b >> 4], d[b & 15]};
                             return h;
                           }())) {
        return StatusBytes("011003");
      }
      Bytes p = StatusBytes("000000");
      PutHex(p, mid_, 8);
      PutHex(p, tid_, 4);
      return p;
    }
    case CheckBalance: {
      if (!card_) return StatusBytes("011002");
      Bytes p = StatusBytes("000000");
      p.push_back(card_->Type);
      PutHex(p, card_->Number, 8);
      Put32(p, card_->Balance);
      return p;
    }
    case Deduct: {
      // The exact length also keeps the reads up to data[10] and the copy of the first seven bytes
      // in range.
      if (data.size() != 13) return StatusBytes("011001");
      if (!card_) return StatusBytes("011002");
      const std::uint32_t amount =
          std::uint32_t(data[7]) << 24 | std::uint32_t(data[8]) << 16 | std::uint32_t(data[9]) << 8 | data[10];
      // An amount equal to the balance passes and leaves 0; a larger one would wrap the unsigned
      // subtraction below.
      if (card_->Balance < amount) {
        Bytes p = StatusBytes("011004");
        p.push_back(card_->Type);
        PutHex(p, card_->Number, 8);
        return p;
      }
      // Balance, counter and records stay as they were, and the previous record fills the payload.
      if (!perform) return last_ ? *last_ : StatusBytes("011001");
      card_->Balance -= amount;
      ++counter_;
      Bytes p = StatusBytes("000000");
      p.push_back(card_->Type);
      PutHex(p, f.MID.value_or(mid_), 8);
      PutHex(p, f.TID.value_or(tid_), 4);
      p.insert(p.end(), data.begin(), data.begin() + 7);  // the reader dates it with the request's time
      // A fault alters only what the record claims: the card has already been charged the
      // requested amount.
      const std::uint32_t reported = f.Amount.value_or(amount);
      // The first 23 bytes are common to both layouts. Type 9 adds 68, for 91 in all; other types
      // add 28, for 51.
      if (card_->Type == 9) {
        p.push_back(1);
        Put32(p, reported);
        for (int i = 0; i < 22; ++i) p.push_back(static_cast<std::uint8_t>(0x10 + i));
        for (int i = 0; i < 36; ++i) p.push_back(static_cast<std::uint8_t>(counter_ + i));
        p.push_back(0);
        Put32(p, 0xdeadbeef);
      } else {
        PutHex(p, card_->Number, 8);
        Put32(p, reported);
        Put32(p, card_->Balance);
        Put32(p, counter_);
        // Filler derived from the counter makes neighbouring records differ: the first deduction
        // gives 0x10 to 0x17, the second 0x20 to 0x27.
        for (int i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(counter_ * 16 + i));
      }
      // Stored before handle() replaces the status, cuts the payload or spoils the checksum, so a
      // later LastTransaction returns the record without those changes.
      last_ = p;
      deductions_.push_back(p);
      return p;
    }
    case CancelCorrection: return StatusBytes("000000");
    case LastTransaction: return last_ ? *last_ : StatusBytes("011001");
    default: return StatusBytes("011001");
  }
}

}  // namespace sim
