#include "base/gofmt.h"
#include "platform/seam.h"
#include "platform/usb.h"

namespace platform {

base::Error UsbNotFound(std::uint16_t vid, std::uint16_t pid) {
  return base::Error(base::Sprintf("device %04x:%04x not found", vid, pid));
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
