#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/gofmt.h"
#include "platform/seam.h"
#include "platform/usb.h"

namespace platform {

base::Error UsbNotFound(std::uint16_t vid, std::uint16_t pid) {
  return base::Error(base::Sprintf("device %04x:%04x not found", vid, pid));
}

// The ids appear twice in the text, so they are passed twice, in the order of the placeholders.
base::Error UsbAccessDenied(std::uint16_t vid, std::uint16_t pid, const std::string& node, const std::string& cause) {
  return base::Error(base::Sprintf(
      "device %04x:%04x at %s: no read and write access for this user (%s); the udev rule "
      "/etc/udev/rules.d/60-manless.rules gives group plugdev that access once \"%04x:%04x\" is listed in "
      "/etc/manless/usb-devices and /usr/lib/manless/manless-udev-rules has run",
      vid, pid, node, cause, vid, pid));
}

bool OutOfDescriptors() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EMFILE || errno == ENFILE;
}

std::shared_ptr<UsbBus> PrinterUsb() {
  if (!SimDir().empty()) return NewSimPrinterBus(SimDir() + "/" + kSimPrinterSocket);
  return NewLibusbBus();
}

std::shared_ptr<UsbBus> ScannerUsb() {
  if (!SimDir().empty()) return NewSimScannerBus(SimDir() + "/" + kSimScannerSocket);
  return NewLibusbBus();
}

}  // namespace platform
