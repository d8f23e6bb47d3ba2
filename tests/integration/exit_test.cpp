// A vehicle's exit by QR ticket through the real controller on the bench: the
// plate check, the ticket typed by the USB scanner as HID reports into its
// FIFO, the rate check, the payment screen with QRIS, the payment-status poll,
// the barrier and the exit receipt; cash on the payment screen; a scanner
// that is lost. Card payments are off at this gate.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include "bench_fixture.h"
#include "test_files.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

using namespace bench;
const std::string kQris = "00020101021226670016ID.CO.QRIS.WWW0118FAKE0001520454995802ID6304ABCD";

// The 8-byte boot-keyboard reports a US-layout scanner sends for `text`: a
// press (modifier, key) and a release per character, Enter at the end.
// Capitals and the shifted signs use the left Shift, except that `rightShift`
// lists characters typed with the right one.
std::string HidReports(const std::string& text, const std::string& rightShift = "") {
  static const std::map<char, std::pair<uint8_t, bool>> keys = [] {
    std::map<char, std::pair<uint8_t, bool>> k;
    for (char c = 'a'; c <= 'z'; ++c) {
      k[c] = {static_cast<uint8_t>(4 + (c - 'a')), false};
      k[static_cast<char>(c - 'a' + 'A')] = {static_cast<uint8_t>(4 + (c - 'a')), true};
    }
    for (char c = '1'; c <= '9'; ++c) k[c] = {static_cast<uint8_t>(30 + (c - '1')), false};
    k['0'] = {39, false};
    k['-'] = {45, false};
    k['_'] = {45, true};
    k['='] = {46, false};
    k['&'] = {36, true};
    k[':'] = {51, true};
    k['.'] = {55, false};
    k['/'] = {56, false};
    k['?'] = {56, true};
    return k;
  }();
  std::string out;
  auto report = [&](uint8_t modifier, uint8_t key) {
    std::array<char, 8> r{};
    r[0] = static_cast<char>(modifier);
    r[2] = static_cast<char>(key);
    out.append(r.data(), r.size());
  };
  for (char c : text) {
    auto it = keys.find(c);
    if (it == keys.end()) {
      ADD_FAILURE() << "no key for " << c;
      continue;
    }
    const auto [key, shift] = it->second;
    const uint8_t modifier = !shift ? 0 : rightShift.find(c) != std::string::npos ? 0x20 : 0x02;
    report(modifier, key);
    report(0, 0);
  }
  report(0, 40);
  report(0, 0);
  return out;
}

class Exit : public BenchGate {
 protected:
  void SetUp() override {
    BenchGate::SetUp();
    WireGpio();
    // The scanner: its report pipe, whose writing end the test keeps open.
    fs::create_directories(proc->UsbDir() / kScannerDir);
    fifo = proc->UsbDir() / kScannerDir / "ep01-in";
    if (!fs::exists(fifo)) {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    }
    writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0) << std::strerror(errno);

