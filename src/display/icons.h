// Icon URLs for display alerts. The files live on the cloud's file server under
// "/icon-manless/"; the table is built once at start-up from the cloud base URL
// and read by every component that raises an alert.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/config.h"

namespace manless {

struct IconTable {
  std::string DownloadFirmware;
  std::string UpdateFailed;
  std::string BerhasilMemanggilPetugas;
  std::string GagalMemanggilPetugas;
  std::string KartuTidakDidukung;
  std::string KendaraanLainTelahMasuk;
  std::string KendaraanMasihDidalam;
  std::string KendaraanSudahKeluar;
  std::string KendaraanTerkunci;
  std::string KendaraanTidakSesuai;
  std::string KendaraanTidakTerdaftar;
  std::string KuotaKendaraanPenuh;
  std::string MembershipBerakhir;
  std::string PembayaranQRIS;
  std::string LPRTidakTerdeteksi;
  std::string PrinterTidakTerhubung;
  std::string ProsesMemanggilPetugas;
  std::string SaldoTidakCukup;
  std::string ScannerTidakTerhubung;
  std::string KendaraanTidakDitemukan;
  std::string GagalCetakStrukIn;
  std::string SystemUpdate;
  std::string TapKartuKembali;
  std::string TekanTombolBantuan;
  std::string TempelKartuAtauTombolTiket;
  std::string TempelKartuAtauScanTiket;
  std::string TiketKartuSudahDigunakan;
  std::string GagalCetakStrukOut;
  std::string TransaksiBerhasil;
  std::string TransaksiGagal;
  std::string TransaksiTidakDitemukan;
  std::string Alert;
  std::string Failed;
};

// One row of the table: the member and the file it points at.
struct IconFile {
  std::string IconTable::*icon;
  std::string_view file;
};
const std::vector<IconFile>& IconFiles();

// Every icon becomes baseUrl + "/icon-manless/" + its file name.
void InitIcons(const std::string& baseUrl);
void InitIcons(const Config& config);

// The current table (all empty before InitIcons). A table once handed out
// stays valid even if InitIcons runs again.
std::shared_ptr<const IconTable> Icons();

}  // namespace manless
