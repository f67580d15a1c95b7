/*
 * Builds the icon URLs in one block of 32 strings and exposes them in two ways: as a named
 * reference per icon for screens, and as catalogue rows for code that walks them all. Both views
 * alias the same slots, so one pass of InitIcons fills every name at once. Until that pass runs,
 * the references are bound but read as empty strings. Nothing here takes a lock, so the pass has
 * to finish before another thread reads an icon.
 */
#include "icons/icons.h"

namespace icons {

namespace {
// Never destroyed: detached tasks may still read an icon while the process exits.
std::string& root = *new std::string;
// One slot per catalogue row, indices 0 to 31. A new icon needs a larger array, a reference and a
// row, because InitIcons writes as many slots as there are rows.
std::string* const urls = new std::string[32];
}  // namespace

// These references are bound during static initialisation, which follows definition order within a
// source file, so urls must stay defined above them. Each index must match the row of the same
// name in kCatalogue.
const std::string& DownloadFirmware = urls[0];
const std::string& UpdateFailed = urls[1];
const std::string& BerhasilMemanggilPetugas = urls[2];
const std::string& GagalMemanggilPetugas = urls[3];
const std::string& KartuTidakDidukung = urls[4];
const std::string& KendaraanLainTelahMasuk = urls[5];
const std::string& KendaraanMasihDidalam = urls[6];
const std::string& KendaraanSudahKeluar = urls[7];
const std::string& KendaraanTerkunci = urls[8];
const std::string& KendaraanTidakSesuai = urls[9];
const std::string& KendaraanTidakTerdaftar = urls[10];
const std::string& KuotaKendaraanPenuh = urls[11];
const std::string& MembershipBerakhir = urls[12];
const std::string& PembayaranQRIS = urls[13];
const std::string& LPRTidakTerdeteksi = urls[14];
const std::string& PrinterTidakTerhubung = urls[15];
const std::string& ProsesMemanggilPetugas = urls[16];
const std::string& SaldoTidakCukup = urls[17];
const std::string& ScannerTidakTerhubung = urls[18];
const std::string& KendaraanTidakDitemukan = urls[19];
const std::string& GagalCetakStrukIn = urls[20];
const std::string& SystemUpdate = urls[21];
const std::string& TapKartuKembali = urls[22];
const std::string& TekanTombolBantuan = urls[23];
const std::string& TempelKartuAtauTombolTiket = urls[24];
const std::string& TempelKartuAtauScanTiket = urls[25];
const std::string& TiketKartuSudahDigunakan = urls[26];
const std::string& GagalCetakStrukOut = urls[27];
const std::string& TransaksiBerhasil = urls[28];
const std::string& TransaksiGagal = urls[29];
const std::string& TransaksiTidakDitemukan = urls[30];
const std::string& Alert = urls[31];

// Row i must point at urls[i], since InitIcons fills slots by position and does not follow the
// row's pointer. Name and file can differ, as in the first row, so neither can be derived from the
// other.
const Entry kCatalogue[] = {
    {"DownloadFirmware", "DownloadingFirmwareUpdate.svg", &urls[0]},
    {"UpdateFailed", "UpdateFailed.svg", &urls[1]},
    {"BerhasilMemanggilPetugas", "BerhasilMemanggilPetugas.svg", &urls[2]},
    {"GagalMemanggilPetugas", "GagalMemanggilPetugas.svg", &urls[3]},
    {"KartuTidakDidukung", "KartuTidakDidukung.svg", &urls[4]},
    {"KendaraanLainTelahMasuk", "KendaraanLainTelahMasukLokasiParkir.svg", &urls[5]},
    {"KendaraanMasihDidalam", "KendaraanMasihDidalam.svg", &urls[6]},
    {"KendaraanSudahKeluar", "KendaraanSudahKeluar.svg", &urls[7]},
    {"KendaraanTerkunci", "KendaraanTerkunci.svg", &urls[8]},
    {"KendaraanTidakSesuai", "KendaraanTidakSesuai.svg", &urls[9]},
    {"KendaraanTidakTerdaftar", "KendaraanTidakTerdaftar.svg", &urls[10]},
    {"KuotaKendaraanPenuh", "KuotaKendaraanPenuh.svg", &urls[11]},
    {"MembershipBerakhir", "MembershipBerakhir.svg", &urls[12]},
    {"PembayaranQRIS", "PembayaranQRIS.svg", &urls[13]},
    {"LPRTidakTerdeteksi", "LPRTidakTerdeteksi.svg", &urls[14]},
    {"PrinterTidakTerhubung", "PrinterTidakTerhubung.svg", &urls[15]},
    {"ProsesMemanggilPetugas", "ProsesMemanggilPetugas.svg", &urls[16]},
    {"SaldoTidakCukup", "SaldoTidakCukup.svg", &urls[17]},
    {"ScannerTidakTerhubung", "ScannerTidakTerhubung.svg", &urls[18]},
    {"KendaraanTidakDitemukan", "StatusKendaraanTidakDitemukan.svg", &urls[19]},
    {"GagalCetakStrukIn", "StrukGagalCetakTransaksiBatal.svg", &urls[20]},
    {"SystemUpdate", "SystemUpdate.svg", &urls[21]},
    {"TapKartuKembali", "TapKartuKembali.svg", &urls[22]},
    {"TekanTombolBantuan", "TekanTombolBantuan.svg", &urls[23]},
    {"TempelKartuAtauTombolTiket", "TempelKartuAtauTekanTombolTiket.svg", &urls[24]},
    {"TempelKartuAtauScanTiket", "TempelKartuScanTiket.svg", &urls[25]},
    {"TiketKartuSudahDigunakan", "TiketAtauKartuSudahDigunakan.svg", &urls[26]},
    {"GagalCetakStrukOut", "TransaksiBerhasilStrukGagalCetak.svg", &urls[27]},
    {"TransaksiBerhasil", "TransaksiBerhasil.svg", &urls[28]},
    {"TransaksiGagal", "TransaksiGagal.svg", &urls[29]},
    {"TransaksiTidakDitemukan", "TransaksiTidakDitemukan.svg", &urls[30]},
    {"Alert", "alert.svg", &urls[31]},
};
// Computed here because the header declares the array without a bound, so sizeof works only where
// the rows are visible.
const std::size_t kCatalogueSize = sizeof(kCatalogue) / sizeof(kCatalogue[0]);

// With a BaseUrl of "base", root becomes "base/icon-manless/" and the last slot
// "base/icon-manless/alert.svg". A BaseUrl that ends in a slash yields two slashes in a row.
void InitIcons(const config::Config& cfg) {
  root = cfg.BaseUrl + "/icon-manless/";
  // Assigns into the existing strings, so references bound earlier see the new text.
  for (std::size_t i = 0; i < kCatalogueSize; ++i) urls[i] = root + kCatalogue[i].file;
}

// Empty until InitIcons has run.
const std::string& Root() {
  return root;
}

}  // namespace icons
