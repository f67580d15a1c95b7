// `manless --check`: run on the board as the service user before the first car. Reads
// config.yaml and the gate parameters and reports each item on one line, OK or FAIL with what to
// do. It changes nothing: no pin mode, no relay, no file, no print; the card reader is only asked
// for its identity, as every start-up does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace check {

struct Options {
  std::string workDir = ".";  // the working folder: config.yaml, media/, logs and records
  std::chrono::seconds netLimit{5};
  std::uint64_t minFreeBytes = std::uint64_t{256} << 20;
};

// A GStreamer element an intercom call needs and the Debian package that brings it; the package
// depends on each of these packages.
struct GstNeed {
  const char* element;
  const char* package;
};
std::span<const GstNeed> IntercomElements();

// One report line: "OK    <item>: <found>" or "FAIL  <item>: <found>; fix: <todo>".
std::string Line(bool ok, const std::string& item, const std::string& found, const std::string& todo = "");

// Runs every check, handing each line (without its newline) to `out` as it is known. Returns the
// number of FAIL lines.
int RunCheck(const Options& options, const std::function<void(const std::string&)>& out);

// The program's entry for arguments: "--check", "--udev-rules FILE". Returns the exit status.
int Main(int argc, char** argv);

}  // namespace check
