/*
 * Checks the icon table, the icons that alerts take from it, and the logger setup. InitIcons
 * builds a process-wide table from a base URL, Icons returns the current one, and an alert's
 * IconUrl looks its icon up there when asked. Each test therefore calls InitIcons with its own
 * base before it reads a URL. The logger test likewise fills the global values before it calls
 * InitLogApi.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "display/display_codes.h"
#include "display/icons.h"
#include "display/log_api.h"
#include "foundation/config.h"
#include "test_util.h"

namespace manless {
namespace {

TEST(Icons, UrlsAreTheCloudBaseAndTheFileName) {
  Config config;
  config.BaseUrl = "https://cloud.example";
  InitIcons(config);
  auto icons = Icons();
  struct Case {
    // A pointer to member names a field of the table, so one loop can read a different icon for
    // each row.
    std::string IconTable::*icon;
    const char* url;
  };
  // The names whose file differs from the icon name are where mistakes hide.
  for (const Case& c : std::vector<Case>{
           {&IconTable::DownloadFirmware, "https://cloud.example/icon-manless/DownloadingFirmwareUpdate.svg"},
           {&IconTable::KendaraanLainTelahMasuk,
            "https://cloud.example/icon-manless/KendaraanLainTelahMasukLokasiParkir.svg"},
           {&IconTable::KendaraanTidakDitemukan,
            "https://cloud.example/icon-manless/StatusKendaraanTidakDitemukan.svg"},
           {&IconTable::GagalCetakStrukIn, "https://cloud.example/icon-manless/StrukGagalCetakTransaksiBatal.svg"},
           {&IconTable::GagalCetakStrukOut,
            "https://cloud.example/icon-manless/TransaksiBerhasilStrukGagalCetak.svg"},
           {&IconTable::TempelKartuAtauTombolTiket,
            "https://cloud.example/icon-manless/TempelKartuAtauTekanTombolTiket.svg"},
           {&IconTable::TempelKartuAtauScanTiket, "https://cloud.example/icon-manless/TempelKartuScanTiket.svg"},
           {&IconTable::TiketKartuSudahDigunakan,
            "https://cloud.example/icon-manless/TiketAtauKartuSudahDigunakan.svg"},
           {&IconTable::TekanTombolBantuan, "https://cloud.example/icon-manless/TekanTombolBantuan.svg"},
           {&IconTable::Alert, "https://cloud.example/icon-manless/alert.svg"},
           {&IconTable::Failed, "https://cloud.example/icon-manless/failed.svg"},
       }) {
    EXPECT_EQ((*icons).*(c.icon), c.url);
  }
  // Every one of the 33 icons is set, each to its own file.
  std::set<std::string> urls;
  // The set keeps distinct URLs only, so two icons that share a file would leave it with fewer
  // than 33 entries even if each URL matched its own row.
  for (const IconFile& f : IconFiles()) {
    const std::string& url = (*icons).*(f.icon);
    EXPECT_EQ(url, "https://cloud.example/icon-manless/" + std::string(f.file));
    urls.insert(url);
  }
  EXPECT_EQ(urls.size(), 33u);
}

TEST(Icons, AnEarlierTableStaysValidWhenRebuilt) {
  // The handle taken before the second InitIcons must go on reading the old URLs. A rebuild
  // therefore has to make a new table and not overwrite the one that callers may still hold.
  InitIcons("http://a");
  auto first = Icons();
  InitIcons("http://b");
  EXPECT_EQ(first->Alert, "http://a/icon-manless/alert.svg");
  EXPECT_EQ(Icons()->Alert, "http://b/icon-manless/alert.svg");
}

TEST(DisplayCodes, AlertsCarryTheirIconFromTheCurrentTable) {
  InitIcons("http://c");
  EXPECT_EQ(kAlertQrScannerDisconnected.IconUrl(), "http://c/icon-manless/ScannerTidakTerhubung.svg");
  EXPECT_EQ(kAlertPayByQris.IconUrl(), "http://c/icon-manless/PembayaranQRIS.svg");
  // An alert without an icon gives an empty string, not the base URL with a bare folder behind it.
  EXPECT_EQ(kAlertEmoneyInitFailed.IconUrl(), "");
  EXPECT_EQ(kAlertTicketPrintFailed.IconUrl(), "http://c/icon-manless/StrukGagalCetakTransaksiBatal.svg");
  EXPECT_EQ(kAlertReceiptPrintFailed.IconUrl(), "http://c/icon-manless/TransaksiBerhasilStrukGagalCetak.svg");
}

TEST(LogApi, InitLogApiTurnsOnFilesAndStylesOfUiAndServer) {
  testing::QuietConsole();
  // The process id keeps runs at the same time apart, and clearing the directory matters because
  // the lines in the log file are counted exactly below.
  auto dir = std::filesystem::temp_directory_path() / ("display_logapi_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  GlobalValues().GlobalLogPath = dir.string();
  GlobalValues().GlobalGateID = "G01";

  EXPECT_EQ(UiLog(), UiLog());
  EXPECT_EQ(UiLog()->Tag(), "[UI     ]");
  EXPECT_EQ(ServerLog()->Tag(), "[SERVER ]");
  // Until InitLogApi runs, the loggers exist with their tags but do not write to a file.
  EXPECT_FALSE(UiLog()->WriteFileEnabled());

  InitLogApi();
  InitLogApi();  // a second call must not open the file again or repeat styles
  for (const Logger& log : {UiLog(), ServerLog()}) {
    EXPECT_TRUE(log->WriteFileEnabled());
    EXPECT_EQ(log->Path(), dir.string());
    EXPECT_FALSE(log->DebugEnabled());
  }
  UiLog()->Info("from ui");
  ServerLog()->Warn("from server");
  // Only the UI logger's file is opened, yet the server's line is expected in it too: both loggers
  // write to one file, in call order.
  std::ifstream in(dir / UiLog()->FileName());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[INFO ] [UI     ]: from ui"), std::string::npos);
  EXPECT_NE(lines[1].find("[WARN ] [SERVER ]: from server"), std::string::npos);
  // The gate id set above ends up at the end of the file name.
  EXPECT_NE(UiLog()->FileName().find(":G01.txt"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace manless
