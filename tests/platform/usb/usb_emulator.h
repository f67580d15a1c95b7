// Emulated usbfs devices for the libusb backend, on umockdev's testbed: a small model of claiming,
// kernel drivers and configurations, bulk OUT capture, queued IN reports, time-outs and unplugging.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace usbemu {

// True when the process runs under umockdev's preload library.
bool Available();

struct DeviceSpec {
  std::string name;  // "1-1": sysfs /devices/usb1/1-1, node /dev/bus/usb/001/<devnum>
  int devnum = 2;
  std::vector<std::uint8_t> descriptors;  // device descriptor, then the configuration descriptor
  std::string driver;                     // kernel driver bound to interface 0 ("" for none)
  int activeConfig = 1;
  std::uint32_t caps = 0;  // usbfs capability bits
};

DeviceSpec Printer(std::uint16_t vid, std::uint16_t pid);  // bulk OUT 1, bulk IN 0x82, usblp bound
DeviceSpec Scanner(std::uint16_t vid, std::uint16_t pid);  // boot keyboard, interrupt IN 0x81, usbhid bound

class Device;

// The process's testbed; devices added here vanish when their handle is dropped.
class Emulator {
 public:
  static Emulator& Get();
  std::shared_ptr<Device> Add(const DeviceSpec& spec);

 private:
  Emulator();
  void* testbed_;
};

struct Urb;

class Device {
 public:
  ~Device();

  // What the device has seen.
  std::vector<std::uint8_t> Received();
  int OutUrbs();
  std::vector<std::string> Log();  // "setconfig 1", "claim 0", "disconnect-claim 0", "release 0", "connect 0"
  bool Claimed();
  bool DriverBound();

  void PushReport(std::array<std::uint8_t, 8> rep);
  // OUT transfers stay pending until discarded, like a printer that takes no data.
  void HoldOut(bool hold);
  void Unplug();

  // Called from umockdev's worker thread.
  bool Handle(void* client);

 private:
  friend class Emulator;
  explicit Device(DeviceSpec spec) : spec_(std::move(spec)) {}
  void Complete(void* client, long ret, int err);
  bool CompleteIns();

  DeviceSpec spec_;
  void* testbed_ = nullptr;
  void* handler_ = nullptr;
  std::string sysPath_, devNode_;

  std::mutex mu_;
  bool unplugged_ = false;
  bool removed_ = false;
  bool claimed_ = false;
  bool driverBound_ = false;
  bool holdOut_ = false;
  int outUrbs_ = 0;
  std::vector<std::uint8_t> received_;
  std::vector<std::string> log_;
  std::deque<std::array<std::uint8_t, 8>> reports_;
  std::deque<std::shared_ptr<Urb>> pendingIn_, pendingOut_, done_;
};

}  // namespace usbemu
