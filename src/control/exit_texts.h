// Texts the exit flow's card side and its ticket side both show or log.
#pragma once

namespace control {

inline constexpr const char* kTapOrQris = "Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran";
inline constexpr const char* kQrisMessage = "Scan QRIS di bawah untuk pembayaran cashless";
inline constexpr const char* kGateOutTaken = "gate out has taken by another process";

}  // namespace control
