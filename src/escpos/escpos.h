// A small ESC/POS job builder: commands and text collect in memory and go to the printer in one
// USB write. It knows nothing of tickets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/gofmt.h"
#include "platform/usb.h"

namespace escpos {

inline constexpr int outEndpoint = 1;
inline constexpr int xUnit = 180;  // horizontal motion units per inch
// A printer that takes no data for this long (out of paper, jammed) fails the job instead of
// holding the print lock for ever.
inline constexpr int writeTimeoutMs = 10000;

// Text in code page 437; an error and no bytes when a character has no code page 437 byte.
base::Result<std::string> EncodeCP437(std::string_view utf8);

class Writer {
 public:
  Writer(std::shared_ptr<platform::UsbBus> bus, std::uint16_t vid, std::uint16_t pid, int cfgNum, int intfNum,
         int intfAlt);

  void SetUpsideDown(bool active);
  void SetBold(bool active);
  void SetAlign(std::string_view align);
  void SetLeftMargin(double inch);
  void SetAreaWidth(double inch);
  void SetCharCode(std::uint8_t code);
  base::Error Text(std::string_view a);
  void NewLine();
  base::Error Textln(std::string_view a);
  template <class... A>
  base::Error Textf(std::string_view format, const A&... a) {
    return Text(base::Sprintf(format, a...));
  }
  void Qr(std::string_view content, std::uint8_t size);
  void Print(std::uint8_t feed);
  void Cut();
  base::Error Done();
  base::Error WriteRaw(const std::vector<std::uint8_t>& data);

  const std::vector<std::uint8_t>& Buffer() const { return buffer_; }
  bool UpsideDown() const { return upsideDown_; }

 private:
  void Append(std::initializer_list<std::uint8_t> bytes);
  void AppendInches(std::uint8_t a, std::uint8_t b, double inch);

  std::shared_ptr<platform::UsbBus> bus_;
  std::vector<std::uint8_t> buffer_;
  std::uint16_t vid_, pid_;
  int cfgNum_, intfNum_, intfAlt_;
  bool upsideDown_ = false;
};

// A writer on the process's printer bus (libusb, or the simulator's socket).
Writer NewWriter(std::uint16_t vid, std::uint16_t pid, int cfgNum, int intfNum, int intfAlt);

}  // namespace escpos
