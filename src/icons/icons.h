// Icon catalogue: every pictogram of the alert screens by name, so flows never build URLs.
// The URLs are the cloud API root + "/icon-manless/" + the file the back office holds; they are
// computed once by InitIcons during start-up, before any screen, and read-only afterwards.
#pragma once

#include <cstddef>
#include <string>

#include "config/config.h"

namespace icons {

// Fixes every icon URL from the configuration's base_url (taken as written, not normalised).
void InitIcons(const config::Config& cfg);

// The icon root, "<base_url>/icon-manless/".
const std::string& Root();

extern const std::string& DownloadFirmware;            // DownloadingFirmwareUpdate.svg
extern const std::string& UpdateFailed;                // UpdateFailed.svg
extern const std::string& BerhasilMemanggilPetugas;    // BerhasilMemanggilPetugas.svg
extern const std::string& GagalMemanggilPetugas;       // GagalMemanggilPetugas.svg
extern const std::string& KartuTidakDidukung;          // KartuTidakDidukung.svg
extern const std::string& KendaraanLainTelahMasuk;     // KendaraanLainTelahMasukLokasiParkir.svg
extern const std::string& KendaraanMasihDidalam;       // KendaraanMasihDidalam.svg
extern const std::string& KendaraanSudahKeluar;        // KendaraanSudahKeluar.svg
extern const std::string& KendaraanTerkunci;           // KendaraanTerkunci.svg
extern const std::string& KendaraanTidakSesuai;        // KendaraanTidakSesuai.svg
extern const std::string& KendaraanTidakTerdaftar;     // KendaraanTidakTerdaftar.svg
extern const std::string& KuotaKendaraanPenuh;         // KuotaKendaraanPenuh.svg
extern const std::string& MembershipBerakhir;          // MembershipBerakhir.svg
extern const std::string& PembayaranQRIS;              // PembayaranQRIS.svg
extern const std::string& LPRTidakTerdeteksi;          // LPRTidakTerdeteksi.svg
extern const std::string& PrinterTidakTerhubung;       // PrinterTidakTerhubung.svg
extern const std::string& ProsesMemanggilPetugas;      // ProsesMemanggilPetugas.svg
extern const std::string& SaldoTidakCukup;             // SaldoTidakCukup.svg
extern const std::string& ScannerTidakTerhubung;       // ScannerTidakTerhubung.svg
extern const std::string& KendaraanTidakDitemukan;     // StatusKendaraanTidakDitemukan.svg
extern const std::string& GagalCetakStrukIn;           // StrukGagalCetakTransaksiBatal.svg
extern const std::string& SystemUpdate;                // SystemUpdate.svg
extern const std::string& TapKartuKembali;             // TapKartuKembali.svg
extern const std::string& TekanTombolBantuan;          // TekanTombolBantuan.svg
extern const std::string& TempelKartuAtauTombolTiket;  // TempelKartuAtauTekanTombolTiket.svg
extern const std::string& TempelKartuAtauScanTiket;    // TempelKartuScanTiket.svg
extern const std::string& TiketKartuSudahDigunakan;    // TiketAtauKartuSudahDigunakan.svg
extern const std::string& GagalCetakStrukOut;          // TransaksiBerhasilStrukGagalCetak.svg
extern const std::string& TransaksiBerhasil;           // TransaksiBerhasil.svg
extern const std::string& TransaksiGagal;              // TransaksiGagal.svg
extern const std::string& TransaksiTidakDitemukan;     // TransaksiTidakDitemukan.svg
extern const std::string& Alert;                       // alert.svg

// Every icon with its file name, in catalogue order.
struct Entry {
  const char* name;
  const char* file;
  const std::string* url;
};
extern const Entry kCatalogue[];
extern const std::size_t kCatalogueSize;

}  // namespace icons
