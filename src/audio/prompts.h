// Every prompt the gate plays, relative to the working directory (the media folder ships with the
// program). The names are fixed, spelling included.
#pragma once

namespace audio {

inline constexpr const char* kPromptWelcome = "./media/v2/selamat_datang.mp3";
inline constexpr const char* kPromptGoodbye = "./media/v2/selamat_jalan.mp3";
inline constexpr const char* kPromptTapCardOrTicketButton = "./media/v2/silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3";
inline constexpr const char* kPromptTapEmoneyOrScanTicket =
    "./media/v2/silahkan_tap_kartu_emoney_atau_scan_tiket_anda.mp3";
inline constexpr const char* kPromptUseQris = "./media/v2/silahkan_gunakan_qris_untuk_melakukan_pembayaran.mp3";
inline constexpr const char* kPromptTapCardAgain = "./media/v2/tap_kembali_kartu_anda.mp3";
inline constexpr const char* kPromptBalanceTooLow = "./media/v2/saldo_anda_tidak_cukup.mp3";
inline constexpr const char* kPromptQuotaFull = "./media/v2/jumalah_kendaraan_rawat_inap_anda_penuh.mp3";
inline constexpr const char* kPromptPlateNotDetected = "./media/v2/maaf_plat_nomor_anda_tidak_terdeteksi.mp3";
inline constexpr const char* kPromptPlateNotDetectedOut = "./media/v2/maaf_plat_nomor_anda_tidak_terdeteksi_out.mp3";
inline constexpr const char* kPromptIplPaymentDue = "./media/ipl/segera_melakukan_pembayaran_ipl.mp3";
inline constexpr const char* kPromptIplFolder = "./media/ipl/";

}  // namespace audio