    FakeGateItem item;
    item.type = "out";
    item.name = "Gate Keluar 1";
    MakeCloud(item);
    cloud->SetCode(FakeCloud::kCheckLprOut, 111);
    cloud->SetFeature("STI", false, false);
    cloud->SetProperty("sti_disable", "true");
    cloud->SetProperty("manless_delay_check_xendit", "1");
  }
  void TearDown() override {
    BenchGate::TearDown();
    if (writer >= 0) ::close(writer);
  }
  void StartGate() {
    Start();
    ASSERT_TRUE(WaitApi()) << proc->Dump();
    ASSERT_GE(WaitLine("QR scanner initialized", 10s), 0) << proc->Dump();
    LetStartupEdgesPass();
  }
  void Scan(const std::string& text, const std::string& rightShift = "") {
    const std::string bytes = HidReports(text, rightShift);
    ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Arrival and a recognised plate asking for a card or the ticket.
  void ArriveAndCheck() {
    ASSERT_GE(Hold(kLoop1, true).line, 0);
    ASSERT_TRUE(cloud->peer().WaitForRequests(FakeCloud::kCheckLprOut, 1, 10s)) << proc->Dump();
    ASSERT_TRUE(display->WaitForRequests("/alert", 1, 10s));
    EXPECT_EQ(json::parse(display->RequestsTo("/alert")[0].body)["custom_code"], "111");
    // The driver hears the plate and the instruction before scanning.
    ASSERT_GE(WaitLine("Playing ./media/v2/silahkan_tap_kartu_emoney_atau_scan_tiket_anda.mp3", 20s), 0)
        << proc->Dump();
  }
  std::vector<json> Payments() {
    std::vector<json> out;
    for (auto& r : display->RequestsTo("/payment")) out.push_back(json::parse(r.body));
    return out;
  }
  // Waits for a payment screen showing `qris`.
  bool WaitQris(const std::string& qris) {
    return WaitUntil(
        [&] {
          for (auto& p : Payments())
            if (p.value("qris", "") == qris) return true;
          return false;
        },
        10s);
  }

  fs::path fifo;
  int writer = -1;
};

TEST_F(Exit, PaidByQrisFromScanToReceipt) {
  // The payment is confirmed at the third poll.
  std::vector<std::chrono::steady_clock::time_point> polls;
  std::mutex pollMu;
  cloud->peer().On("POST", FakeCloud::kCheckXenditStatus, [&](const RecordedRequest&) {
    std::lock_guard<std::mutex> l(pollMu);
    polls.push_back(std::chrono::steady_clock::now());
    json body = {{"code", polls.size() < 3 ? 402 : 200},
                 {"status", 1},
                 {"message", polls.size() < 3 ? "PENDING" : "PAID"},
                 {"data", {{"transaction_id", "TRX-0001"}}}};
    return Reply{200, body.dump()};
  });
  StartGate();
  ArriveAndCheck();

  // Lower case without Shift; capitals, ':', '?' and '_' with either Shift.
  const std::string url = "https://kivo.example/t?ticket_id=TICKET-0001&src=print";
  Scan(url, "?_KT");
  ASSERT_TRUE(cloud->peer().WaitForRequests(FakeCloud::kCheckParkingRates, 1, 10s)) << proc->Dump();
  const RecordedRequest rate = cloud->peer().RequestsTo(FakeCloud::kCheckParkingRates)[0];
  EXPECT_EQ(rate.FormValue("ticket_id"), "TICKET-0001");
  EXPECT_EQ(rate.FormValue("plate_number"), "B1234CD");
  EXPECT_GE(proc->FindLine("detected QR code: " + url), 0) << proc->Dump();

  ASSERT_TRUE(WaitQris(kQris)) << proc->Dump();
  auto p = Payments();
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p[0]["message"], "Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran");
  EXPECT_EQ(p[0]["qris"], "loading");
  EXPECT_EQ(p[0]["qris_message"], "QRIS dalam proses");
  const json& shown = p.back();
  EXPECT_EQ(shown["license_plate"], "B1234CD");
  EXPECT_EQ(shown["price"], "Rp 5.000");
  EXPECT_EQ(shown["fine"], "Rp 0");
  EXPECT_EQ(shown["total_price"], "Rp 5.000");
  EXPECT_EQ(shown["duration"], "2 jam 5 menit 3.250 detik");
  EXPECT_EQ(shown["qris_message"], "Scan QRIS di bawah untuk pembayaran cashless");

  ASSERT_TRUE(openPulses->WaitPulses(1, 15s)) << proc->Dump();
  {
    std::lock_guard<std::mutex> l(pollMu);
    ASSERT_EQ(polls.size(), 3u);
    // Once a period (1 s), not faster.
    for (size_t i = 1; i < polls.size(); ++i) EXPECT_GE(polls[i] - polls[i - 1], 800ms) << i;
  }
  EXPECT_EQ(cloud->peer().RequestsTo(FakeCloud::kCheckXenditStatus)[0].FormValue("transaction_id"), "TRX-0001");
  ASSERT_TRUE(display->WaitForRequests("/gate_out", 1, 5s));
  EXPECT_EQ(json::parse(display->RequestsTo("/gate_out")[0].body)["message"], "Selamat Jalan");
  EXPECT_GE(WaitLine("Playing ./media/v2/selamat_jalan.mp3", 10s), 0) << proc->Dump();
  // Paid through QRIS: the cloud already knows, nothing is reported.
  EXPECT_TRUE(cloud->peer().RequestsTo(FakeCloud::kGateOut).empty());

  Press(kTicket);
  const fs::path job = proc->UsbDir() / kPrinterDir / "ep01-0001.bin";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(job); }, 10s)) << proc->Dump();
  std::ifstream in(job, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(bytes.find("by system"), std::string::npos);
  EXPECT_NE(bytes.find("B1234CD"), std::string::npos);
}

