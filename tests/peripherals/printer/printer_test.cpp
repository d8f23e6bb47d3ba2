/*
 * Checks parking tickets and receipts from the gate record down to the printed bytes, along with
 * time limits, log lines and what is planned when printing fails. Small builders assemble the
 * expected job command by command, and the fixture reads the real job back from the bench folder,
 * where each one lands as a numbered file. WriteIn and WriteOut are tested with finished requests,
 * while PrintForGate also has to fill the request from the record, apply its time limit and log
 * the outcome. The last two tests cover pure decisions and need no printer.
 */
#include "peripherals/printer/printer.h"

#include <gtest/gtest.h>

#include "bench_dir.h"
#include "foundation/config.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;

// Has to match the ids SetUp gives the printer, since the bench bus looks for a folder of this
// name.
const std::string kDevice = "0a5f:00d3";

// The job head every document starts with: upright, 6 mm margin (42 units),
// 70 mm area (496 units), code table 0.
Bytes& head(Bytes& b) {
  return b.Hex({0x1B, 0x7B, 0x00}).Hex({0x1D, 0x4C, 0x2A, 0x00}).Hex({0x1D, 0x57, 0xF0, 0x01}).Hex({0x1B, 0x74, 0x00});
}

// The length is written as one byte with a fixed zero after it, so this builder is right for
// content of up to 252 bytes (252 + 3 = 255).
Bytes& qr(Bytes& b, const std::string& content, int size) {
  b.Hex({0x1D, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, 0x32, 0x00})
      .Hex({0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, size})
      .Hex({0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, 0x33})
      .Hex({0x1D, 0x28, 0x6B, static_cast<int>(content.size() + 3), 0x00, 0x31, 0x50, 0x30})
      .Str(content)
      .Hex({0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30});
  return b;
}

const int kCenter = 0x01, kLeft = 0x00;
Bytes& align(Bytes& b, int a) { return b.Hex({0x1B, 0x61, a}); }
Bytes& bold(Bytes& b, bool on) { return b.Hex({0x1B, 0x45, on ? 1 : 0}); }

// Bold stays on from the title through the location name and goes off before the details. The
// guest book lines come between the code and the closing warning, and only when kivo is set.
std::vector<uint8_t> expectedTicket(const std::string& qrContent, int qrSize, bool kivo) {
  Bytes b;
  head(b);
  align(b, kCenter);
  bold(b, true);
  b.Str("TIKET MASUK\n").Str("\n");
  align(b, kLeft);
  b.Str("Plaza Senayan\n");
  bold(b, false);
  b.Str("ID           : TKT0001\n")
      .Str("Pintu        : Gerbang Masuk 1\n")
      .Str("Waktu Masuk  : 2024-05-01 08:15:30.5\n")
      .Str("Plat Nomor   : B 1234 XYZ\n")
      .Str("\n");
  align(b, kCenter);
  qr(b, qrContent, qrSize);
  b.Str("\n");
  if (kivo) b.Str("Scan QR untuk mengisi buku tamu\n").Str("sebelum keluar area parkir\n").Str("\n");
  b.Str("JANGAN TINGGALKAN STRUK DAN\n").Str("BARANG BERHARGA DI DALAM KENDARAAN ANDA\n");
  b.Hex({0x1B, 0x64, 0x05}).Hex({0x1B, 0x6D});
  return b.Get();
}

// The texts follow from exitRecord() and exit_: the price is 15000 + 1500 = 16500, shown as Rp
// 16.500, and the gate line is the gate's name followed by its type. Unlike on the ticket, bold is
// never switched off again.
Bytes& receiptTop(Bytes& b, const std::string& payment) {
  head(b);
  align(b, kCenter);
  bold(b, true);
  b.Str("BUKTI PEMBAYARAN PARKIR\n").Str("\n\n\n");
  align(b, kLeft);
  b.Str("Kode Transaksi : TKT0001\n")
      .Str("Pintu          : Gerbang Keluar 2 out\n")
      .Str("Masuk          : 2024-05-01 08:15:30\n")
      .Str("Keluar         : 2024-05-01 10:20:00\n")
      .Str("Durasi         : 2 jam 4 menit\n")
      .Str("Biaya Parkir   : Rp 16.500\n")
      .Str("Kendaraan      : MOTOR\n")
      .Str("Plat Nomor     : B 1234 XYZ\n")
      .Str("Pembayaran     : " + payment + "\n");
  return b;
}

