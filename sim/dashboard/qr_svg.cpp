/*
 * Encodes a text with libqrencode and draws its dark modules as unit squares of one SVG path on a
 * white ground.
 */
#include "sim/dashboard/qr_svg.h"

#include <qrencode.h>

#include <memory>

namespace sim::dashboard {

std::string QrSvg(const std::string& text) {
  if (text.empty()) return {};
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return {};
  // A 21-module symbol gives a 29-unit picture, with its first module at 4 4.
  const int w = code->width, quiet = 4, size = w + 2 * quiet;
  std::string path;
  // Only the lowest bit of a module's byte is its colour; the other bits describe its role.
  for (int y = 0; y < w; ++y)
    for (int x = 0; x < w; ++x)
      if (code->data[y * w + x] & 1)
        path += "M" + std::to_string(x + quiet) + " " + std::to_string(y + quiet) + "h1v1h-1z";
  const std::string s = std::to_string(size);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + s + " " + s +
         "\" shape-rendering=\"crispEdges\"><rect width=\"" + s + "\" height=\"" + s + "\" fill=\"#fff\"/><path d=\"" +
         path + "\" fill=\"#000\"/></svg>";
}

}  // namespace sim::dashboard