TEST_F(Exit, CashOnThePaymentScreen) {
  StartGate();
  ArriveAndCheck();
  Scan("TICKET-0001");
  ASSERT_TRUE(display->WaitForRequests("/payment", 1, 10s)) << proc->Dump();
  Scan("QRCASH-0042");
  ASSERT_TRUE(openPulses->WaitPulses(1, 10s)) << proc->Dump();
  auto out = cloud->peer().RequestsTo(FakeCloud::kGateOut);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].FormValue("qrcash"), "QRCASH-0042");
  EXPECT_EQ(out[0].FormValue("transaction_id"), "TRX-0001");
  ASSERT_TRUE(display->WaitForRequests("/gate_out", 1, 5s));
}

class LostScanner : public Exit {
 protected:
  // Every indicator of the strip reported off.
  bool IndicatorsOff() {
    for (auto& r : display->RequestsTo("/indicator")) {
      bool allOff = true;
      for (const char* key : {"loop_1", "loop_2", "limit_top", "limit_bottom", "network", "payment_reader",
                              "qr_reader", "printer", "button_1", "button_2"})
        allOff = allOff && r.FormValue(key) == "false";
      if (allOff) return true;
    }
    return false;
  }
  void Unplug() {
    ::close(writer);
    writer = -1;
  }
  void ExpectOperatorCalled() {
    ASSERT_TRUE(cloud->peer().WaitForRequests(FakeCloud::kAskHelp, 1, 10s)) << proc->Dump();
    auto help = HelpRequests("emergency_qrscannerdisconnected");
    ASSERT_GE(help.size(), 1u);
    EXPECT_EQ(help[0].FormValue("title"), "Pemindai QR tidak terhubung pada Gate Keluar 1 Lokasi Uji");
    bool alert715 = false;
    for (auto& r : display->RequestsTo("/alert")) alert715 |= json::parse(r.body)["custom_code"] == "715";
    EXPECT_TRUE(alert715);
    EXPECT_TRUE(IndicatorsOff());
    EXPECT_GE(proc->FindLine("qr disconnected"), 0);
  }
};

TEST_F(LostScanner, EndsTheProcessOnceAnOperatorWasCalled) {
  StartGate();
  Unplug();
  ExpectOperatorCalled();
  auto status = proc->WaitExit(10s);
  ASSERT_TRUE(status) << proc->Dump();
  EXPECT_EQ(*status, 1);
}

TEST_F(LostScanner, KeepsServingWhenNoOperatorAnswers) {
  cloud->SetCode(FakeCloud::kAskHelp, 500);
  StartGate();
  Unplug();
  ExpectOperatorCalled();
  ASSERT_GE(WaitLine("Help sent. ask type: emergency_qrscannerdisconnected", 10s), 0) << proc->Dump();
  EXPECT_FALSE(proc->WaitExit(1500ms));
  EXPECT_TRUE(WaitApi(5s));
}

}  // namespace
}  // namespace manless::testing
