// The pictograms of the gate's alert screens as the dashboard draws them. The controller names each
// icon by a file of the back office ("PrinterTidakTerhubung.svg"); the simulated site has no artwork
// of its own, so the page shows a plain sign of the same name: a coloured disc with a mark and the
// name's words.
#pragma once

#include <string>

namespace sim::dashboard {

// The file name of an icon URL ("<root>/icon-manless/Name.svg" gives "Name.svg"); empty when the
// last part of the path is not a plain file name.
std::string IconFile(const std::string& url);

// An SVG document for the icon file (letters, digits, "_", "-" and "." only; else empty).
std::string IconSvg(const std::string& file);

}  // namespace sim::dashboard
