// QR symbols for the page: the payloads the display and the printer were given, drawn as SVG.
#pragma once

#include <string>

namespace sim::dashboard {

// An SVG of the QR symbol for text (error correction M, 4-module quiet zone), or an empty text
// when the text cannot be encoded.
std::string QrSvg(const std::string& text);

}  // namespace sim::dashboard
