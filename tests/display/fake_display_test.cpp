/*
 * Checks the fake display server that the tests in this directory talk to, through ApiUI and
 * through a bare HTTP client. The server records what it receives, and Requests, RequestsTo,
 * Timeline and LastScreen read that record back, while SetStatus, SetReply and ResetAnswers
 * control its replies. Render turns one recorded request into a line of the form that Timeline
 * returns.
 */
#include "fake_display.h"

#include <gtest/gtest.h>

#include "display/ui.h"
#include "test_util.h"

namespace manless {
namespace {

using namespace std::chrono_literals;
using testing::FakeDisplay;
using testing::RecordedRequest;

TEST(FakeDisplay, RefusesUntilUpAtTheSameAddress) {
  testing::QuietConsole();
  // Passing false creates the display down, yet BaseUrl already gives its final address, so the
  // client can be built before Up is called.
  FakeDisplay display(false);
  ApiUI ui(display.BaseUrl(), {}, 2s, testing::LogCapture("UI").log());
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(ui.Standby());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);  // refused, not timed out
  EXPECT_TRUE(display.Requests().empty());

  ASSERT_TRUE(display.Up());
  EXPECT_EQ(ui.Standby(), std::nullopt);
  // Standby has run twice by now, but the refused call never reached the server and is not
  // counted.
  EXPECT_EQ(display.RequestsTo("/standby").size(), 1u);

  // Down again drops kept-alive connections too.
  display.Down();
  EXPECT_TRUE(ui.Standby());
  ASSERT_TRUE(display.Up());
  EXPECT_EQ(ui.Standby(), std::nullopt);
  // The count moves from 1 to 2: the record survives Down and Up, and the call made in between
  // adds nothing.
  EXPECT_EQ(display.RequestsTo("/standby").size(), 2u);
}

TEST(FakeDisplay, ScriptedFailureAndReset) {
  FakeDisplay display;
  display.SetStatus(503);
  httplib::Client c("127.0.0.1", display.Port());
  auto r = c.Post("/wait", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  display.SetReply("/alert", {418, "teapot"});
  // This discards both the 503 set for the whole server and the 418 set for /alert, so /alert
  // answers 200 again. A path the display does not know still gives 404 after it.
  display.ResetAnswers();
  r = c.Post("/alert", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  r = c.Post("/unknown", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST(FakeDisplay, RendersEachScreenAsOneLine) {
  auto req = [](const char* path, std::string body) {
    RecordedRequest r;
    r.method = "POST";
    r.path = path;
    r.body = std::move(body);
    return r;
  };
  struct Case {
    RecordedRequest request;
    const char* line;
  };
  // An icon URL is cut to its file name and left out when empty, a line break in a message becomes
  // " / ", gate images are dropped, and a body that cannot be parsed is shown raw.
  for (const Case& c : std::vector<Case>{
           {req("/standby", "{}"), "[standby]"},
           {req("/alert", R"({"message":"Silakan tekan tombol bantuan untuk memanggil petugas","custom_code":"911",)"
                          R"("icon_url":"http://c/icon-manless/TekanTombolBantuan.svg"})"),
            "[alert 911] Silakan tekan tombol bantuan untuk memanggil petugas (TekanTombolBantuan.svg)"},
           {req("/alert", R"({"message":"Speaker tidak terhubung","custom_code":"716","icon_url":""})"),
            "[alert 716] Speaker tidak terhubung"},
           {req("/wait", R"({"message":"Proses transaksi","custom_code":""})"), "[wait] Proses transaksi"},
           {req("/gate_in", R"({"message":"Selamat Datang","member_name":"","license_plate":"B 1 A",)"
                            R"("time_in":"05 Maret 2025 | 07:15:02","image_1":"...","image_2":"...","image_3":"..."})"),
            "[gate_in] Selamat Datang; plate=B 1 A; member=; in=05 Maret 2025 | 07:15:02"},
           {req("/payment", R"({"message":"Tap Kartu\natau QRIS","license_plate":"B 1 A","time_in":"a",)"
                            R"("time_out":"b","duration":"1 jam","price":"Rp 1","fine":"Rp 0","qris":"q",)"
                            R"("qris_message":"Scan","total_price":"Rp 1"})"),
            "[payment] Tap Kartu / atau QRIS; plate=B 1 A; in=a; out=b; duration=1 jam; price=Rp 1; fine=Rp 0; "
            "total=Rp 1; qris=q; qris_message=Scan"},
           {req("/indicator", "button_1=true&loop_1=false&version=1.0"),
            "[indicator] button_1=true loop_1=false version=1.0"},
           {req("/restart-service", ""), "[restart-service]"},
           {req("/wait", "not json"), "[wait] unreadable body: not json"},
       }) {
    EXPECT_EQ(FakeDisplay::Render(c.request), c.line);
  }
}

TEST(FakeDisplay, TimelineSkipsIndicatorsUnlessAsked) {
  testing::QuietConsole();
  FakeDisplay display;
  ApiUI ui(display.BaseUrl(), {}, 2s, testing::LogCapture("UI").log());
  (void)ui.Standby();
  (void)ui.Indicator(testing::AllIndicatorsOn());
  (void)ui.Alert("Saldo Anda tidak cukup", "612", "");
  // Three calls were sent but two lines come back; passing true below brings the indicator in as
  // the third.
  EXPECT_EQ(display.Timeline(), (std::vector<std::string>{"[standby]", "[alert 612] Saldo Anda tidak cukup"}));
  EXPECT_EQ(display.Timeline(true).size(), 3u);
  ASSERT_TRUE(display.LastScreen());
  EXPECT_EQ(display.LastScreen()->path, "/alert");
}

}  // namespace
}  // namespace manless
