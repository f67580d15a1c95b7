// The USB QR scanner: boot-keyboard reports read straight from the device, turned into text, and
// each code handed to a callback once the scanner has been silent for more than 300 ms.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/gate.h"
#include "base/error.h"
#include "logger/task.h"
#include "platform/usb.h"

namespace qr {

// What the scanner reports: every complete code of at least three characters, and, apart from
// them so that no scanned text can pass for it, the loss of the device.
struct Callbacks {
  std::function<void(const std::string&)> onCode;
  std::function<void()> onLost;
  std::function<void()> onOpened = nullptr;  // the scanner is open and read
};

// HID usage codes of letters and digits, and nothing else.
extern const std::map<int, std::string> ScanCodeMap;

inline constexpr std::chrono::milliseconds kSilence{300};

// The character one boot-keyboard report types (modifiers, reserved byte, first key): "" for a
// short report, no key, or a key outside ScanCodeMap (logged).
std::string ReportText(const std::uint8_t* rep, int n);

class Scanner {
 public:
  explicit Scanner(std::shared_ptr<platform::UsbBus> bus);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Opens the scanner of cfg and reads it until Stop(). On an opening failure onLost is called
  // and the error is returned.
  base::Error Initialize(api::Pinout cfg, Callbacks callbacks);

  // Ends the read loop and the completion task; Initialize then returns.
  void Stop();

 private:
  void OnReport(const std::uint8_t* rep, int n);
  void CompletionLoop(const Callbacks& callbacks);
  base::Error Restart(const Callbacks& callbacks, const std::string& why, base::Error err);

  std::shared_ptr<platform::UsbBus> bus_;

  std::mutex mutex_;  // guards dataQr_, lastData_, stop_ and dev_
  std::condition_variable cv_;
  std::string dataQr_;
  // Monotonic, so a wall-clock step (time sync at boot) never stretches or cuts a code short.
  std::chrono::steady_clock::time_point lastData_ = std::chrono::steady_clock::now();
  bool stop_ = false;
  platform::UsbDevice* dev_ = nullptr;  // the open device while the read loop runs, for Stop()
  logger::TaskGroup codes_;             // the code deliveries; Stop joins them
};

}  // namespace qr
