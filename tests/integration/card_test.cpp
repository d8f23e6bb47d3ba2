// Prepaid cards through the real controller on the bench: the exit paid by a
// card on the simulated reader (a pseudo-terminal), with its faults as a
// table; the reader's line lost while running and missing at start; and card
// reads handed in by the NFC service through the local API at an entry and an
// exit gate.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "bench_fixture.h"
#include "card_reader_sim.h"
#include "fake_companion.h"
#include "foundation/timeutil.h"
#include "test_files.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

using namespace bench;
const std::string kCardNumber = "6032984012345678";
const std::string kPendingHeader =
    "GateID,TrxID,Settlement,CardType,CardNumber,PlateNumber,Date,QR,ParkingRate,AmountFine,AmountTotal\n";

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CardGate : public BenchGate {
 public:
  // The table's fault steps use these.
  std::string Dump() const { return proc->Dump(); }

 protected:
  void SetUp() override {
    BenchGate::SetUp();
    WireGpio();
  }
  // An exit gate whose reader is the simulator (or `port` when given).
  void MakeExit(const std::string& port = "") {
    MakeCloud(FakeGateItem{.name = "Gate Keluar 1", .type = "out"});
    cloud->SetCode(FakeCloud::kCheckLprOut, 111);
    cloud->SetProperty("payment_port", port.empty() ? sim.Path() : port);
    // The payment-status checker stays out of the card's way.
    cloud->SetProperty("manless_delay_check_xendit", "60");
  }
  void StartGate() {
    Start();
    ASSERT_TRUE(WaitApi()) << proc->Dump();
    LetStartupEdgesPass();
  }
  void Arrive() {
    ASSERT_GE(Hold(kLoop1, true).line, 0);
    ASSERT_TRUE(cloud->peer().WaitForRequests(FakeCloud::kCheckLprOut, 1, 10s)) << proc->Dump();
  }

 public:
  std::vector<json> Bodies(const std::string& path) {
    std::vector<json> out;
    for (auto& r : display->RequestsTo(path)) out.push_back(json::parse(r.body, nullptr, false));
    return out;
  }
  bool WaitAlert(const std::string& code, std::chrono::milliseconds timeout = 20s) {
    return WaitUntil(
        [&] {
          for (auto& a : Bodies("/alert"))
            if (a.value("custom_code", "") == code) return true;
          return false;
        },
        timeout);
  }

 protected:
  bool HasAlertMessage(const std::string& message) {
    for (auto& a : Bodies("/alert"))
      if (a.value("message", "") == message) return true;
    return false;
  }
  fs::path SettlementFile() {
    return proc->WorkDir() / "log_deduct" / (FormatLocalDate(std::chrono::system_clock::now()) + ":G01.csv");
  }
  fs::path PendingFile() { return proc->WorkDir() / "log_failed_transaction.csv"; }

 public:
  CardReaderSim sim;
};

// --- The exit paid by card, and its faults ---

struct CardCase {
  const char* name;
  std::function<void(CardGate&)> before;  // faults set before the card is tapped
  // Runs once the first deduction was tried; the exit must then complete.
  std::function<void(CardGate&)> during;
  bool gateOutOk = true;
  // The companion answers "busy" for longer than the controller waits.
  bool companionStuck = false;
};

void PrintTo(const CardCase& c, std::ostream* os) { *os << c.name; }

class CardExit : public CardGate, public ::testing::WithParamInterface<CardCase> {};

