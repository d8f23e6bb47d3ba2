// The prompt files, relative to the working directory of the process, and
// when each one plays.
#pragma once

#include <array>
#include <string>

namespace manless::prompts {

// Entry completed; after the plate spelling when an entry gate is opened remotely.
inline constexpr const char* kSelamatDatang = "./media/v2/selamat_datang.mp3";
// Exit completed; after the plate spelling when an exit gate is opened remotely.
inline constexpr const char* kSelamatJalan = "./media/v2/selamat_jalan.mp3";
// A card deduction starts.
inline constexpr const char* kPemotonganSaldo = "./media/v2/pemotongan_saldo.mp3";
// Card or e-wallet balance insufficient.
inline constexpr const char* kSaldoTidakCukup = "./media/v2/saldo_anda_tidak_cukup.mp3";
// A deduction failed: tap the card again.
inline constexpr const char* kTapKembaliKartu = "./media/v2/tap_kembali_kartu_anda.mp3";
// A parking rate was set remotely.
inline constexpr const char* kGunakanQris = "./media/v2/silahkan_gunakan_qris_untuk_melakukan_pembayaran.mp3";
// Entry: present a card or press the ticket button (after the plate spelling).
inline constexpr const char* kTapKartuAtauTombolTiket = "./media/v2/silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3";
// Exit: present a card or scan the ticket (after the plate spelling).
inline constexpr const char* kTapKartuAtauScanTiket = "./media/v2/silahkan_tap_kartu_emoney_atau_scan_tiket_anda.mp3";
// Plate not recognised at an entry gate.
inline constexpr const char* kPlatTidakTerdeteksi = "./media/v2/maaf_plat_nomor_anda_tidak_terdeteksi.mp3";
// Plate not recognised at an exit gate.
inline constexpr const char* kPlatTidakTerdeteksiOut = "./media/v2/maaf_plat_nomor_anda_tidak_terdeteksi_out.mp3";
// The vehicle has no access.
inline constexpr const char* kTidakMemilikiAkses = "./media/v2/tidak_memiliki_akses.mp3";
// The parking area is full.
inline constexpr const char* kAreaParkirPenuh = "./media/v2/area_parkir_penuh.mp3";
// The quota of in-patient vehicles is reached.
inline constexpr const char* kKuotaRawatInapPenuh = "./media/v2/jumalah_kendaraan_rawat_inap_anda_penuh.mp3";
// The barrier left its lower limit without an open command.
inline constexpr const char* kAlarm = "./media/v2/alarm.mp3";

// Every prompt file above (scripts/generate-prompts.sh makes each of them).
inline constexpr std::array<const char*, 14> kAll = {
    kSelamatDatang,          kSelamatJalan,          kPemotonganSaldo,     kSaldoTidakCukup,
    kTapKembaliKartu,        kGunakanQris,           kTapKartuAtauTombolTiket,
    kTapKartuAtauScanTiket,  kPlatTidakTerdeteksi,   kPlatTidakTerdeteksiOut,
    kTidakMemilikiAkses,     kAreaParkirPenuh,       kKuotaRawatInapPenuh, kAlarm,
};

// One file per plate character, "%c" being an upper-case letter or a digit.
inline constexpr const char* kLprCharacterFormat = "./media/lpr-characters/%c.mp3";

// The spelling file of one plate character ("./media/lpr-characters/B.mp3").
inline std::string LprCharacterFile(char c) {
  std::string f = kLprCharacterFormat;
  f.replace(f.find("%c"), 2, 1, c);
  return f;
}

}  // namespace manless::prompts
