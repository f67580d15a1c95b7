/*
 * Turns a text list of devices into the text of a udev rules file. PrintUdevRules loads the list,
 * ParseDeviceList checks it line by line and builds Device records, and UdevRules renders them in
 * list order. The renderer pastes port names into quoted rule strings without escaping, so it
 * relies on the parser having refused anything unusual. One bad line discards the whole list, and
 * standard output then gets no rules at all.
 */
#include "check/devices.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "base/gofmt.h"

namespace check {
namespace {

// The check must come first: std::stoul alone would skip leading blanks, take a sign or "0x", and
// throw on text without digits. Four digits reach at most 0xffff, so the narrowing cast loses
// nothing.
bool Hex4(std::string_view s, std::uint16_t& out) {
  if (!ValidUsbId(s)) return false;
  out = static_cast<std::uint16_t>(std::stoul(std::string(s), nullptr, 16));
  return true;
}

}  // namespace

bool ValidUsbId(std::string_view text) {
  if (text.size() != 4) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool ValidPortName(std::string_view text) {
  if (text.size() < 5 || text.size() > 16 || text.substr(0, 3) != "tty") return false;
  size_t i = 3;
  while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
  // Stopping at 3 means no letter follows "tty" ("tty12"); stopping at the end means there is no
  // digit ("ttyUSB").
  if (i == 3 || i == text.size()) return false;
  for (; i < text.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

std::string IdText(std::uint16_t vid, std::uint16_t pid) {
  return base::Sprintf("%04x:%04x", vid, pid);
}

base::Result<std::vector<Device>> ParseDeviceList(std::string_view text) {
  base::Result<std::vector<Device>> r;
  std::istringstream in{std::string(text)};
  std::string line;
  // Blank and comment lines count too, so n is the line number an editor shows.
  for (int n = 1; std::getline(in, line); ++n) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string kind, what, extra;
    if (!(words >> kind)) continue;
    auto bad = [&](const std::string& why) {
      r.err = base::Error(base::Sprintf("line %d: %s", n, why));
      // Devices from earlier good lines are dropped, so an error never comes with half a list.
      r.value.clear();
      return r;
    };
    if (!(words >> what) || (words >> extra)) return bad("expected two fields: a kind and the device");
    Device d;
    if (kind == "printer" || kind == "scanner") {
      d.kind = kind == "printer" ? Device::Kind::Printer : Device::Kind::Scanner;
      // A second colon lands in the right half and fails the four-digit check: "0416:5011:1"
      // leaves "5011:1".
      auto colon = what.find(':');
      if (colon == std::string::npos || !Hex4(std::string_view(what).substr(0, colon), d.vid) ||
          !Hex4(std::string_view(what).substr(colon + 1), d.pid))
        return bad("a USB id is vendor:product, four hex digits each (0416:5011)");
    } else if (kind == "reader") {
      d.kind = Device::Kind::Reader;
      std::string_view port = what;
      if (port.substr(0, 5) == "/dev/") port.remove_prefix(5);
      if (!ValidPortName(port)) return bad("a reader is a serial port such as /dev/ttyUSB0");
      d.port = std::string(port);
    } else {
      return bad("unknown kind \"" + kind + "\" (printer, scanner or reader)");
    }
    r.value.push_back(std::move(d));
  }
  return r;
}

std::string UdevRules(const std::vector<Device>& devices) {
  std::string out =
      "# Made by manless-udev-rules from /etc/manless/usb-devices; edit that list, not this file.\n"
      "# The gate's service user (groups plugdev, dialout) opens these devices without root.\n";
  for (const Device& d : devices) {
    // A list entry "04B8" was parsed to a number and comes out as "04b8": udev compares text, and
    // the kernel shows these ids as four lower-case digits.
    const std::string vid = base::Sprintf("%04x", d.vid), pid = base::Sprintf("%04x", d.pid);
    // ATTRS also searches the parent devices, so one id pair matches the USB device, its
    // interfaces and the input nodes beneath it.
    const std::string ids = "ATTRS{idVendor}==\"" + vid + "\", ATTRS{idProduct}==\"" + pid + "\"";
    switch (d.kind) {
      case Device::Kind::Printer:
        out += "\n# printer " + IdText(d.vid, d.pid) + "\n";
        out += "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", " + ids + ", GROUP=\"plugdev\", MODE=\"0660\"\n";
        break;
      case Device::Kind::Scanner:
        out += "\n# QR scanner " + IdText(d.vid, d.pid) + "\n";
        out += "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", " + ids + ", GROUP=\"plugdev\", MODE=\"0660\"\n";
        // A scan typed into the console or the display's browser would be a stray keyboard: the
        // controller reads the reports itself. The kernel driver lets go of it when bound (or found
        // bound when the rules are applied)...
        out += "ACTION==\"add|bind\", SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_interface\", DRIVER==\"usbhid\", " + ids +
               ", RUN+=\"/bin/sh -c 'echo %k > /sys/bus/usb/drivers/usbhid/unbind'\"\n";
        // ...and, for the moment before, the desktop ignores its keyboard.
        out += "SUBSYSTEM==\"input\", " + ids +
               ", ENV{ID_INPUT_KEYBOARD}=\"\", ENV{ID_INPUT_KEY}=\"\", ENV{LIBINPUT_IGNORE_DEVICE}=\"1\"\n";
        break;
      case Device::Kind::Reader:
        out += "\n# card reader /dev/" + d.port + "\n";
        out += "SUBSYSTEM==\"tty\", KERNEL==\"" + d.port +
               "\", GROUP=\"dialout\", MODE=\"0660\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n";
        break;
    }
  }
  return out;
}

int PrintUdevRules(const std::string& listPath) {
  std::ifstream in(listPath, std::ios::binary);
  if (!in) {
    std::cerr << "manless: cannot read " << listPath << "\n";
    return 1;
  }
  // The extra parentheses around the first argument keep this from being read as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto list = ParseDeviceList(text);
  if (list.err) {
    std::cerr << "manless: " << listPath << ": " << list.err.Text() << "\n";
    return 1;
  }
  std::cout << UdevRules(list.value);
  return 0;
}

}  // namespace check