TEST_P(CardExit, CardPaysTheExit) {
  const CardCase& c = GetParam();
  MakeExit();
  // The companion service shares the pending file: busy until asked twice.
  FakeCompanion companion((proc->Root() / "tmp/manless_uds/uds.sock").string());
  companion.SetCsvState("busy");
  companion.AnswerIdleAfter(c.companionStuck ? 1000000 : 2);
  std::string pendingAtReport, companionAtReport;
  cloud->peer().On("POST", FakeCloud::kGateOut, [&, ok = c.gateOutOk](const RecordedRequest&) {
    pendingAtReport = ReadAll(PendingFile());
    companionAtReport = companion.CsvState();
    json body = {{"code", ok ? 200 : 500},
                 {"status", ok ? 1 : 0},
                 {"message", ok ? "Success" : "failed"},
                 {"data", ok ? json{{"transaction_id", "TRX-OUT-1"}} : json(nullptr)}};
    return Reply{200, body.dump()};
  });
  if (c.before) c.before(*this);
  StartGate();
  ASSERT_GE(WaitLine("Reader initialized", 10s), 0) << proc->Dump();

  Arrive();
  ASSERT_TRUE(cloud->peer().WaitForRequests(FakeCloud::kCheckParkingRates, 1, 20s)) << proc->Dump();
  const RecordedRequest rate = cloud->peer().RequestsTo(FakeCloud::kCheckParkingRates)[0];
  EXPECT_EQ(rate.FormValue("ticket_id"), kCardNumber);
  EXPECT_EQ(rate.FormValue("plate_number"), "B1234CD");
  ASSERT_TRUE(display->WaitForRequests("/payment", 1, 20s)) << proc->Dump();
  if (c.during) c.during(*this);

  ASSERT_TRUE(openPulses->WaitPulses(1, 30s)) << proc->Dump();
  EXPECT_EQ(sim.Debits(), 1);
  ASSERT_EQ(sim.GetCard()->balance, 95000u);
  // The barrier opens as soon as the card is debited; the report and its
  // greeting follow. A companion that never gets idle holds the report for
  // 10 s at most, and an operator is told.
  ASSERT_TRUE(display->WaitForRequests("/gate_out", 1, 20s)) << proc->Dump();
  EXPECT_EQ(HelpRequests("emergency_paymentcheck").size(), c.companionStuck ? 1u : 0u);
  const json bye = Bodies("/gate_out")[0];
  EXPECT_EQ(bye["message"], "Selamat Jalan");
  EXPECT_EQ(bye["prepaid_balance"], "Rp 95.000");
  EXPECT_TRUE(HasAlertMessage("Transaksi berhasil"));

  auto out = cloud->peer().RequestsTo(FakeCloud::kGateOut);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].FormValue("transaction_id"), "TRX-0001");
  EXPECT_EQ(out[0].FormValue("paymentcard_number"), kCardNumber);
  EXPECT_FALSE(out[0].FormValue("transaction_data").empty());
  // The pending row was on the disk, with the companion kept out, while the
  // exit was reported; it stays only when the report failed.
  EXPECT_EQ(companionAtReport, "busy");
  EXPECT_NE(pendingAtReport.find("G01,TRX-0001,"), std::string::npos) << pendingAtReport;
  const std::string pending = ReadAll(PendingFile());
  if (c.gateOutOk) {
    EXPECT_EQ(pending, kPendingHeader);
  } else {
    EXPECT_EQ(pending, pendingAtReport);
  }
  EXPECT_TRUE(WaitUntil([&] { return companion.CsvState() == "idle"; }, 5s));
  const std::string settlement = ReadAll(SettlementFile());
  EXPECT_NE(settlement.find("TRX-0001," + kCardNumber + ","), std::string::npos) << settlement;
  EXPECT_NE(settlement.find(",5000,0,5000,"), std::string::npos) << settlement;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CardExit,
    ::testing::Values(
        CardCase{"paid", nullptr, nullptr},
        // Too little on the card: 612 with the balance, nothing deducted;
        // the card topped up pays on the next tap.
        CardCase{"balance_low",
                 [](CardGate& g) { g.sim.SetCard(CardReaderSim::Card{.balance = 3000}); },
                 [](CardGate& g) {
                   ASSERT_TRUE(g.WaitAlert("612")) << g.Dump();
                   ASSERT_TRUE(WaitUntil(
                       [&] {
                         for (auto& p : g.Bodies("/payment"))
                           if (p.value("message", "") ==
                               "Saldo Anda tidak mencukupi untuk melakukan pembayaran\nSaldo Anda tersisa Rp 3.000")
                             return true;
                         return false;
                       },
                       10s));
                   EXPECT_EQ(g.sim.Debits(), 0);
                   g.sim.SetCard(CardReaderSim::Card{.balance = 100000});
                 }},
        // The deduction's answer is lost; the last transaction has it.
        CardCase{"lost_answer", [](CardGate& g) { g.sim.SetDeductResponseCode(2); }, nullptr},
        // The card was debited: the exit still completes and the pending
        // row stays for the companion.
        CardCase{"gate_out_fails", nullptr, nullptr, false},
        CardCase{"companion_stays_busy", nullptr, nullptr, true, true}),
    [](const ::testing::TestParamInfo<CardCase>& p) { return std::string(p.param.name); });

// --- The reader lost ---

