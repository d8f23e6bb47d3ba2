// Fixed alerts of the customer display: the three-digit custom code the
// frontend picks its layout by, the driver text and the icon. Alerts that
// answer a cloud outcome pass the cloud's own code instead of these.
#pragma once

#include <string>
#include <string_view>

#include "display/icons.h"

namespace manless {

struct DisplayAlert {
  std::string_view code;
  std::string_view message;
  std::string IconTable::*icon = nullptr;  // none: the alert is sent without an icon

  // The icon URL from the current table, empty when the alert has none.
  std::string IconUrl() const { return icon ? (*Icons()).*icon : std::string(); }
};

// Cloud answer not received within the server time-out.
inline constexpr DisplayAlert kAlertServerTimeout{
    "911", "Silakan tekan tombol bantuan untuk memanggil petugas", &IconTable::TekanTombolBantuan};
// Card payment not possible, pay by QRIS.
inline constexpr DisplayAlert kAlertPayByQris{
    "911", "silahkan scan tiket dan melakukan pembayaran menggunakan QRIS", &IconTable::PembayaranQRIS};
// Help button request failed.
inline constexpr DisplayAlert kAlertHelpFailed{"913", "Gagal memanggil Petugas", &IconTable::GagalMemanggilPetugas};
// Firmware update at start-up failed.
inline constexpr DisplayAlert kAlertUpdateFailed{"914", "Pembaruan sistem gagal", &IconTable::UpdateFailed};
inline constexpr DisplayAlert kAlertPrinterDisconnected{"714", "Printer tidak terhubung",
                                                        &IconTable::PrinterTidakTerhubung};
inline constexpr DisplayAlert kAlertQrScannerDisconnected{
    "715", "Pemindai QR tidak terhubung\nSilahkan hubungi petugas", &IconTable::ScannerTidakTerhubung};
inline constexpr DisplayAlert kAlertSpeakerDisconnected{"716", "Speaker tidak terhubung", nullptr};
// Payment reader serial failure while running.
inline constexpr DisplayAlert kAlertEmoneySerialFailure{"717", "Emoney scanner tidak terhubung",
                                                        &IconTable::ScannerTidakTerhubung};
// Payment reader missing at start-up: the port cannot be opened ...
inline constexpr DisplayAlert kAlertEmoneyPortMissing{"717", "EMoney scanner tidak terhubung",
                                                      &IconTable::ScannerTidakTerhubung};
// ... or the reader cannot be initialised.
inline constexpr DisplayAlert kAlertEmoneyInitFailed{"717", "EMoney scanner tidak terhubung", nullptr};
inline constexpr DisplayAlert kAlertAmountMismatch{"614", "nominal berbeda,\npemotongan dana tidak valid", nullptr};
inline constexpr DisplayAlert kAlertMidMismatch{"718", "MID berbeda,\npemotongan data tidak valid", nullptr};
inline constexpr DisplayAlert kAlertTidMismatch{"719", "TID berbeda,\npemotongan data tidak valid", nullptr};
inline constexpr DisplayAlert kAlertInsufficientBalance{"612", "Saldo Anda tidak cukup", &IconTable::SaldoTidakCukup};
// Ticket (entry) or receipt (exit) printing failed.
inline constexpr DisplayAlert kAlertTicketPrintFailed{
    "419", "Gagal cetak tiket, sedang memanggil petugas.\nMohon tempelkan kartu prepaid jika ada!",
    &IconTable::GagalCetakStrukIn};
inline constexpr DisplayAlert kAlertReceiptPrintFailed{"419", "Struk gagal dicetak\nSedang memanggil petugas",
                                                       &IconTable::GagalCetakStrukOut};
inline constexpr DisplayAlert kAlertCardNotSupported{
    "420", "Kartu prepaid yang Anda gunakan tidak didukung oleh sistem", &IconTable::KartuTidakDidukung};
inline constexpr DisplayAlert kAlertTapCardOrTicketButton{
    "111", "Silakan tempelkan kartu atau tekan tombol tiket", &IconTable::TempelKartuAtauTombolTiket};
inline constexpr DisplayAlert kAlertTapCardOrScanTicket{"111", "Silakan tempelkan kartu atau scan tiket",
                                                        &IconTable::TempelKartuAtauScanTiket};
inline constexpr DisplayAlert kAlertVehicleLocked{
    "115", "Kendaraan Anda masih terkunci\nBuka kunci kendaraan melalui aplikasi", &IconTable::KendaraanTerkunci};

}  // namespace manless
