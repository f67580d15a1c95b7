#include "qr/qr.h"

#include <array>
#include <cctype>

#include "config/global.h"
#include "logger/logger.h"
#include "logger/task.h"

namespace qr {
namespace {

// Never destroyed: reading and code tasks may still log while the process exits.
logger::LoggerSync& Log() {
  static auto* l = new logger::LoggerSync("QR", false);
  return *l;
}

std::map<int, std::string> BuildScanCodeMap() {
  std::map<int, std::string> m;
  // Code 4 is "A" and 29 is "Z"; below, 30 is "1" and 38 is "9", so zero needs its own entry at
  // 39.
  for (int i = 0; i < 26; ++i) m[4 + i] = std::string(1, static_cast<char>('A' + i));
  for (int i = 0; i < 9; ++i) m[30 + i] = std::string(1, static_cast<char>('1' + i));
  m[39] = "0";
  return m;
}

constexpr std::uint8_t kLeftShift = 0x02;
// Reads wait without a time limit: an idle scanner costs no wake-ups, and Stop() interrupts them.
constexpr int kNoLimit = 0;
// A vanished device fails every read at once; pause between loss reports instead of spinning.
constexpr std::chrono::seconds kFailedReadPause{1};

}  // namespace

const std::map<int, std::string> ScanCodeMap = BuildScanCodeMap();

Scanner::Scanner(std::shared_ptr<platform::UsbBus> bus) : bus_(std::move(bus)) {}

Scanner::~Scanner() {
  Stop();
}

void Scanner::Stop() {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    stop_ = true;
    // The read has no time limit, so setting stop_ alone would not wake it.
    if (dev_ != nullptr) dev_->Interrupt();
    cv_.notify_all();
  }
  codes_.Stop();
}

// Reopens nothing itself: it logs, calls onLost and passes err through, so a failed setup step can
// report and return in one statement.
base::Error Scanner::Restart(const Callbacks& callbacks, const std::string& why, base::Error err) {
  Log().Error(why);
  Log().Info("trying to restart!");
  if (callbacks.onLost) callbacks.onLost();
  return err;
}

base::Error Scanner::Initialize(api::Pinout cfg, Callbacks callbacks) {
  Log().SetWriteFilesEnable(config::global::GlobalLogPath, config::global::GlobalGateID);
  Log().SetDefaultStyle();

  auto opened = bus_->Open(static_cast<std::uint16_t>(cfg.QRVID), static_cast<std::uint16_t>(cfg.QRPID));
  if (opened.err) return Restart(callbacks, "could not open QR device", opened.err);
  std::unique_ptr<platform::UsbDevice> dev = std::move(opened.value);
  if (auto err = dev->Claim(platform::kActiveConfig, 0, 0))
    return Restart(callbacks, "could not claim interface QR device", err);
  if (auto err = dev->OpenEndpoint(cfg.QREndpoint, true))
    return Restart(callbacks, "could not get input endpoint QR device ", err);

  Log().Info("QR scanner initialized");
  if (callbacks.onOpened) callbacks.onOpened();
  {
    std::lock_guard<std::mutex> lk(mutex_);
    dev_ = dev.get();
    if (stop_) dev_->Interrupt();
  }
  std::thread completion = logger::Spawn("qr-complete", [this, callbacks] { CompletionLoop(callbacks); });

  std::array<std::uint8_t, 8> buf{};
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(mutex_);
      if (stop_) break;
    }
    buf.fill(0);
    platform::UsbRead r = dev->Read(cfg.QREndpoint, buf, kNoLimit);
    if (r.timedOut) continue;
    if (r.err) {
      Log().Error("QR disconnected!");
      Log().Error("error reading from USB: " + r.err.Text());
      Log().Info("trying to restart!");
      if (callbacks.onLost) callbacks.onLost();
      std::unique_lock<std::mutex> lk(mutex_);
      cv_.wait_for(lk, kFailedReadPause, [this] { return stop_; });
    }
    OnReport(buf.data(), r.n);
  }
  completion.join();
  {
    std::lock_guard<std::mutex> lk(mutex_);
    dev_ = nullptr;
  }
  return {};
}

// Gives at most one character, from byte 2; code 0 means no key. Code 4 gives "A" when byte 0 is
// exactly 0x02, otherwise "a"; digits stay the same.
std::string ReportText(const std::uint8_t* rep, int n) {
  if (n < 3) return {};
  int code = rep[2];
  if (code == 0) return {};
  auto it = ScanCodeMap.find(code);
  if (it == ScanCodeMap.end()) {
    Log().Warnf("key with scan code %d not found in the map\n", code);
    return {};
  }
  std::string c = it->second;
  if (rep[0] != kLeftShift) c[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(c[0])));
  return c;
}

void Scanner::OnReport(const std::uint8_t* rep, int n) {
  std::string c = ReportText(rep, n);
  if (c.empty()) return;
  std::lock_guard<std::mutex> lk(mutex_);
  dataQr_ += c;
  lastData_ = std::chrono::steady_clock::now();
  cv_.notify_all();
}

// Sleeps until the current code has been silent for longer than kSilence, woken by every new
// character, rather than polling.
void Scanner::CompletionLoop(const Callbacks& callbacks) {
  std::unique_lock<std::mutex> lk(mutex_);
  while (!stop_) {
    // One or two characters are not a code yet; they stay and later ones are added to them.
    if (dataQr_.size() <= 2) {
      cv_.wait(lk);
      continue;
    }
    auto due = lastData_ + kSilence;
    if (std::chrono::steady_clock::now() <= due) {
      // The test above needs a time past `due`, so the extra 100 microseconds avoid waking exactly
      // on it and looping.
      cv_.wait_until(lk, due + std::chrono::microseconds(100));
      continue;
    }
    std::string code;
    code.swap(dataQr_);
    // Released so that OnReport can go on collecting while this code is logged and handed over.
    lk.unlock();
    Log().Info("detected QR code: " + code);
    if (callbacks.onCode) codes_.Spawn("qr-code", [onCode = callbacks.onCode, code] { onCode(code); });
    lk.lock();
  }
}

}  // namespace qr