TEST_F(CardGate, ReaderLineClosedWhileRunningCallsAnOperatorAndRestarts) {
  MakeExit();
  StartGate();
  ASSERT_GE(WaitLine("Reader initialized", 10s), 0) << proc->Dump();
  sim.CloseLine();
  auto status = proc->WaitExit(30s);
  ASSERT_TRUE(status) << proc->Dump();
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(HelpRequests("emergency_emoneyscannerdisconnected").size(), 1u);
  EXPECT_TRUE(WaitAlert("717", 1s));
  bool readerOff = false;
  for (auto& r : display->RequestsTo("/indicator"))
    if (r.FormValue("payment_reader") == "false") readerOff = true;
  EXPECT_TRUE(readerOff);
}

TEST_F(CardGate, ReaderMissingAtStartEndsBeforeTheApiIsServed) {
  MakeExit((fs::path(proc->WorkDir()) / "no-such-tty").string());
  Start();
  auto status = proc->WaitExit(30s);
  ASSERT_TRUE(status) << proc->Dump();
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(HelpRequests("emergency_emoneyscannerdisconnected").size(), 1u);
  EXPECT_TRUE(WaitAlert("717", 1s));
  EXPECT_LT(proc->FindLine("Web server listen on"), 0);
}

// --- Cards from the NFC service through the local API ---

class NfcCard : public CardGate {
 protected:
  // A vehicle with its plate read at a gate of `type`, then the NFC
  // service's reads: a failed one, a Kivo card at a gate that is not Kivo,
  // and a bank card, which goes on as the gate's credential.
  void Run(const std::string& type) {
    MakeCloud(FakeGateItem{.type = type});
    const char* checkLpr = type == "in" ? FakeCloud::kCheckLprIn : FakeCloud::kCheckLprOut;
    cloud->SetCode(checkLpr, 111);
    // Exit: card payments on, but no reader of its own.
    if (type == "out") cloud->SetProperty("sti_disable", "true");
    StartGate();
    gpio->SetInput(kLoop1, true);
    ASSERT_TRUE(cloud->peer().WaitForRequests(checkLpr, 1, 10s)) << proc->Dump();
    ASSERT_TRUE(WaitAlert("111")) << proc->Dump();

    auto nfc = [&](const json& body) {
      auto res = Post("/api/v1/gate/set_nfc", body.dump());
      ASSERT_TRUE(res);
      EXPECT_EQ(json::parse(res->body, nullptr, false).value("status", false), true) << res->body;
    };
    // The plate read-out and the instruction end before the first card.
    const int instruction = WaitLine("Playing ./media/v2/", 30s);
    ASSERT_GE(instruction, 0) << proc->Dump();
    ASSERT_GE(WaitLine("audio done.", 20s, instruction), 0) << proc->Dump();
    const int mark = Mark();
    nfc({{"status", 0}});
    EXPECT_TRUE(HasAlertMessage("Silahkan tempelkan kembali kartu Anda"));
    EXPECT_GE(WaitLine("Playing ./media/v2/tap_kembali_kartu_anda.mp3", 10s, mark), 0) << proc->Dump();
    nfc({{"status", 1}, {"raw", "x"}, {"card_type", "KTM Card"}, {"card_number", "KTM-1"}});
    EXPECT_TRUE(WaitAlert("420", 5s));
    EXPECT_TRUE(cloud->peer().RequestsTo(FakeCloud::kGateIn).empty());
    EXPECT_TRUE(cloud->peer().RequestsTo(FakeCloud::kCheckParkingRates).empty());

    nfc({{"status", 1}, {"raw", "x"}, {"card_type", "BCA Flazz"}, {"card_number", kCardNumber}});
    if (type == "in") {
      ASSERT_TRUE(cloud->peer().WaitForRequests(FakeCloud::kGateIn, 1, 10s)) << proc->Dump();
      const RecordedRequest in = cloud->peer().RequestsTo(FakeCloud::kGateIn)[0];
      EXPECT_EQ(in.FormValue("credentials_type"), "paymentcard");
      EXPECT_EQ(in.FormValue("ticket_id"), kCardNumber);
      EXPECT_TRUE(openPulses->WaitPulses(1, 10s)) << proc->Dump();
    } else {
      ASSERT_TRUE(cloud->peer().WaitForRequests(FakeCloud::kCheckParkingRates, 1, 10s)) << proc->Dump();
      EXPECT_EQ(cloud->peer().RequestsTo(FakeCloud::kCheckParkingRates)[0].FormValue("ticket_id"), kCardNumber);
      EXPECT_TRUE(display->WaitForRequests("/payment", 1, 10s));
    }
  }
};

TEST_F(NfcCard, AtAnEntryGate) { Run("in"); }
TEST_F(NfcCard, AtAnExitGate) { Run("out"); }

}  // namespace
}  // namespace manless::testing
