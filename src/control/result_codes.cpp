/*
 * Turns a back-office code into a row of data that says what the gate shows, plays and does next.
 * A caller picks one of the three tables, hands it to FindResult with the code and the gate type,
 * and passes the found row's order to Steps to learn the sequence of its four steps. Each table is
 * built by the first call that asks for it and does not change afterwards, so row pointers stay
 * valid between calls. ScreenCodes walks the same tables, so a code added as a row appears there
 * without a second edit. Rows are filled by position: moving a field in ResultRow means changing
 * the rows too.
 */
#include "control/result_codes.h"

#include "icons/icons.h"

namespace control {

namespace {

// Shared by the entry rows 111, 112 and 411 and by row 113, which has no gate type of its own. The
// exit rows of 111 and 411 name a different file, because a driver leaving scans a ticket instead
// of pressing for one.
constexpr const char* kTapOrTicketPrompt = "silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3";

}  // namespace

// Makes one pass in table order: the first fitting row with the exact code wins at once, while a
// "*" row is only remembered until the end, so it may stand anywhere in a table. In the
// plate-check table, "412" with "out" skips the "in" row and returns the one after it; "412" with
// an empty gate type fits neither and gives null. The result points into the table passed in, so
// that table must outlive it, and callers must handle null.
const ResultRow* FindResult(const std::vector<ResultRow>& table, const std::string& code, const std::string& gateType) {
  const ResultRow* fallback = nullptr;
  for (const auto& r : table) {
    // A row with an empty gate type fits whatever the caller passes, even an empty or unknown
    // type. Otherwise the match is exact and case-sensitive, so "IN" would reach only the rows
    // without a type.
    bool typeFits = *r.gateType == '\0' || gateType == r.gateType;
    if (!typeFits) continue;
    if (code == r.code) return &r;
    // The code is a plain char pointer, so it is wrapped in a string to compare characters; == on
    // two pointers would compare addresses. The first "*" row is kept if there are several.
    if (std::string(r.code) == "*" && !fallback) fallback = &r;
  }
  return fallback;
}

// Built on first use: the icon URLs are fixed by the start-up, the rows point at them.
const StepOrder& Steps(Order o) {
  // Constant tables: nothing to destroy at exit while a detached task still reads them.
  static constexpr StepOrder kAlertPromptState = {Step::Alert, Step::Prompt, Step::State, Step::Release};
  // Used by the plate-check rows for 112 and 214. The gate-in rows with the same codes keep the
  // default order.
  static constexpr StepOrder kStateFirst = {Step::State, Step::Prompt, Step::Alert, Step::Release};
  // Used by gate-in row 418, the only gate-in row that names a prompt file.
  static constexpr StepOrder kPromptFirst = {Step::Prompt, Step::Alert, Step::State, Step::Release};
  // The release stands third here, yet it is the first step with an effect for the rows that use
  // this order: 120 and 121 have an empty message and an empty prompt, so there is nothing to show
  // or play before it. Giving such a row a message would put the alert ahead of the release.
  static constexpr StepOrder kReleaseFirst = {Step::Alert, Step::Prompt, Step::Release, Step::State};
  // There is no default label, so a compiler that checks enum switches can point out a newly added
  // order. A value without a case of its own leaves the switch and gets the default order below.
  switch (o) {
    case Order::StateFirst: return kStateFirst;
    case Order::PromptFirst: return kPromptFirst;
    case Order::ReleaseFirst: return kReleaseFirst;
    case Order::AlertPromptState: break;
  }
  return kAlertPromptState;
}

// Codes that mean different things on the two sides have an "in" and an "out" row; the rest leave
// the gate type empty. There is no "*" row, so an unknown code makes FindResult return null. The
// 311 rows are the only ones in the three tables that set clearsPlateChecked, which lets an
// undetected plate be checked again.
const std::vector<ResultRow>& PlateCheckResults() {
  using icons::KendaraanLainTelahMasuk, icons::KendaraanMasihDidalam, icons::KendaraanSudahKeluar,
      icons::KendaraanTerkunci, icons::KendaraanTidakDitemukan, icons::KendaraanTidakSesuai, icons::LPRTidakTerdeteksi,
      icons::MembershipBerakhir, icons::TempelKartuAtauScanTiket, icons::TempelKartuAtauTombolTiket;
  // The vector is allocated once and deliberately not freed, so its rows remain readable while the
  // process shuts down. Initialising a local static is thread-safe: if two threads make the first
  // call together, one builds the table and the other waits. Rows hold the address of an icon
  // string, not a copy of its text.
  static const auto& rows = *new std::vector<ResultRow>{
      {"111", "in", "Silahkan tempelkan kartu atau tekan tombol tiket", true, &TempelKartuAtauTombolTiket,
       kTapOrTicketPrompt, After::Done, Further::None, false},
      {"111", "out", "Silahkan tempelkan kartu atau scan tiket", true, &TempelKartuAtauScanTiket,
       "silahkan_tap_kartu_emoney_atau_scan_tiket_anda.mp3", After::Done, Further::None, false},
      {"411", "in", "Silahkan tempelkan kartu atau tekan tombol tiket", true, &TempelKartuAtauTombolTiket,
       kTapOrTicketPrompt, After::Done, Further::None, false},
      {"411", "out", "Silahkan tempelkan kartu atau scan tiket", true, &TempelKartuAtauScanTiket,
       "silahkan_tap_kartu_emoney_atau_scan_tiket_anda.mp3", After::Done, Further::None, false},
      {"112", "in", "Silakan tempelkan kartu atau tekan tombol tiket", true, &TempelKartuAtauTombolTiket,
       kTapOrTicketPrompt, After::Done, Further::None, false, false, false, Order::StateFirst},
      {"112", "out", "Membership overtime, mohon melakukan pembayaran biaya parkir", false, &MembershipBerakhir, "",
       After::Done, Further::None, false, false, false, Order::StateFirst},
      {"113", "",
       "Kendaraan Anda yang lain telah memasuki lokasi parkir\nSilahkan tempelkan kartu atau tekan tombol tiket", true,
       &KendaraanLainTelahMasuk, kTapOrTicketPrompt, After::Done, Further::None, false},
      {"114", "", "Status kendaraan tidak ditemukan, tekan tombol bantuan untuk memanggil petugas", false,
       &KendaraanTidakDitemukan, "", After::Ready, Further::None, false},
      {"115", "", "Kendaraan Anda masih terkunci\nBuka kunci kendaraan di aplikasi", false, &KendaraanTerkunci, "",
       After::Done, Further::None, false},
      {"120", "", "", false, nullptr, "", After::Done, Further::IplThenAdmit, false, false, false, Order::ReleaseFirst},
      {"121", "", "", false, nullptr, "", After::Done, Further::Admit, false, false, false, Order::ReleaseFirst},
      {"214", "", "Gerbang ini tidak sesuai dengan tipe kendaraan Anda\nSilahkan gunakan gerbang yang sesuai", false,
       &KendaraanTidakSesuai, "", After::Ready, Further::None, false, false, false, Order::StateFirst},
      {"311", "in", "Plat nomor tidak terdeteksi\nSilahkan tekan tombol bantuan untuk memanggil petugas", false,
       &LPRTidakTerdeteksi, "maaf_plat_nomor_anda_tidak_terdeteksi.mp3", After::Ready, Further::None, true},
      {"311", "out", "Plat nomor tidak terdeteksi\nSilahkan tekan tombol bantuan untuk memanggil petugas", false,
       &LPRTidakTerdeteksi, "maaf_plat_nomor_anda_tidak_terdeteksi_out.mp3", After::Ready, Further::None, true},
      {"312", "", "Kendaraan terdeteksi berbeda\nSilahkan tekan tombol bantuan untuk memanggil petugas", false,
       &LPRTidakTerdeteksi, "", After::Done, Further::None, false},
      {"313", "", "Plat nomor terdeteksi tidak sesuai\nSilahkan tekan tombol bantuan untuk memanggil petugas", false,
       &LPRTidakTerdeteksi, "", After::Done, Further::None, false},
      {"412", "in", "Status kendaraan masih di dalam, tekan tombol bantuan untuk memanggil petugas", false,
       &KendaraanMasihDidalam, "", After::Unchanged, Further::None, false},
      {"412", "out",
       "Kendaraan Anda sudah keluar dari area parkir\nSilakan tekan tombol bantuan untuk memanggil petugas.", false,
       &KendaraanSudahKeluar, "", After::Unchanged, Further::None, false},
  };
  return rows;
}

// The "*" row fits both gate types, so a lookup in this table does not return null: a code such as
// "999" gets the general failure alert and leaves the step state unchanged. The tables stay
// separate because one code can act differently in each: 112 at an entry sets Done after a plate
// check but leaves the state unchanged here.
const std::vector<ResultRow>& GateInResults() {
  using icons::KendaraanTidakSesuai, icons::KuotaKendaraanPenuh, icons::MembershipBerakhir,
      icons::TiketKartuSudahDigunakan, icons::TransaksiGagal;
  static const auto& rows = *new std::vector<ResultRow>{
      {"214", "", "Gerbang ini tidak sesuai dengan tipe kendaraan Anda\nSilahkan gunakan gerbang yang sesuai", false,
       &KendaraanTidakSesuai, "", After::Unchanged, Further::None, false},
      {"414", "", "Kartu prepaid sudah digunakan\nGunakan kartu prepaid lain atau tekan tombol tiket", false,
       &TiketKartuSudahDigunakan, "", After::Unchanged, Further::None, false},
      {"418", "",
       "Kuota kendaraan masuk area Anda telah terpenuhi.\nSilakan tekan tombol tiket atau tap kartu pembayaran Anda!",
       false, &KuotaKendaraanPenuh, "jumalah_kendaraan_rawat_inap_anda_penuh.mp3", After::Unchanged, Further::None,
       false, false, false, Order::PromptFirst},
      {"112", "", "Membership Anda berakhir.\nMohon tempelkan kartu atau tekan tombol tiket", true, &MembershipBerakhir,
       "", After::Unchanged, Further::None, false},
      {"120", "", "", false, nullptr, "", After::Done, Further::IplThenAdmit, false, false, false, Order::ReleaseFirst},
      {"121", "", "", false, nullptr, "", After::Done, Further::Admit, false, false, false, Order::ReleaseFirst},
      {"*", "", "Transaksi tidak berhasil\nSilakan tekan bantuan untuk memanggil petugas", false, &TransaksiGagal, "",
       After::Unchanged, Further::None, false},
  };
  return rows;
}

// These rows also fill recordsCode and continues, which the other tables leave false. Only 120,
// 121, 611, 612 and 615 let the rate data be used; the rest stop at an alert. Row 114 is the only
// one whose code is not kept for the help button. Without a "*" row, an unknown code gives null.
const std::vector<ResultRow>& ParkingRateResults() {
  using icons::LPRTidakTerdeteksi, icons::TiketKartuSudahDigunakan, icons::TransaksiTidakDitemukan;
  // Shared by 400, 411, 412 and 415; the last two differ from the first two only in their icon.
  constexpr const char* kNotFound =
      "Data transaksi tidak ditemukan\nPastikan Anda scan tiket atau tap kartu prepaid pada saat masuk";
  // Begins with a line break, so the call for staff stands on its own line below the reason.
  constexpr const char* kCallStaff = "\nSilahkan tekan tombol bantuan untuk memanggil petugas";
  // These joined texts must be static and built before the rows: a row keeps only the c_str()
  // pointer, which would dangle after the first call if the string were an ordinary local.
  static const std::string plateNotDetected = std::string("Plat nomor tidak terdeteksi") + kCallStaff;
  static const std::string otherVehicle = std::string("Kendaraan terdeteksi berbeda") + kCallStaff;
  static const std::string plateMismatch = std::string("Plat nomor terdeteksi tidak sesuai") + kCallStaff;
  // code, gate, message, plate, icon, prompt, after, further, clears, records, continues
  static const auto& rows = *new std::vector<ResultRow>{
      {"120", "", "", false, nullptr, "", After::Done, Further::IplThenAdmit, false, true, true, Order::ReleaseFirst},
      {"121", "", "", false, nullptr, "", After::Done, Further::Admit, false, true, true, Order::ReleaseFirst},
      {"611", "", "", false, nullptr, "", After::Unchanged, Further::SettledGateOut, false, true, true},
      {"612", "", "", false, nullptr, "", After::Unchanged, Further::PayLowBalance, false, true, true},
      {"615", "", "", false, nullptr, "", After::Unchanged, Further::PayLowEWallet, false, true, true},
      {"114", "",
       "Plat nomor kendaraan Anda tidak sesuai dengan QR Code\nSilakan tekan tombol bantuan untuk memanggil petugas",
       false, &LPRTidakTerdeteksi, "", After::Unchanged, Further::None, false, false, false},
      {"311", "", plateNotDetected.c_str(), false, &LPRTidakTerdeteksi, "", After::Unchanged, Further::None, false,
       true, false},
      {"312", "", otherVehicle.c_str(), false, &LPRTidakTerdeteksi, "", After::Unchanged, Further::None, false, true,
       false},
      {"313", "", plateMismatch.c_str(), false, &LPRTidakTerdeteksi, "", After::Unchanged, Further::None, false, true,
       false},
      {"400", "", kNotFound, true, &TransaksiTidakDitemukan, "", After::Unchanged, Further::None, false, true, false},
      {"411", "", kNotFound, true, &TransaksiTidakDitemukan, "", After::Unchanged, Further::None, false, true, false},
      {"412", "", kNotFound, true, &TiketKartuSudahDigunakan, "", After::Unchanged, Further::None, false, true, false},
      {"415", "", kNotFound, true, &TiketKartuSudahDigunakan, "", After::Unchanged, Further::None, false, true, false},
  };
  return rows;
}

// Builds a new set on each call, and the first call also builds any table not yet in use. A code
// found in several tables, such as 112 or 120, appears once.
std::set<std::string> ScreenCodes() {
  // The codes 111, 115 and 612 also have table rows; the set absorbs the repeats. Codes without a
  // row, such as 419 or 911, get in only through this list.
  std::set<std::string> codes = {
      "111", "115", "419", "420", "612", "714", "715", "716", "717", "911", "913", "914", "011005", "011006", "011010",
  };
  // Loops over pointers so that the tables are not copied. The "*" entry is left out because it is
  // a pattern for FindResult, not a code that can be shown.
  for (const auto* table : {&PlateCheckResults(), &GateInResults(), &ParkingRateResults()})
    for (const ResultRow& r : *table)
      if (std::string(r.code) != "*") codes.insert(r.code);
  return codes;
}

}  // namespace control
