// The gate's device list (/etc/manless/usb-devices) and the udev rules made from it: the USB
// printer and QR scanner by vendor and product id, the card reader by its serial port. Every
// field is checked before it reaches a rule, so the list can only ever name devices.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace check {

inline constexpr const char* kDeviceListPath = "/etc/manless/usb-devices";
inline constexpr const char* kRulesPath = "/etc/udev/rules.d/60-manless.rules";
inline constexpr const char* kRulesHelper = "/usr/lib/manless/manless-udev-rules";
// The packaged template of the working folder's config.yaml.
inline constexpr const char* kConfigTemplate = "/etc/manless/config.yaml";

struct Device {
  enum class Kind { Printer, Scanner, Reader } kind = Kind::Printer;
  std::uint16_t vid = 0, pid = 0;  // printer and scanner
  std::string port;                // reader: the kernel's name, "ttyUSB0"
};

// Exactly four hex digits, as lsusb shows an id.
bool ValidUsbId(std::string_view text);
// A serial port's kernel name: "tty", letters, then digits ("ttyUSB0", "ttyACM1", "ttyAMA0").
bool ValidPortName(std::string_view text);

// "0416:5011".
std::string IdText(std::uint16_t vid, std::uint16_t pid);

// Lines "printer VVVV:PPPP", "scanner VVVV:PPPP" or "reader ttyUSB0" ("/dev/" in front is
// allowed); blank lines and "#" comments are skipped. The first bad line is the error, by number.
base::Result<std::vector<Device>> ParseDeviceList(std::string_view text);

// The rules file for the list: group plugdev (printer, scanner) or dialout (reader) may open the
// device; the scanner's keyboard interface is taken from the kernel's HID driver and hidden from
// the desktop, so scans reach only the controller; the reader is kept from ModemManager's probes.
std::string UdevRules(const std::vector<Device>& devices);

// `manless --udev-rules FILE`: prints the rules for the list in FILE; status 0, or 1 with the
// error on standard error.
int PrintUdevRules(const std::string& listPath);

}  // namespace check