// The card block of a "Prepaid Card" receipt: balance Rp 83.500 at TID01/MID02.
Bytes& cardBlock(Bytes& b, const std::string& number, const std::string& type) {
  return b.Str("Sisa Saldo     : Rp 83.500\n")
      .Str("No Kartu       : " + number + "\n")
      .Str("jenis Kartu    : " + type + "\n")
      .Str("Terminal ID    : TID01\n")
      .Str("Merchant ID    : MID02\n");
}

// The receipt feeds 4 lines before the cut, where the ticket feeds 5.
Bytes& receiptBottom(Bytes& b) {
  b.Str("\n");
  align(b, kCenter);
  b.Str("TERIMA KASIH\n").Hex({0x1B, 0x64, 0x04}).Hex({0x1B, 0x6D});
  return b;
}

// Every test gets its own folder, printer, gates and logs, so job numbers start at 1 each time and
// log searches see only lines from that test.
class PrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The printer's own log goes under log_files and the control log under ctl, which lets a test
    // tell which of the two received a line. These globals outlive a test, so they are set again
    // for each one.
    GlobalValues().GlobalLogPath = dir_.Path() + "/log_files";
    GlobalValues().GlobalGateID = "GATE7";
    printer_.SetVID(0x0A5F);
    printer_.SetPID(0x00D3);
    entry_.GateID = "GATE7";
    entry_.Name = "Gerbang Masuk 1";
    entry_.Type = "in";
    entry_.LocationName = "Plaza Senayan";
    entry_.VehicleType = "MOBIL";
    // Copied so that both gates share id and location; only name, type and vehicle differ.
    exit_ = entry_;
    exit_.Name = "Gerbang Keluar 2";
    exit_.Type = "out";
    exit_.VehicleType = "MOTOR";

    record_.TicketId = "TKT0001";
    record_.TransactionId = "TRX-9";
    record_.InDate = "2024-05-01 08:15:30.5";
    record_.LicensePlate = "B 1234 XYZ";

    ctlLog_ = LoggerSync::NewSync("CONTROL", false);
    ctlLog_->SetWriteFilesEnable(dir_.Path() + "/ctl", "GATE7");
  }

  // Jobs are numbered from 1 and padded to four digits, so job(1) ends in ep01-0001.bin.
  std::string job(int n) const {
    char name[32];
    std::snprintf(name, sizeof name, "/ep01-%04d.bin", n);
    return dir_.Device(kDevice) + name;
  }
  // Both logs use the same file name in different folders, so the control logger's name serves to
  // find either one.
  std::string printerLog() const { return ReadText(dir_.Path() + "/log_files/" + ctlLog_->FileName()); }
  std::string controlLog() const { return ReadText(dir_.Path() + "/ctl/" + ctlLog_->FileName()); }

  TransactionData exitRecord() const {
    TransactionData r = record_;
    r.InDate = "2024-05-01 08:15:30";
    r.OutDate = "2024-05-01 10:20:00";
    // Price and fine are kept apart here, so the printed total shows whether they were added.
    r.Price = 15000;
    r.Fine = 1500;
    return r;
  }

  // The ticket PrintForGate makes of record_ at entry_, as WriteIn takes it.
  static TicketRequest ticket(const std::string& qrContent, bool kivo) {
    return {.TicketId = "TKT0001",
            .GateName = "Gerbang Masuk 1",
            .InTime = "2024-05-01 08:15:30.5",
            .LicensePlate = "B 1234 XYZ",
            .LocationName = "Plaza Senayan",
            .QrContent = qrContent,
            .IsKivo = kivo};
  }

  // The receipt PrintForGate makes of exitRecord() at exit_, card fields left empty.
  static ReceiptRequest receipt(const std::string& payment) {
    return {.PaymentMethod = payment,
            .TrxId = "TKT0001",
            .GateName = "Gerbang Keluar 2 out",
            .InDate = "2024-05-01 08:15:30",
            .OutDate = "2024-05-01 10:20:00",
            .Duration = "2 jam 4 menit",
            .Price = "Rp 16.500",
            .VehicleType = "MOTOR",
            .LicensePlate = "B 1234 XYZ",
            .Balance = "",
            .CardNumber = "",
            .CardType = "",
            .TerminalId = "",
            .MerchantId = ""};
  }

  // Declared before the printer, which is built from its path. Members are destroyed in reverse
  // order, so the folder is removed after the printer and the logger are gone.
  BenchDir dir_;
  Printer printer_{NewBenchUsbBus(dir_.Path())};
  Gate entry_, exit_;
  TransactionData record_;
  Logger ctlLog_;
};

