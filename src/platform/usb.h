// USB access for the printer (bulk OUT) and the QR scanner (interrupt IN reports), kept thin so the
// ticket and scanner logic runs against libusb, the simulator's sockets or a test fake alike.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace platform {

// The outcome of one report read. A time-out is not a failure: nothing arrived in time.
struct UsbRead {
  int n = 0;
  bool timedOut = false;
  base::Error err;
};

inline constexpr int kActiveConfig = 0;

// One opened device. Its destructor releases, closes and frees in reverse order of opening.
class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  // Selects configuration cfg (kActiveConfig keeps the active one), claims interface intf with alternate setting alt.
  // The kernel's driver is detached while the interface is claimed and given back on release.
  virtual base::Error Claim(int cfg, int intf, int alt) = 0;
  // Opens endpoint number ep (1..15) of the claimed interface, IN when in is true.
  virtual base::Error OpenEndpoint(int ep, bool in) = 0;
  // Writes all of data to the opened OUT endpoint ep as one transfer; timeoutMs 0 waits without limit.
  virtual base::Error Write(int ep, std::span<const std::uint8_t> data, int timeoutMs) = 0;
  // Reads one report from the opened IN endpoint ep; timeoutMs 0 waits without limit.
  virtual UsbRead Read(int ep, std::span<std::uint8_t> buf, int timeoutMs) = 0;
  // Ends a Read waiting on another thread, and makes every later one return at once, as timed
  // out; lets a reader wait without a time limit and still be stopped.
  virtual void Interrupt() = 0;
};

// Where devices are opened from. Every Open is self-contained (its own context), so nothing stays
// open between jobs.
class UsbBus {
 public:
  virtual ~UsbBus() = default;
  // The first device with these ids; the error of UsbNotFound when there is none.
  virtual base::Result<std::unique_ptr<UsbDevice>> Open(std::uint16_t vid, std::uint16_t pid) = 0;
  // Looks the device up without opening it, so a process that holds it is not disturbed: the
  // error of UsbNotFound, of UsbAccessDenied when this user could not open its node, or none.
  virtual base::Error Find(std::uint16_t vid, std::uint16_t pid) = 0;
};

// "device 0483:5840 not found".
base::Error UsbNotFound(std::uint16_t vid, std::uint16_t pid);

// The device is there but this user may not open its node: names the node, the access missing and
// the rule that grants it (docs/deployment.md, "USB and serial devices"). `cause` is libusb's text.
base::Error UsbAccessDenied(std::uint16_t vid, std::uint16_t pid, const std::string& node, const std::string& cause);

// The real bus.
std::shared_ptr<UsbBus> NewLibusbBus();

// The simulator's stand-ins: a unix stream socket per device. The printer socket takes one
// connection per job and the job's bytes up to the end of the stream; the scanner socket sends
// 8-byte reports. Both answer every vid/pid (there is one printer and one scanner per gate).
std::shared_ptr<UsbBus> NewSimPrinterBus(const std::string& socketPath);
std::shared_ptr<UsbBus> NewSimScannerBus(const std::string& socketPath);

// Socket names inside the simulation folder.
inline constexpr const char* kSimPrinterSocket = "printer.sock";
inline constexpr const char* kSimScannerSocket = "scanner.sock";

// The bus the printer and the scanner use in this process: libusb, or the simulated sockets in
// SimDir() when it is set.
std::shared_ptr<UsbBus> PrinterUsb();
std::shared_ptr<UsbBus> ScannerUsb();

}  // namespace platform
