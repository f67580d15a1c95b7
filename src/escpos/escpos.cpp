/*
 * Collects ESC/POS command bytes and code page 437 text in one buffer and sends it to a USB
 * printer as a single write. Calls append in order, so a setting such as bold or alignment has to
 * come before the text it is meant for. Nothing reaches the printer until Done, which opens the
 * device, writes and closes it again. Done leaves the buffer filled, so a second call sends the
 * same job once more.
 */
#include "escpos/escpos.h"

#include <iconv.h>

#include <cerrno>
#include <cmath>

namespace escpos {

base::Result<std::string> EncodeCP437(std::string_view utf8) {
  base::Result<std::string> res;
  iconv_t cd = iconv_open("CP437", "UTF-8");
  // iconv_open reports failure with the value -1 cast to its handle type, not with null.
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    res.err = base::Error("code page 437 encoder unavailable");
    return res;
  }
  // Code page 437 uses one byte per character and UTF-8 at least one, so this size cannot run out,
  // and the extra 4 keep the buffer non-empty for empty text. For "é", 2 bytes in, it holds 8; one
  // is written, 7 are left, and the resize below cuts it to 1.
  std::string out(utf8.size() * 2 + 4, '\0');
  // iconv wants a non-const pointer but only reads the input, so the caller's text is not changed.
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* o = out.data();
  size_t oLeft = out.size();
  size_t rc = iconv(cd, &in, &inLeft, &o, &oLeft);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1) || rc > 0) {
    // rc > 0 counts characters glibc replaced on its own; those have no real byte either.
    size_t at = utf8.size() - inLeft;
    res.err = base::Error(base::Sprintf("encoding: character at byte %d has no code page 437 byte", at));
    return res;
  }
  out.resize(out.size() - oLeft);
  res.value = std::move(out);
  return res;
}

Writer::Writer(std::shared_ptr<platform::UsbBus> bus, std::uint16_t vid, std::uint16_t pid, int cfgNum, int intfNum,
               int intfAlt)
    : bus_(std::move(bus)), vid_(vid), pid_(pid), cfgNum_(cfgNum), intfNum_(intfNum), intfAlt_(intfAlt) {}

Writer NewWriter(std::uint16_t vid, std::uint16_t pid, int cfgNum, int intfNum, int intfAlt) {
  return Writer(platform::PrinterUsb(), vid, pid, cfgNum, intfNum, intfAlt);
}

void Writer::Append(std::initializer_list<std::uint8_t> bytes) {
  buffer_.insert(buffer_.end(), bytes);
}

void Writer::SetUpsideDown(bool active) {
  Append({0x1b, 0x7b, static_cast<std::uint8_t>(active ? 1 : 0)});
  upsideDown_ = active;
}

void Writer::SetBold(bool active) {
  Append({0x1b, 0x45, static_cast<std::uint8_t>(active ? 1 : 0)});
}

// Any other word appends nothing, so the alignment set before stays in force.
void Writer::SetAlign(std::string_view align) {
  if (align == "left") {
    Append({0x1b, 0x61, 0});
  } else if (align == "center") {
    Append({0x1b, 0x61, 1});
  } else if (align == "right") {
    Append({0x1b, 0x61, 2});
  }
}

// Converts inches to motion units, drops the fraction and sends the low byte first: 2.5 inches are
// 450 units, 0x01C2, sent as C2 01. The field has 16 bits, so lengths must be from 0 to just over
// 364 inches.
void Writer::AppendInches(std::uint8_t a, std::uint8_t b, double inch) {
  auto n = static_cast<std::uint16_t>(static_cast<long>(std::trunc(inch * xUnit)));
  Append({a, b, static_cast<std::uint8_t>(n & 0xff), static_cast<std::uint8_t>(n >> 8)});
}

void Writer::SetLeftMargin(double inch) {
  AppendInches(0x1d, 0x4c, inch);
}
void Writer::SetAreaWidth(double inch) {
  AppendInches(0x1d, 0x57, inch);
}
void Writer::SetCharCode(std::uint8_t code) {
  Append({0x1b, 0x74, code});
}

// The text is encoded completely before the buffer is touched, so a character that cannot be
// encoded leaves the job as it was. Textln then adds no line feed either.
base::Error Writer::Text(std::string_view a) {
  auto enc = EncodeCP437(a);
  if (enc.err) return enc.err;
  buffer_.insert(buffer_.end(), enc.value.begin(), enc.value.end());
  return {};
}

void Writer::NewLine() {
  Append({0x0a});
}

base::Error Writer::Textln(std::string_view a) {
  if (auto err = Text(a)) return err;
  NewLine();
  return {};
}

// The symbol is printed by the last command, so the settings and the data must come before it. The
// content goes in as raw bytes, without the code page conversion Text does.
void Writer::Qr(std::string_view content, std::uint8_t size) {
  Append({0x1d, 0x28, 0x6b, 0x04, 0x00, 0x31, 0x41, 0x32, 0x00});  // model 2
  Append({0x1d, 0x28, 0x6b, 0x03, 0x00, 0x31, 0x43, size});        // module size
  Append({0x1d, 0x28, 0x6b, 0x03, 0x00, 0x31, 0x45, 0x33});        // error correction H
  // The length also counts the three bytes 0x31 0x50 0x30 that precede the content: 300 bytes give
  // 303, 0x012F, sent as 2F 01. A wrong count would make the printer take content for commands or
  // the reverse.
  auto n = static_cast<std::uint16_t>(content.size() + 3);
  Append({0x1d, 0x28, 0x6b, static_cast<std::uint8_t>(n & 0xff), static_cast<std::uint8_t>(n >> 8), 0x31, 0x50, 0x30});
  buffer_.insert(buffer_.end(), content.begin(), content.end());
  Append({0x1d, 0x28, 0x6b, 0x03, 0x00, 0x31, 0x51, 0x30});  // print the symbol
}

void Writer::Print(std::uint8_t feed) {
  Append({0x1b, 0x64, feed});
}
void Writer::Cut() {
  Append({0x1b, 0x6d});
}

base::Error Writer::Done() {
  return WriteRaw(buffer_);
}

// Sends the bytes it is given and leaves buffer_ alone. The interface must be claimed before its
// endpoint is opened, and the first step that fails ends the job with its error.
base::Error Writer::WriteRaw(const std::vector<std::uint8_t>& data) {
  auto opened = bus_->Open(vid_, pid_);
  if (opened.err) return opened.err;
  // The device (and its context) closes when `dev` goes out of scope, on every path.
  std::unique_ptr<platform::UsbDevice> dev = std::move(opened.value);
  if (auto err = dev->Claim(cfgNum_, intfNum_, intfAlt_)) return err;
  if (auto err = dev->OpenEndpoint(outEndpoint, false)) return err;
  return dev->Write(outEndpoint, data, writeTimeoutMs);
}

}  // namespace escpos
