/*
 * Builds the table of icon URLs and shares it with readers as a snapshot they cannot change.
 * IconFiles pairs table members with file names, InitIcons walks those pairs to fill a fresh
 * table, and Icons hands out the current one. The mutex guards the shared pointer and not the
 * strings, so a reader holds it just long enough to copy the pointer.
 */
#include "display/icons.h"

#include <mutex>

namespace manless {

// The rows hold member pointers, which lets InitIcons fill the fields in one loop. An IconTable
// field without a row here would stay empty after InitIcons, so a new field needs its row as well.
const std::vector<IconFile>& IconFiles() {
  static const std::vector<IconFile> files = {
      {&IconTable::DownloadFirmware, "DownloadingFirmwareUpdate.svg"},
      {&IconTable::UpdateFailed, "UpdateFailed.svg"},
      {&IconTable::BerhasilMemanggilPetugas, "BerhasilMemanggilPetugas.svg"},
      {&IconTable::GagalMemanggilPetugas, "GagalMemanggilPetugas.svg"},
      {&IconTable::KartuTidakDidukung, "KartuTidakDidukung.svg"},
      {&IconTable::KendaraanLainTelahMasuk, "KendaraanLainTelahMasukLokasiParkir.svg"},
      {&IconTable::KendaraanMasihDidalam, "KendaraanMasihDidalam.svg"},
      {&IconTable::KendaraanSudahKeluar, "KendaraanSudahKeluar.svg"},
      {&IconTable::KendaraanTerkunci, "KendaraanTerkunci.svg"},
      {&IconTable::KendaraanTidakSesuai, "KendaraanTidakSesuai.svg"},
      {&IconTable::KendaraanTidakTerdaftar, "KendaraanTidakTerdaftar.svg"},
      {&IconTable::KuotaKendaraanPenuh, "KuotaKendaraanPenuh.svg"},
      {&IconTable::MembershipBerakhir, "MembershipBerakhir.svg"},
      {&IconTable::PembayaranQRIS, "PembayaranQRIS.svg"},
      {&IconTable::LPRTidakTerdeteksi, "LPRTidakTerdeteksi.svg"},
      {&IconTable::PrinterTidakTerhubung, "PrinterTidakTerhubung.svg"},
      {&IconTable::ProsesMemanggilPetugas, "ProsesMemanggilPetugas.svg"},
      {&IconTable::SaldoTidakCukup, "SaldoTidakCukup.svg"},
      {&IconTable::ScannerTidakTerhubung, "ScannerTidakTerhubung.svg"},
      {&IconTable::KendaraanTidakDitemukan, "StatusKendaraanTidakDitemukan.svg"},
      {&IconTable::GagalCetakStrukIn, "StrukGagalCetakTransaksiBatal.svg"},
      {&IconTable::SystemUpdate, "SystemUpdate.svg"},
      {&IconTable::TapKartuKembali, "TapKartuKembali.svg"},
      {&IconTable::TekanTombolBantuan, "TekanTombolBantuan.svg"},
      {&IconTable::TempelKartuAtauTombolTiket, "TempelKartuAtauTekanTombolTiket.svg"},
      {&IconTable::TempelKartuAtauScanTiket, "TempelKartuScanTiket.svg"},
      {&IconTable::TiketKartuSudahDigunakan, "TiketAtauKartuSudahDigunakan.svg"},
      {&IconTable::GagalCetakStrukOut, "TransaksiBerhasilStrukGagalCetak.svg"},
      {&IconTable::TransaksiBerhasil, "TransaksiBerhasil.svg"},
      {&IconTable::TransaksiGagal, "TransaksiGagal.svg"},
      {&IconTable::TransaksiTidakDitemukan, "TransaksiTidakDitemukan.svg"},
      {&IconTable::Alert, "alert.svg"},
      {&IconTable::Failed, "failed.svg"},
  };
  return files;
}

namespace {
std::mutex iconsMu;
// Starts with an empty table instead of a null pointer, so a caller of Icons can dereference the
// result even before InitIcons has run. Call it with iconsMu held, since it returns the shared
// pointer itself by reference.
std::shared_ptr<const IconTable>& current() {
  static std::shared_ptr<const IconTable> table = std::make_shared<IconTable>();
  return table;
}
}  // namespace

void InitIcons(const std::string& baseUrl) {
  // Filled before the lock is taken, so readers wait for no more than the pointer swap and cannot
  // see a half-filled table.
  auto table = std::make_shared<IconTable>();
  for (const IconFile& f : IconFiles()) (*table).*(f.icon) = baseUrl + "/icon-manless/" + std::string(f.file);
  std::lock_guard<std::mutex> l(iconsMu);
  // The previous table is freed once its last holder from Icons lets go of it.
  current() = std::move(table);
}

void InitIcons(const Config& config) { InitIcons(config.BaseUrl); }

std::shared_ptr<const IconTable> Icons() {
  std::lock_guard<std::mutex> l(iconsMu);
  return current();
}

}  // namespace manless
