/*
 * Turns an icon's file name into a small SVG sign: the name is split into words, the words are
 * wrapped into at most three lines, and parts of the name choose the colour and the mark. Both
 * public functions pass the name through PlainName, which admits no markup characters, so it goes
 * into the SVG without escaping.
 */
#include "sim/dashboard/icon_svg.h"

#include <cctype>
#include <vector>

namespace sim::dashboard {

namespace {

bool PlainName(const std::string& s) {
  if (s.empty() || s.size() > 80 || s[0] == '.') return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return false;
  return true;
}

bool Has(const std::string& s, const char* part) {
  return s.find(part) != std::string::npos;
}

}  // namespace

std::string IconFile(const std::string& url) {
  const auto slash = url.rfind('/');
  std::string file = slash == std::string::npos ? url : url.substr(slash + 1);
  return PlainName(file) ? file : "";
}

std::string IconSvg(const std::string& file) {
  if (!PlainName(file)) return "";
  std::string name = file.substr(0, file.find('.'));
  // "PrinterTidakTerhubung" reads as "Printer Tidak Terhubung"; an upper-case run stays whole.
  std::vector<std::string> words;
  for (size_t i = 0; i < name.size(); ++i) {
    const bool upper = std::isupper(static_cast<unsigned char>(name[i]));
    // The last capital of a run starts a word when a small letter follows: "QRISGagal" gives
    // "QRIS" and "Gagal".
    const bool startsWord = upper && i > 0 &&
                            (!std::isupper(static_cast<unsigned char>(name[i - 1])) ||
                             (i + 1 < name.size() && std::islower(static_cast<unsigned char>(name[i + 1]))));
    if (words.empty() || startsWord || name[i] == '_' || name[i] == '-') words.emplace_back();
    if (name[i] != '_' && name[i] != '-') words.back() += name[i];
  }
  std::vector<std::string> lines;
  for (const auto& w : words) {
    // A separator before a capital opens two words, as in "A_B", and leaves the first one empty.
    if (w.empty()) continue;
    // "Printer Tidak" takes 7 + 1 + 5 = 13 characters and fits; adding "Terhubung" would make 23,
    // so it starts a new line.
    if (lines.empty() || lines.back().size() + 1 + w.size() > 14)
      lines.push_back(w);
    else
      lines.back() += " " + w;
  }
  // Baselines lie at 86, 98 and 110; a fourth at 122 would fall outside the 120-high picture.
  if (lines.size() > 3) lines.resize(3);
  std::string colour = "#c62828", mark = "!";
  // The first match wins, so a name with both "Pembayaran" and "Berhasil" gets the green tick.
  if (Has(name, "Berhasil") || Has(name, "Sukses")) {
    colour = "#2e7d32";
    mark = "&#10003;";
  } else if (Has(name, "QRIS") || Has(name, "Pembayaran")) {
    colour = "#1565c0";
    mark = "QR";
  } else if (Has(name, "Update") || Has(name, "Firmware") || Has(name, "Proses")) {
    colour = "#ef8f00";
    mark = "&#8635;";
  }
  std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 120 120" width="120" height="120">)";
  svg +=
      R"(<rect x="2" y="2" width="116" height="116" rx="14" fill="#fff" stroke=")" + colour + R"(" stroke-width="3"/>)";
  svg += R"(<circle cx="60" cy="42" r="28" fill=")" + colour + R"("/>)";
  svg +=
      R"(<text x="60" y="53" font-family="sans-serif" font-size="30" font-weight="bold" fill="#fff" text-anchor="middle">)" +
      mark + "</text>";
  int y = 86;
  for (const auto& l : lines) {
    svg += R"(<text x="60" y=")" + std::to_string(y) +
           R"(" font-family="sans-serif" font-size="11" fill="#222" text-anchor="middle">)" + l + "</text>";
    y += 12;
  }
  return svg + "</svg>";
}

}  // namespace sim::dashboard
