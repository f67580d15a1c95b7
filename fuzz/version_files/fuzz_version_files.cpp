// Any bytes as each version file the controller reads: the release offers of the update servers
// (program, front-end, service 2: three lines), version_manless.txt, and the front-end schedule of
// the gate parameters. Whatever is accepted must read back the same from what the program writes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "maintenance/downloads.h"
#include "maintenance/firmware.h"
#include "maintenance/service_installer.h"

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

void CheckOffer(const std::string& text) {
  auto raw = maintenance::ParseVersionLines(text, false);
  auto trimmed = maintenance::ParseVersionLines(text, true);
  if (raw.err != trimmed.err) std::abort();
  if (raw.err) return;
  const auto& r = raw.value;
  // The three values are the file's first three lines, exactly.
  const std::string head = r.version + "\n" + r.url + "\n" + r.checksum;
  if (text.compare(0, head.size(), head) != 0) std::abort();
  if (text.size() > head.size() && text[head.size()] != '\n') std::abort();
  for (const std::string* v : {&trimmed.value.version, &trimmed.value.url, &trimmed.value.checksum}) {
    if (!v->empty() && (IsSpace(v->front()) || IsSpace(v->back()))) std::abort();
  }
}

void CheckRecord(const std::string& text) {
  const maintenance::VersionManless v = maintenance::ParseVersionManless(text);
  const maintenance::VersionManless again = maintenance::ParseVersionManless(maintenance::FormatVersionManless(v));
  if (again.ManlessCurrentVersion != v.ManlessCurrentVersion || again.ManlessOtaVersion != v.ManlessOtaVersion ||
      again.FeCurrentVersion != v.FeCurrentVersion || again.FeOtaVersion != v.FeOtaVersion)
    std::abort();
}

void CheckSchedule(const std::string& text) {
  auto when = maintenance::ParseFESchedule(text);
  if (when.err) return;
  // Accepted only in its one written form: the instant, written back as UTC, is the text itself.
  using namespace std::chrono;
  const auto day = floor<days>(when.value);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<minutes>(when.value - day)};
  char back[40];
  std::snprintf(back, sizeof back, "%04d-%02u-%02u %02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()));
  if (back != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckOffer(text);
  CheckRecord(text);
  if (size <= 64) CheckSchedule(text);  // a schedule is one short line; longer texts only slow the search
  return 0;
}