TEST_F(PrinterTest, TicketLayouts) {
  dir_.AddDevice(kDevice);
  struct Case {
    std::string name, qr;
    bool kivo;
    int size;
  };
  const std::string url = "https://kivo.example/t?ticket_id=TKT0001";  // 40 bytes
  // The size depends on the length of the content: up to 26 bytes get 8, from 27 on 5. The 40-byte
  // address therefore prints with 5.
  const std::vector<Case> cases = {
      {"ticket id, plain", "TKT0001", false, 8},
      {"26 bytes keeps large modules", std::string(26, 'A'), false, 8},
      {"27 bytes gets small modules", std::string(27, 'A'), false, 5},
      {"guest book url", url, true, 5},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(printer_.WriteIn(ticket(c.qr, c.kivo)).has_value());
    // Each successful print adds one file, so the counter has to move with the cases; a case that
    // printed twice would shift all later comparisons.
    EXPECT_EQ(ReadBytes(job(++n)), expectedTicket(c.qr, c.size, c.kivo));
  }
}

TEST_F(PrinterTest, ReceiptCardBlockOnlyForPrepaidCard) {
  dir_.AddDevice(kDevice);
  struct Case {
    std::string name;
    ReceiptRequest request;
    std::vector<uint8_t> want;
  };
  ReceiptRequest card = receipt("Prepaid Card");
  card.Balance = "Rp 83.500";
  card.CardNumber = "6032984012345678";
  card.CardType = "Mandiri";
  card.TerminalId = "TID01";
  card.MerchantId = "MID02";
  Bytes cardWant;
  // receiptTop returns the builder it was given, so the inner call writes first and the card block
  // lands right behind it.
  cardBlock(receiptTop(cardWant, "Prepaid Card"), "6032984012345678", "Mandiri");
  receiptBottom(cardWant);

  // Card fields that are filled in but not printed for another method.
  ReceiptRequest qris = receipt("QRIS");
  qris.Balance = "Rp 0";
  qris.CardNumber = "-";
  qris.CardType = "-";
  Bytes qrisWant;
  // The filled card fields must leave no trace: just three line feeds stand where the card block
  // would be.
  receiptTop(qrisWant, "QRIS").Str("\n\n\n");
  receiptBottom(qrisWant);

  const std::vector<Case> cases = {
      {"prepaid card prints the card block", card, cardWant.Get()},
      {"other method prints three empty lines", qris, qrisWant.Get()},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(printer_.WriteOut(c.request).has_value());
    EXPECT_EQ(ReadBytes(job(++n)), c.want);
  }
}

