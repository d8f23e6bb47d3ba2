// Print jobs read back as paper: the controller's own ticket and receipt
// layouts come out line for line with their QR content, and odd bytes stay
// visible instead of being guessed at.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "escpos_text.h"
#include "foundation/config.h"
#include "peripherals/printer/printer.h"
#include "test_files.h"

namespace manless::bench {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> textLines(const Paper& p) {
  std::vector<std::string> out;
  for (const auto& it : p.items)
    if (it.kind == PaperItem::Kind::kText && !it.text.empty()) out.push_back(it.text);
  return out;
}

const PaperItem* findText(const Paper& p, const std::string& text) {
  for (const auto& it : p.items)
    if (it.kind == PaperItem::Kind::kText && it.text == text) return &it;
  return nullptr;
}

// Prints through the controller's printer module onto a USB bench folder and
// returns the job's bytes.
class PrintedJob : public ::testing::Test {
 protected:
  void SetUp() override {
    // The printer's log file goes with the rest of the test's files.
    GlobalValues().GlobalLogPath = dir.path() + "/log_files";
    fs::create_directories(fs::path(dir.path()) / "0416:5011");
    printer = std::make_unique<Printer>(NewBenchUsbBus(dir.path()));
    printer->SetVID(0x0416);
    printer->SetPID(0x5011);
  }
  std::string job() {
    std::ifstream in(fs::path(dir.path()) / "0416:5011" / "ep01-0001.bin", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  testing::TempDir dir;
  std::unique_ptr<Printer> printer;
};

TEST_F(PrintedJob, EntryTicketReadsBackWithItsLayoutAndQr) {
  ASSERT_FALSE(printer->WriteIn({.TicketId = "TICKET-0001",
                                 .GateName = "Gate Masuk 1",
                                 .InTime = "2025-03-01 07:15:02",
                                 .LicensePlate = "B1234CD",
                                 .LocationName = "Lokasi Uji",
                                 .QrContent = "https://t.example/?ticket_id=TICKET-0001",
                                 .IsKivo = false}));
  Paper p = DecodeEscPos(job());
  EXPECT_EQ(textLines(p), (std::vector<std::string>{"TIKET MASUK", "Lokasi Uji", "ID           : TICKET-0001",
                                                     "Pintu        : Gate Masuk 1",
                                                     "Waktu Masuk  : 2025-03-01 07:15:02",
                                                     "Plat Nomor   : B1234CD", "JANGAN TINGGALKAN STRUK DAN",
                                                     "BARANG BERHARGA DI DALAM KENDARAAN ANDA"}));
  const PaperItem* title = findText(p, "TIKET MASUK");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->align, "center");
  EXPECT_TRUE(title->bold);
  EXPECT_TRUE(findText(p, "Lokasi Uji")->bold);
  EXPECT_EQ(findText(p, "Lokasi Uji")->align, "left");
  EXPECT_FALSE(findText(p, "ID           : TICKET-0001")->bold);

  std::vector<PaperItem> qrs;
  for (const auto& it : p.items)
    if (it.kind == PaperItem::Kind::kQr) qrs.push_back(it);
  ASSERT_EQ(qrs.size(), 1u);
  EXPECT_EQ(qrs[0].text, "https://t.example/?ticket_id=TICKET-0001");
  EXPECT_EQ(qrs[0].align, "center");
  EXPECT_EQ(qrs[0].qrModule, 5);  // longer than 26 bytes
  EXPECT_EQ(p.items.back().kind, PaperItem::Kind::kCut);
  EXPECT_EQ(p.leftMarginDots, 42);
  EXPECT_EQ(p.areaWidthDots, 496);
  for (const auto& it : p.items) EXPECT_NE(it.kind, PaperItem::Kind::kUnknown) << it.text;
}

TEST_F(PrintedJob, ExitReceiptReadsBackBoldWithItsCardBlock) {
  ASSERT_FALSE(printer->WriteOut({.PaymentMethod = "Prepaid Card",
                                  .TrxId = "TICKET-0001",
                                  .GateName = "Gate Keluar 1 out",
                                  .InDate = "2025-03-01 07:15:02",
                                  .OutDate = "2025-03-01 09:20:05",
                                  .Duration = "2 jam 5 menit",
                                  .Price = "Rp 5.000",
                                  .VehicleType = "MOBIL",
                                  .LicensePlate = "B1234CD",
                                  .Balance = "Rp 45.000",
                                  .CardNumber = "6032123412341234",
                                  .CardType = "MANDIRI",
                                  .TerminalId = "T001",
                                  .MerchantId = "M001"}));
  Paper p = DecodeEscPos(job());
  auto lines = textLines(p);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "BUKTI PEMBAYARAN PARKIR");
  EXPECT_EQ(lines.back(), "TERIMA KASIH");
  const PaperItem* balance = findText(p, "Sisa Saldo     : Rp 45.000");
  ASSERT_NE(balance, nullptr);
  EXPECT_TRUE(balance->bold);
  EXPECT_NE(findText(p, "Merchant ID    : M001"), nullptr);
}

TEST(DecodeEscPos, OddBytesAreShownNotGuessed) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::pair<PaperItem::Kind, std::string>> want;
  };
  using K = PaperItem::Kind;
  const std::vector<Case> cases = {
      // Code page 437 characters come out as UTF-8.
      {"cp437", std::string("caf\x82 \x9c\n"), {{K::kText, "café £"}}},
      // An unknown command is a marker; the text around it survives.
      {"unknown command", std::string("ab\n\x1b\x7f" "cd\n"), {{K::kText, "ab"}, {K::kUnknown, "1B 7F"}, {K::kText, "cd"}}},
      // A job cut off inside a command keeps what came before.
      {"truncated", std::string("ab\n\x1d(k\x09\x00" "1P0", 11), {{K::kText, "ab"}, {K::kUnknown, "1D 28 6B 09 00 31 50 30"}}},
      // The last line without a line feed still shows.
      {"unfinished line", "tail", {{K::kText, "tail"}}},
      // A QR symbol is printed only by its print function, with the stored data.
      {"qr", std::string("\x1d(k\x06\x00" "1P0abc" "\x1d(k\x03\x00" "1Q0", 19), {{K::kQr, "abc"}}},
  };
  for (const auto& c : cases) {
    Paper p = DecodeEscPos(c.bytes);
    std::vector<std::pair<K, std::string>> got;
    for (const auto& it : p.items) got.emplace_back(it.kind, it.text);
    EXPECT_EQ(got, c.want) << c.name << "\n" << PaperText(p);
  }
}

TEST(DecodeEscPos, AlignmentChangedInMidLineAppliesFromTheNextLine) {
  Paper p = DecodeEscPos(std::string("ab\x1b" "a\x01" "cd\nef\n"));
  ASSERT_EQ(p.items.size(), 2u);
  EXPECT_EQ(p.items[0].text, "abcd");
  EXPECT_EQ(p.items[0].align, "left");
  EXPECT_EQ(p.items[1].align, "center");
}

}  // namespace
}  // namespace manless::bench