// Text the printer cannot show in code page 437 is converted where it can be
// and otherwise the line is left out.
TEST_F(PrinterTest, CodePage437) {
  dir_.AddDevice(kDevice);
  struct Case {
    std::string name;
    TicketRequest request;
    std::vector<std::string> present, absent;
  };
  TicketRequest euroPlate = ticket("TKT0001", false);
  // The first part of the plate could be printed, yet the whole line has to go, label included.
  euroPlate.LicensePlate = "B 1234 \xE2\x82\xAC";
  // In the first case the two line feeds in a row show that the plate line vanished with its own
  // line feed: the blank line follows the entry time directly. In the second, the two UTF-8 bytes
  // of é become the single byte 82.
  const std::vector<Case> cases = {
      {"a line it cannot hold is left out", euroPlate, {"Waktu Masuk  : 2024-05-01 08:15:30.5\n\n"}, {"Plat Nomor"}},
      {"a location name it can hold is converted",
       {.TicketId = "T1",
        .GateName = "G",
        .InTime = "W",
        .LicensePlate = "P",
        .LocationName = "Caf\xC3\xA9 Plaza",
        .QrContent = "T1"},
       {"Caf\x82 Plaza\n"},
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A line that cannot be printed is no error for the caller; the rest of the ticket still comes
    // out.
    ASSERT_FALSE(printer_.WriteIn(c.request).has_value());
    auto got = ReadBytes(job(++n));
    std::string text(got.begin(), got.end());
    for (const auto& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << p;
    for (const auto& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << a;
  }
}

TEST_F(PrinterTest, EntryRunPrintsTheTicketUrlAndLogs) {
  dir_.AddDevice(kDevice);
  TransactionData r = record_;
  r.TicketIdURL = "https://kivo.example/t?ticket_id=TKT0001";
  r.IsUrlKivo = true;
  PrintResult res = printer_.PrintForGate(entry_, r, "", ctlLog_);
  // The streamed *res.err is evaluated only when the assertion fails, which is exactly when an
  // error is present.
  ASSERT_FALSE(res.err.has_value()) << *res.err;
  EXPECT_FALSE(res.timedOut);
  // With an address in the record, the code holds the address and not the ticket id. The ID line
  // still shows TKT0001.
  EXPECT_EQ(ReadBytes(job(1)), expectedTicket(r.TicketIdURL, 5, true));
  EXPECT_NE(controlLog().find("print time in: 2024-05-01 08:15:30.5"), std::string::npos);
  EXPECT_NE(controlLog().find("print operation success"), std::string::npos);
  EXPECT_NE(printerLog().find("[PRINTER]: Write success"), std::string::npos);
}

TEST_F(PrinterTest, EntryRunWithoutUrlPrintsTheTicketId) {
  dir_.AddDevice(kDevice);
  ASSERT_FALSE(printer_.PrintForGate(entry_, record_, "", ctlLog_).err.has_value());
  // Without an address the code falls back to the ticket id, whose 7 bytes get the large size.
  EXPECT_EQ(ReadBytes(job(1)), expectedTicket("TKT0001", 8, false));
}

TEST_F(PrinterTest, ExitRunFillsTheReceipt) {
  dir_.AddDevice(kDevice);
  struct Case {
    std::string name;
    TransactionData record;
    std::vector<uint8_t> want;
  };
  TransactionData card = exitRecord();
  card.PaymentMethod = "Prepaid Card";
  card.CardNumber = "6032984012345678";
  card.CardType = "Mandiri";
  card.CardBalance = 83500;
  card.TID = "TID01";
  card.MID = "MID02";
  Bytes cardWant;
  cardBlock(receiptTop(cardWant, "Prepaid Card"), "6032984012345678", "Mandiri");
  receiptBottom(cardWant);

  // Same payment with number and type missing: the block is still printed, with a dash in each of
  // the two places.
  TransactionData cardNoNumber = card;
  cardNoNumber.CardNumber.clear();
  cardNoNumber.CardType.clear();
  Bytes dashWant;
  cardBlock(receiptTop(dashWant, "Prepaid Card"), "-", "-");
  receiptBottom(dashWant);

  Bytes systemWant;
  // An empty payment method is printed as "by system" and takes the layout without card data.
  receiptTop(systemWant, "by system").Str("\n\n\n");
  receiptBottom(systemWant);

  const std::vector<Case> cases = {
      {"prepaid card", card, cardWant.Get()},
      {"empty card fields print as dash", cardNoNumber, dashWant.Get()},
      {"no payment method", exitRecord(), systemWant.Get()},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The duration is printed as passed in; PrintForGate is not asked to work it out from the two
    // dates.
    PrintResult res = printer_.PrintForGate(exit_, c.record, "2 jam 4 menit", ctlLog_);
    ASSERT_FALSE(res.err.has_value()) << *res.err;
    EXPECT_EQ(ReadBytes(job(++n)), c.want);
  }
  EXPECT_NE(controlLog().find("print time in: 2024-05-01 08:15:30 | time out:2024-05-01 10:20:00"),
            std::string::npos);
}

TEST_F(PrinterTest, MissingPrinterFailsFast) {
  auto start = std::chrono::steady_clock::now();
  PrintResult res = printer_.PrintForGate(entry_, record_, "", ctlLog_);
  // The slow printer test puts the default limit at about 2 s, so finishing within 1.5 s shows
  // that the error ended the run and not the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  ASSERT_TRUE(res.err.has_value());
  EXPECT_EQ(*res.err, "device 0a5f:00d3 not found");
  EXPECT_FALSE(res.timedOut);
  EXPECT_NE(controlLog().find("print operation error: device 0a5f:00d3 not found"), std::string::npos);
  EXPECT_NE(printerLog().find("[ERROR] [PRINTER]: Print error: device 0a5f:00d3 not found"), std::string::npos);
}

TEST_F(PrinterTest, SlowPrinterTimesOutAndStillPrints) {
  dir_.AddDevice(kDevice);
  dir_.SetLatency(kDevice, "3000");
  auto start = std::chrono::steady_clock::now();
  PrintResult res = printer_.PrintForGate(entry_, record_, "", ctlLog_);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(res.timedOut);
  EXPECT_EQ(res.err.value_or(""), "print operation timed out");
  EXPECT_GE(took, 1900ms);
  // The upper bound lies below the 3000 ms the printer takes, so a run that waited for the job
  // would fail here.
  EXPECT_LT(took, 2900ms) << "the run must not wait for the printer";
  EXPECT_NE(controlLog().find("[ERROR] [CONTROL]: print operation timed out"), std::string::npos);
  // The job was not stopped: the ticket comes out late.
  ASSERT_TRUE(WaitForFile(job(1), 10s));
  EXPECT_EQ(ReadBytes(job(1)), expectedTicket("TKT0001", 8, false));
  auto logged = [&] { return printerLog().find("Write success") != std::string::npos; };
  // The success line may follow the file by a moment, so the log is polled for up to 250 * 20 ms =
  // 5 s.
  for (int i = 0; i < 250 && !logged(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(logged());
}

// A printer that stops taking data: the transfer gives up at its limit, the
// print mutex is free again and the next job prints once the printer answers.
TEST_F(PrinterTest, HungPrinterGivesThePrinterBackAfterTheTransferLimit) {
  // A printer of its own with a 300 ms transfer limit, well below the run limit, so the transfer
  // gives up first. SetUp configured only the fixture's printer, hence the ids again.
  Printer printer(NewBenchUsbBus(dir_.Path()), 300ms);
  printer.SetVID(0x0A5F);
  printer.SetPID(0x00D3);
  dir_.AddDevice(kDevice);
  // Ten minutes, so nothing but the transfer limit can end this job within the test.
  dir_.SetLatency(kDevice, "600000");
  auto start = std::chrono::steady_clock::now();
  PrintResult res = printer.PrintForGate(entry_, record_, "", ctlLog_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  // The transfer reported its own error within the run limit, so this counts as a failed print and
  // not as a timed-out run.
  EXPECT_FALSE(res.timedOut);
  EXPECT_EQ(res.err.value_or(""), kUsbTimeoutError);
  EXPECT_NE(controlLog().find("print operation error: usb: transfer timed out"), std::string::npos);
  EXPECT_TRUE(dir_.Files(kDevice) == std::vector<std::string>{"latency_ms"}) << "nothing reached the paper";

  dir_.SetLatency(kDevice, "0");
  ASSERT_FALSE(printer.PrintForGate(entry_, record_, "", ctlLog_).err.has_value());
  // This is job number 1 because the failed transfer left no file behind.
  EXPECT_EQ(ReadBytes(job(1)), expectedTicket("TKT0001", 8, false));
}

TEST_F(PrinterTest, UnknownGateTypeEndsByTheLimit) {
  dir_.AddDevice(kDevice);
  Gate other = entry_;
  // Neither "in" nor "out", so no job is made and the run ends only at its limit. Passing 200 ms
  // keeps the test short.
  other.Type = "both";
  PrintResult res = printer_.PrintForGate(other, record_, "", ctlLog_, 200ms);
  EXPECT_TRUE(res.timedOut);
  EXPECT_TRUE(dir_.Files(kDevice).empty());
}

TEST_F(PrinterTest, CheckConnectionFollowsTheFolder) {
  EXPECT_FALSE(printer_.CheckConnection());
  dir_.AddDevice(kDevice);
  EXPECT_TRUE(printer_.CheckConnection());
  // The lookup follows the current ids: with the new one it wants the folder 0a5f:00d4, which does
  // not exist.
  printer_.SetPID(0x00D4);
  EXPECT_FALSE(printer_.CheckConnection());
  EXPECT_TRUE(dir_.Files(kDevice).empty()) << "a presence check prints nothing";
}

// An exit gate prints the kept card payment once that has a card type, otherwise the vehicle at
// the gate. An entry gate ignores the kept payment.
TEST(PrintSource, ChoosesTheRecord) {
  Gate in, out;
  in.Type = "in";
  out.Type = "out";
  Transaction current, temp;
  current.TicketId = "CUR";
  current.TicketIdURL = "https://x/t?ticket_id=CUR";
  current.IsUrlKivo = true;
  temp.TicketId = "TMP";
  temp.TicketIdURL = "https://x/t?ticket_id=TMP";
  temp.IsUrlKivo = true;

  // No card type on the kept card payment: the vehicle at the gate.
  EXPECT_EQ(PrintSource(out, current, temp).TicketId, "CUR");

  temp.CardType = "Mandiri";
  // The result is a copy with address and mark cleared, so the kept record keeps both.
  TransactionData fromTemp = PrintSource(out, current, temp);
  EXPECT_EQ(fromTemp.TicketId, "TMP");
  EXPECT_EQ(fromTemp.CardType, "Mandiri");
  EXPECT_TRUE(fromTemp.TicketIdURL.empty());
  EXPECT_FALSE(fromTemp.IsUrlKivo);
  EXPECT_EQ(temp.TicketIdURL, "https://x/t?ticket_id=TMP") << "the kept record itself is untouched";

  // An entry gate always prints the vehicle at the gate, URL and mark included.
  TransactionData atEntry = PrintSource(in, current, temp);
  EXPECT_EQ(atEntry.TicketId, "CUR");
  EXPECT_EQ(atEntry.TicketIdURL, "https://x/t?ticket_id=CUR");
  EXPECT_TRUE(atEntry.IsUrlKivo);
}

TEST(PrintFailure, PlanByGateType) {
  Gate g;
  g.Name = "Gerbang 1";
  g.LocationName = "Plaza Senayan";
  struct Case {
    std::string type;
    bool cancel;
    std::string message;
    PrintFailureIcon icon;
  };
  const std::vector<Case> cases = {
      {"in", true, "Gagal cetak tiket, sedang memanggil petugas.\nMohon tempelkan kartu prepaid jika ada!",
       PrintFailureIcon::GagalCetakStrukIn},
      {"out", false, "Struk gagal dicetak\nSedang memanggil petugas", PrintFailureIcon::GagalCetakStrukOut},
      {"both", false, "", PrintFailureIcon::None},
  };
  // Only the gate type changes from case to case. An unknown type gives no message, code or icon
  // and cancels nothing, but the call for help is filled in just the same.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    g.Type = c.type;
    PrintFailurePlan p = PrintFailurePlanFor(g);
    EXPECT_EQ(p.cancelGateIn, c.cancel);
    EXPECT_EQ(p.alertMessage, c.message);
    // The code goes with the message: without text to show there is no code either.
    EXPECT_EQ(p.alertCode, c.message.empty() ? "" : "419");
    EXPECT_EQ(p.alertIcon, c.icon);
    EXPECT_EQ(p.askType, "emergency_printer");
    // Title and message are put together from the gate's name and location, so staff can see where
    // to go.
    EXPECT_EQ(p.helpTitle, "Terjadi Error Printer di Gerbang 1 Plaza Senayan");
    EXPECT_EQ(p.helpMessage, "Segera menuju ke Gerbang 1 Plaza Senayan");
  }
  EXPECT_EQ(PrintHelpLogLine(true), "ask help sent. ask type: emergency_printerstatus: success");
  EXPECT_EQ(PrintHelpLogLine(false), "ask help sent. ask type: emergency_printerstatus: failed");
}

}  // namespace
}  // namespace manless::testing
