/*
 * Checks ApiUI against a fake display: the request each call sends, the lines it logs and the
 * screen it remembers. The fixture supplies a running display, a log capture and a client; a call
 * goes out over HTTP, and the test then reads the recorded request, the captured messages and
 * GetState. The remembered screen is what RefreshCurrentUI sends again, and it decides whether
 * ShowQRIS may draw. Requests and log lines pile up within a test, so loops that count them clear
 * the record or note its size first.
 */
#include "display/ui.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "display/display_codes.h"
#include "display/icons.h"
#include "fake_display.h"
#include "test_util.h"

namespace manless {
namespace {

using namespace std::chrono_literals;
using testing::AllIndicatorsOn;
using testing::FakeDisplay;
using testing::RecordedRequest;

class ApiUITest : public testing::DisplayClientTest {
 protected:
  // The one request the display received, failing the test otherwise.
  RecordedRequest only() {
    auto all = display.Requests();
    // An ASSERT cannot be used in a function that returns a value, so the test carries on after a
    // wrong count. With no request at all, a blank one is returned because back() on an empty
    // vector is undefined; the caller's own checks then fail without a crash.
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? RecordedRequest{} : all.back();
  }
};

// One row of the endpoint table. The body is compared as plain text, so the order of the JSON keys
// and the exact spelling of each value are part of what a row fixes.
struct EndpointCase {
  const char* name;
  std::function<Error(ApiUI&)> call;
  const char* path;
  const char* contentType;
  const char* body;
  // The screen state after the call, when it changes; -1 leaves it unchanged.
  int state;
};

TEST_F(ApiUITest, EveryEndpointSendsItsMethodPathAndBody) {
  const std::vector<EndpointCase> cases = {
      {"standby", [](ApiUI& u) { return u.Standby(); }, "/standby", "application/json", "{}", ScreenStandby},
      {"config", [](ApiUI& u) { return u.Config(); }, "/config", "application/json",
       R"({"ads_source":["http://cloud/ads-banner/default_ads.jpg"],"ads_status":true,"ads_width":1237,)"
       R"("ads_height":103,"logo_url":"http://cloud/logo.png","mode":"light"})",
       -1},
      {"wait", [](ApiUI& u) { return u.Wait("Proses transaksi", "123"); }, "/wait", "application/json",
       R"({"message":"Proses transaksi","custom_code":"123"})", ScreenWait},
      {"payment",
       [](ApiUI& u) {
         // Times go in as "2025-03-05 07:15:02.5" and come out as "05 Maret 2025 | 07:15:02": the
         // month is spelled in Indonesian and the fraction of a second is dropped. The line break
         // in the message stays, escaped as \n in the JSON.
         return u.Payment({.Message = "Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran",
                           .LicensePlate = "B 1234 XY",
                           .TimeIn = "2025-03-05 07:15:02.5",
                           .TimeOut = "2025-03-05 09:00:00",
                           .Duration = "1 jam 44 menit",
                           .Price = "Rp 5.000",
                           .Fine = "Rp 0",
                           .Qris = "00020101021226",
                           .QrisMessage = "Scan QRIS di bawah untuk pembayaran cashless",
                           .TotalPrice = "Rp 5.000"});
       },
       "/payment", "application/json",
       R"({"message":"Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran","license_plate":"B 1234 XY",)"
       R"("time_in":"05 Maret 2025 | 07:15:02","time_out":"05 Maret 2025 | 09:00:00","duration":"1 jam 44 menit",)"
       R"("price":"Rp 5.000","fine":"Rp 0","qris":"00020101021226",)"
       R"("qris_message":"Scan QRIS di bawah untuk pembayaran cashless","total_price":"Rp 5.000"})",
       ScreenPayment},
      {"gate in",
       [](ApiUI& u) {
         return u.GateIn({.Message = "Selamat Datang",
                          .MemberName = "Budi",
                          .LicensePlate = "B 1234 XY",
                          .TimeIn = "2025-12-31 23:59:59",
                          .Image1 = "http://img/1.jpg",
                          .Image2 = "http://img/2.jpg",
                          .Image3 = "http://img/3.jpg"});
       },
       "/gate_in", "application/json",
       R"({"message":"Selamat Datang","member_name":"Budi","license_plate":"B 1234 XY",)"
       R"("time_in":"31 Desember 2025 | 23:59:59","image_1":"http://img/1.jpg","image_2":"http://img/2.jpg",)"
       R"("image_3":"http://img/3.jpg"})",
       ScreenGateIn},
      {"gate out",
       [](ApiUI& u) {
         // The keys do not simply mirror the fields: CardBalance travels as prepaid_balance, and
         // duration comes after the images although Duration is set before them here.
         return u.GateOut({.Message = "Selamat Jalan",
                           .MemberName = "Budi",
                           .CardBalance = "Rp 95.000",
                           .LicensePlate = "B 1234 XY",
                           .TimeIn = "2025-01-02 03:04:05",
                           .TimeOut = "2025-01-02 04:04:05.123",
                           .Price = "Rp 5.000",
                           .TotalPrice = "Rp 5.000",
                           .Duration = "1 jam",
                           .Image1 = "i1",
                           .Image2 = "i2",
                           .Image3 = "i3"});
       },
       "/gate_out", "application/json",
       R"({"message":"Selamat Jalan","member_name":"Budi","prepaid_balance":"Rp 95.000",)"
       R"("license_plate":"B 1234 XY","time_in":"02 Januari 2025 | 03:04:05",)"
       R"("time_out":"02 Januari 2025 | 04:04:05","price":"Rp 5.000","total_price":"Rp 5.000",)"
       R"("image_1":"i1","image_2":"i2","image_3":"i3","duration":"1 jam"})",
       ScreenGateOut},
      {"alert",
       [](ApiUI& u) {
         return u.Alert("Silakan tekan tombol bantuan untuk memanggil petugas", "911",
                        "http://cloud/icon-manless/TekanTombolBantuan.svg");
       },
       "/alert", "application/json",
       R"({"message":"Silakan tekan tombol bantuan untuk memanggil petugas","custom_code":"911",)"
       R"("icon_url":"http://cloud/icon-manless/TekanTombolBantuan.svg"})",
       ScreenAlert},
      {"indicator",
       [](ApiUI& u) {
         // The five flags not named here default to false and are still sent. The form always
         // holds ten flags and the version, so the display never has to guess at an absent key.
         return u.Indicator({.Loop1 = true, .LimitTop = true, .Network = true, .QrReader = true, .Button1 = true});
       },
       "/indicator", "application/x-www-form-urlencoded",
       "button_1=true&button_2=false&limit_bottom=false&limit_top=true&loop_1=true&loop_2=false&network=true&"
       "payment_reader=false&printer=false&qr_reader=true&version=1.33.0-staging",
       -1},
      {"restart", [](ApiUI& u) { return u.RestartUIService(); }, "/restart-service", "application/json", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    display.ClearRequests();
    // A fresh client for each row keeps the screen remembered in one row from leaking into the
    // next. The version, ads and logo set below appear only in the config and indicator bodies.
    ApiUI client(display.BaseUrl(), {}, 2s, logs.log());
    client.SetVersion("1.33.0-staging");
    client.SetDefaultAds("http://cloud/ads-banner/default_ads.jpg");
    client.SetAdsStatus(true);
    client.SetAdsWidth(1237);
    client.SetAdsHeight(103);
    client.SetLogoUrl("http://cloud/logo.png");
    // Start from the wait screen so that "unchanged" is visible.
    (void)client.Wait("before", "");
    // The wait request sent just above has to be removed, or only() would find two requests and
    // fail.
    display.ClearRequests();

    EXPECT_EQ(c.call(client), std::nullopt);
    RecordedRequest r = only();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.Header("Content-Type"), c.contentType);
    EXPECT_EQ(r.body, c.body);
    // For the rows with -1, which are config, indicator and restart, the wait screen from the
    // preparation must still be the remembered one.
    EXPECT_EQ(client.GetState(), c.state < 0 ? ScreenWait : c.state);
  }
}

TEST_F(ApiUITest, GateInAndGateOutFillGapsPaymentSendsAsGiven) {
  // With every field left empty, the calls differ in how they fill the gaps, and the five bodies
  // below pin that down in the order of the calls.
  ASSERT_EQ(ui.GateIn({}), std::nullopt);
  ASSERT_EQ(ui.GateOut({}), std::nullopt);
  ASSERT_EQ(ui.Payment({}), std::nullopt);
  ASSERT_EQ(ui.Wait("", ""), std::nullopt);
  ASSERT_EQ(ui.Alert("", "", ""), std::nullopt);
  auto all = display.Requests();
  ASSERT_EQ(all.size(), 5u);
  // On a gate screen empty texts, times and images become "...", and an empty plate becomes six
  // spaces. The member name stays empty, as does the card balance on the exit screen.
  EXPECT_EQ(all[0].body,
            R"({"message":"...","member_name":"","license_plate":"      ","time_in":"...","image_1":"...",)"
            R"("image_2":"...","image_3":"..."})");
  EXPECT_EQ(all[1].body,
            R"({"message":"...","member_name":"","prepaid_balance":"","license_plate":"      ","time_in":"...",)"
            R"("time_out":"...","price":"...","total_price":"...","image_1":"...","image_2":"...","image_3":"...",)"
            R"("duration":"..."})");
  // Payment, wait and alert put no filler in: an empty field goes out as an empty string.
  EXPECT_EQ(all[2].body,
            R"({"message":"","license_plate":"","time_in":"","time_out":"","duration":"","price":"","fine":"",)"
            R"("qris":"","qris_message":"","total_price":""})");
  EXPECT_EQ(all[3].body, R"({"message":"","custom_code":""})");
  EXPECT_EQ(all[4].body, R"({"message":"","custom_code":"","icon_url":""})");
}

TEST_F(ApiUITest, UnreadableTimesBecomeDotsOnGateScreensAndEmptyOnPayment) {
  (void)ui.GateIn(
      {.Message = "m", .LicensePlate = "B 1 A", .TimeIn = "kemarin", .Image1 = "a", .Image2 = "b", .Image3 = "c"});
  (void)ui.GateOut({.Message = "m",
                    .LicensePlate = "B 1 A",
                    .TimeIn = "2025-02-30 10:00:00",
                    .TimeOut = "10:00",
                    .Price = "p",
                    .TotalPrice = "t",
                    .Duration = "d",
                    .Image1 = "a",
                    .Image2 = "b",
                    .Image3 = "c"});
  (void)ui.Payment({.Message = "m",
                    .LicensePlate = "B 1 A",
                    .TimeIn = "2025-13-01 00:00:00",
                    .TimeOut = "not a date",
                    .Duration = "d",
                    .Price = "p",
                    .Fine = "f",
                    .Qris = "q",
                    .QrisMessage = "qm",
                    .TotalPrice = "t"});
  auto all = display.Requests();
  ASSERT_EQ(all.size(), 3u);
  // "kemarin" holds no date at all, so the gate screen shows the same dots as for an empty time.
  EXPECT_NE(all[0].body.find(R"("time_in":"...")"), std::string::npos) << all[0].body;
  // The exit times fail in two ways: 2025-02-30 has the right shape but is no day of the calendar,
  // and "10:00" lacks the date.
  EXPECT_NE(all[1].body.find(R"("time_in":"...","time_out":"...")"), std::string::npos) << all[1].body;
  // Month 13 is rejected as well, and here an unreadable time becomes an empty string, in line
  // with how payment treats empty fields.
  EXPECT_NE(all[2].body.find(R"("time_in":"","time_out":"")"), std::string::npos) << all[2].body;
}

TEST_F(ApiUITest, IndicatorFormKeysGoInAlphabeticalOrder) {
  ui.SetVersion("1.33.0-staging");
  ASSERT_EQ(ui.Indicator({.Button2 = true}), std::nullopt);
  auto form = only().Form();
  std::vector<std::string> keys;
  for (auto& [k, v] : form) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"button_1", "button_2", "limit_bottom", "limit_top", "loop_1", "loop_2",
                                            "network", "payment_reader", "printer", "qr_reader", "version"}));
  EXPECT_EQ(only().FormValue("button_2"), "true");
  EXPECT_EQ(only().FormValue("loop_1"), "false");
  EXPECT_EQ(only().FormValue("version"), "1.33.0-staging");
}

// The list below follows the field order of IndicatorState. Index 6, for example, sets QrReader,
// so qr_reader must be "true" and the other nine flags "false"; two swapped fields would turn on
// the wrong key and fail in both rows.
TEST_F(ApiUITest, IndicatorParameterOrderMapsToKeys) {
  // Each position set alone must land on its own key.
  const std::vector<std::string> keyAt = {"loop_1",  "loop_2",    "limit_top", "limit_bottom", "network",
                                          "payment_reader", "qr_reader", "printer", "button_1",     "button_2"};
  for (size_t i = 0; i < keyAt.size(); ++i) {
    SCOPED_TRACE(keyAt[i]);
    display.ClearRequests();
    bool v[10] = {};
    v[i] = true;
    ASSERT_EQ(ui.Indicator({.Loop1 = v[0],
                            .Loop2 = v[1],
                            .LimitTop = v[2],
                            .LimitBottom = v[3],
                            .Network = v[4],
                            .PaymentReader = v[5],
                            .QrReader = v[6],
                            .Printer = v[7],
                            .Button1 = v[8],
                            .Button2 = v[9]}),
              std::nullopt);
    for (auto& [k, val] : only().Form()) {
      // The version is sent along with the flags but is a text, so it is left out of the true or
      // false comparison.
      if (k == "version") continue;
      EXPECT_EQ(val, k == keyAt[i] ? "true" : "false") << k;
    }
  }
}

TEST_F(ApiUITest, MonitorOffSendsNothingAndReportsSuccess) {
  // With the getter answering false, each call below returns success without touching the network.
  // Callers therefore cannot tell a skipped screen from a shown one by the result.
  ui.SetMonitorStateGetter([] { return false; });
  EXPECT_EQ(ui.Standby(), std::nullopt);
  EXPECT_EQ(ui.Config(), std::nullopt);
  EXPECT_EQ(ui.Wait("m", "1"), std::nullopt);
  EXPECT_EQ(ui.Payment({.Message = "m"}), std::nullopt);
  EXPECT_EQ(ui.GateIn({.Message = "m"}), std::nullopt);
  EXPECT_EQ(ui.GateOut({.Message = "m"}), std::nullopt);
  EXPECT_EQ(ui.Alert("m", "1", ""), std::nullopt);
  EXPECT_EQ(ui.Indicator(AllIndicatorsOn()), std::nullopt);
  EXPECT_EQ(ui.RestartUIService(), std::nullopt);
  // No payment screen was shown before this call, and it still succeeds. The monitor check
  // therefore comes before the check that a payment screen is up.
  EXPECT_EQ(ui.ShowQRIS({.Message = "m"}), std::nullopt);
  EXPECT_EQ(ui.RefreshCurrentUI(), std::nullopt);
  EXPECT_TRUE(display.Requests().empty());
  // Eleven calls leave ten lines, because the indicator is skipped silently. ShowQRIS logs as a
  // payment, and RefreshCurrentUI logs as standby, the screen it would have sent again.
  EXPECT_EQ(logs.Messages(), (std::vector<std::string>{
                              "Monitor is disabled. skip standby request",
                              "Monitor is disabled. skip config request",
                              "Monitor is disabled. skip wait request",
                              "Monitor is disabled. skip payment request",
                              "Monitor is disabled. skip gate in request",
                              "Monitor is disabled. skip gate out request",
                              "Monitor is disabled. skip alert request",
                              "Monitor is disabled. skip restart ui service request",
                              "Monitor is disabled. skip payment request",
                              "Monitor is disabled. skip standby request",
                          }));
  // A skipped screen is not remembered as shown.
  EXPECT_EQ(ui.GetState(), ScreenStandby);
}

TEST_F(ApiUITest, MonitorGetterIsAskedOnEveryCall) {
  bool on = false;
  ui.SetMonitorStateGetter([&] { return on; });
  (void)ui.Standby();
  // The lambda holds a reference to the flag, so flipping it changes the next answer. Had the
  // client kept the first answer, the second Standby would be skipped too and the count would be
  // 0.
  on = true;
  (void)ui.Standby();
  EXPECT_EQ(display.RequestsTo("/standby").size(), 1u);
}

TEST_F(ApiUITest, SuccessLogsTheRequestAndResultLines) {
  (void)ui.Standby();
  (void)ui.Wait("Baris satu\nbaris dua", "");
  (void)ui.Alert("Pemindai QR tidak terhubung\nSilahkan hubungi petugas", "715", "");
  (void)ui.Payment({.Message = "m"});
  (void)ui.GateIn({.Message = "m"});
  (void)ui.GateOut({.Message = "m"});
  (void)ui.RestartUIService();
  (void)ui.Indicator(AllIndicatorsOn());
  // Line breaks in a message are logged as "|", which keeps each entry on one line. The indicator
  // call at the end of the sequence adds nothing, even on success.
  EXPECT_EQ(logs.Messages(), (std::vector<std::string>{
                              "Standby request",
                              "Set Standby",
                              "Wait request",
                              "Wait success with message: Baris satu|baris dua",
                              "Alert request",
                              "Alert success with message: Pemindai QR tidak terhubung|Silahkan hubungi petugas",
                              "Payment request",
                              "UI payment success",
                              "Gate In request",
                              "Gate In success",
                              "Gate Out request",
                              "Gate Out success",
                              "Restart UI service",
                              "Restart UI service success",
                          }));
}

TEST_F(ApiUITest, ConfigLogsItsBodyAndDefaultsToLightWithOneEmptyAd) {
  ASSERT_EQ(ui.Config(), std::nullopt);
  // None of the setters was called, so ads_source holds the unset default ad as one empty string;
  // it is not an empty list.
  EXPECT_EQ(only().body,
            R"({"ads_source":[""],"ads_status":false,"ads_width":0,"ads_height":0,"logo_url":"","mode":"light"})");
  // Config logs its body before the result, on success as well; wait, alert and the other screens
  // log theirs only when the request fails.
  EXPECT_EQ(logs.Messages(),
            (std::vector<std::string>{"Config request", "Config request body: " + only().body, "Set Config"}));
}

TEST_F(ApiUITest, ConfigSendsTheModeOfTheGetter) {
  // The getter replaces the "light" that is sent when none is set, and GetMode below reports the
  // same answer.
  ui.SetModeGetter([] { return std::string("dark"); });
  (void)ui.Config();
  EXPECT_NE(only().body.find(R"("mode":"dark")"), std::string::npos);
  EXPECT_EQ(ui.GetMode(), "dark");
}

TEST_F(ApiUITest, ConfigSendsTimedAdsOnlyInsideTheirWindow) {
  auto now = std::chrono::system_clock::now();
  ui.SetDefaultAds("http://cloud/ads-banner/default_ads.jpg");
  // The window reaches one hour to either side of now, so the config call falls well inside it
  // however slowly the test runs. The two timed ads then replace the default ad; they are not
  // added to it.
  ui.SetAdsSource({"http://cloud/ads-banner/a.jpg", "http://cloud/ads-banner/b.jpg"}, now - 1h, now + 1h);
  (void)ui.Config();
  EXPECT_NE(only().body.find(R"("ads_source":["http://cloud/ads-banner/a.jpg","http://cloud/ads-banner/b.jpg"])"),
            std::string::npos)
      << only().body;

  struct Case {
    const char* name;
    SysTime at;
    bool timed;
  };
  // Both ends belong to the window: exactly at start and exactly at end the timed ads are given,
  // and one second outside either end the default returns.
  SysTime start = now - 1h, end = now + 1h;
  for (const Case& c : std::vector<Case>{{"before the start", start - 1s, false},
                                         {"at the start", start, true},
                                         {"inside", now, true},
                                         {"at the end", end, true},
                                         {"after the end", end + 1s, false}}) {
    SCOPED_TRACE(c.name);
    // The moment is passed in, so the edges can be tested exactly without waiting for the clock.
    auto ads = ui.GetCurrentAds(c.at);
    if (c.timed)
      EXPECT_EQ(ads.size(), 2u);
    else
      EXPECT_EQ(ads, std::vector<std::string>{"http://cloud/ads-banner/default_ads.jpg"});
  }
  // An empty list never empties the screen: even with the window open, the default ad is given.
  ui.SetAdsSource({}, start, end);
  EXPECT_EQ(ui.GetCurrentAds(now), std::vector<std::string>{"http://cloud/ads-banner/default_ads.jpg"});
}

TEST_F(ApiUITest, ConstructorAdsListStandsUntilAWindowIsSet) {
  // Created with an empty list as at start-up: only the default ad.
  ApiUI client(display.BaseUrl(), {}, 2s, logs.log());
  EXPECT_EQ(client.GetCurrentAds(), std::vector<std::string>{""});
}

TEST_F(ApiUITest, ShowQRISOnlyRedrawsThePaymentScreen) {
  (void)ui.Alert("a", "911", "");
  // The alert's own request is cleared here so that an empty record below proves that ShowQRIS
  // sent nothing.
  display.ClearRequests();
  // The QR code may be drawn only over a payment screen, so that it cannot push away an alert or a
  // gate screen. The refusal comes back as an error, is logged, and leaves the alert as the
  // remembered screen.
  Error err = ui.ShowQRIS({.Message = "m", .LicensePlate = "B 1 A", .Qris = "qr"});
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "can not show QRIS now, QRIS will be shown the next payment ui");
  EXPECT_TRUE(logs.Has("Show QRIS failed, can not show QRIS now, QRIS will be shown the next payment ui"));
  EXPECT_TRUE(display.Requests().empty());
  EXPECT_EQ(ui.GetState(), ScreenAlert);

  (void)ui.Payment({.Message = "m", .LicensePlate = "B 1 A", .QrisMessage = "QRIS dalam proses"});
  // With a payment screen up, ShowQRIS sends a complete second request to /payment, taking its
  // texts from the argument. The display sees no difference from an ordinary payment.
  ASSERT_EQ(ui.ShowQRIS({.Message = "m", .LicensePlate = "B 1 A", .Qris = "000201", .QrisMessage = "Scan QRIS"}),
            std::nullopt);
  auto payments = display.RequestsTo("/payment");
  ASSERT_EQ(payments.size(), 2u);
  EXPECT_NE(payments[1].body.find(R"("qris":"000201","qris_message":"Scan QRIS")"), std::string::npos);
  EXPECT_EQ(ui.GetState(), ScreenPayment);
}

TEST_F(ApiUITest, RefreshResendsTheLastScreenWithTheSameTexts) {
  struct Case {
    const char* name;
    std::function<void(ApiUI&)> show;
    const char* path;
  };
  const std::vector<Case> cases = {
      {"standby", [](ApiUI& u) { (void)u.Standby(); }, "/standby"},
      {"wait", [](ApiUI& u) { (void)u.Wait("Mohon tunggu", "100"); }, "/wait"},
      {"payment",
       [](ApiUI& u) {
         (void)u.Payment({.Message = "Bayar",
                          .LicensePlate = "B 1 A",
                          .TimeIn = "2025-03-05 07:15:02",
                          .TimeOut = "2025-03-05 08:15:02",
                          .Duration = "1 jam",
                          .Price = "Rp 3.000",
                          .Fine = "Rp 0",
                          .Qris = "q",
                          .QrisMessage = "qm",
                          .TotalPrice = "Rp 3.000"});
       },
       "/payment"},
      {"gate in",
       [](ApiUI& u) { (void)u.GateIn({.Message = "Selamat Datang", .TimeIn = "2025-03-05 07:15:02", .Image1 = "i1"}); },
       "/gate_in"},
      {"gate out",
       [](ApiUI& u) {
         // FullGateOut leaves the member name empty, so one is set here to have that field
         // compared on refresh too.
         GateOutScreen member = testing::FullGateOut();
         member.MemberName = "Ani";
         (void)u.GateOut(member);
       },
       "/gate_out"},
      {"alert", [](ApiUI& u) { (void)u.Alert("Saldo Anda tidak cukup", "612", "http://c/icon-manless/x.svg"); },
       "/alert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    display.ClearRequests();
    c.show(ui);
    // The same client runs through all rows, so each refresh must pick the screen shown last and
    // not one from an earlier row.
    ASSERT_EQ(ui.RefreshCurrentUI(), std::nullopt);
    auto sent = display.Requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].path, c.path);
    // The whole bodies must match. A time or a filler that was converted a second time on refresh
    // and came out different would show up here; the gate in row leaves fields empty for that
    // reason to be covered as well.
    EXPECT_EQ(sent[1].body, sent[0].body);
  }
}

TEST_F(ApiUITest, HangingDisplayReturnsAfterTheTimeout) {
  display.Hang();
  // The short timeout keeps the test quick, while the bound of 3s below is ten times as long, so a
  // busy machine does not fail it.
  ApiUI client(display.BaseUrl(), {}, 300ms, logs.log());
  auto started = std::chrono::steady_clock::now();
  Error err = client.Standby();
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(err);
  EXPECT_LT(took, 3s);
  // The request did reach the display, which simply never answered, so this covers a different
  // failure from a refused connection.
  EXPECT_TRUE(display.WaitForRequests("/standby", 1, 1s));
  EXPECT_TRUE(logs.HasPrefix("Failed to send request: "));
  EXPECT_TRUE(logs.Has("Standby request body: {}"));
  // A failed call logs the error and the body it tried to send, and must not log the success line
  // as well.
  EXPECT_FALSE(logs.Has("Set Standby"));
}

TEST_F(ApiUITest, DefaultTimeoutIsFiveSeconds) { EXPECT_EQ(ApiUI::kDefaultTimeout, 5s); }

TEST_F(ApiUITest, UnreachableDisplayFailsEachOperationWithItsLogLines) {
  // A second display that is never brought up gives an address where connections are refused, so
  // the cases fail at once without using up the 2s timeout.
  FakeDisplay down(false);
  ApiUI client(down.BaseUrl(), {}, 2s, logs.log());
  struct Case {
    const char* name;
    std::function<Error()> call;
    std::vector<std::string> prefixes;  // expected log lines after the request line, by prefix
  };
  // Three rows stand apart: config logs its body before the error because it writes it ahead of
  // sending, restart has an error line of its own and no body, and the indicator fails without
  // logging.
  const std::vector<Case> cases = {
      {"standby", [&] { return client.Standby(); }, {"Failed to send request: ", "Standby request body: {}"}},
      {"wait", [&] { return client.Wait("m", "1"); }, {"Failed to send request: ", "Wait request body: {"}},
      {"payment",
       [&] { return client.Payment({.Message = "m"}); },
       {"Failed to send request: ", "Payment request body: {"}},
      {"gate in",
       [&] { return client.GateIn({.Message = "m"}); },
       {"Failed to send request: ", "GateIn request body: {"}},
      {"gate out",
       [&] { return client.GateOut({.Message = "m"}); },
       {"Failed to send request: ", "GateOut request body: {"}},
      {"alert", [&] { return client.Alert("m", "1", ""); }, {"Failed to send request: ", "Alert request body: {"}},
      {"config", [&] { return client.Config(); }, {"Config request body: {", "Failed to send request: "}},
      {"restart", [&] { return client.RestartUIService(); }, {"Restart UI service failed: "}},
      {"indicator", [&] { return client.Indicator(AllIndicatorsOn()); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture is shared by all rows, so its size beforehand marks where the lines of this call
    // begin.
    size_t before = logs.Messages().size();
    Error err = c.call();
    ASSERT_TRUE(err);
    auto lines = logs.Messages();
    std::vector<std::string> added(lines.begin() + static_cast<long>(before), lines.end());
    // Every operation but the indicator starts with its request line.
    size_t first = c.prefixes.empty() ? 0 : 1;
    // For wait this means three lines: the request line, the error and the body. For the indicator
    // it means none, but the error is still returned to the caller.
    ASSERT_EQ(added.size(), c.prefixes.size() + first);
    for (size_t i = 0; i < c.prefixes.size(); ++i)
      EXPECT_EQ(added[i + first].rfind(c.prefixes[i], 0), 0u) << added[i + first];
  }
  // The error names the frontend it could not reach.
  Error err = client.Standby();
  ASSERT_TRUE(err);
  EXPECT_NE(err->find(down.BaseUrl() + "/standby"), std::string::npos) << *err;
}

TEST_F(ApiUITest, FailedScreenIsStillTheOneRefreshSends) {
  FakeDisplay late(false);
  ApiUI client(late.BaseUrl(), {}, 2s, logs.log());
  ASSERT_TRUE(client.GateOut({.Message = "Selamat Jalan",
                              .LicensePlate = "B 1 A",
                              .TimeIn = "2025-03-05 07:15:02",
                              .Price = "Rp 1",
                              .TotalPrice = "Rp 1",
                              .Duration = "1 jam"}));
  // The screen is remembered although sending failed, unlike one skipped because the monitor is
  // off. This lets a refresh bring the right screen up once the display is back.
  EXPECT_EQ(client.GetState(), ScreenGateOut);
  ASSERT_TRUE(late.Up());
  ASSERT_EQ(client.RefreshCurrentUI(), std::nullopt);
  auto sent = late.RequestsTo("/gate_out");
  // Only the refresh arrives, since the first attempt met a display that was down. Its time must
  // be formatted as it would have been then, not left raw or turned into dots.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find(R"("time_in":"05 Maret 2025 | 07:15:02")"), std::string::npos) << sent[0].body;
  EXPECT_NE(sent[0].body.find(R"("license_plate":"B 1 A")"), std::string::npos);
}

TEST_F(ApiUITest, ErrorAnswersAreNotExamined) {
  // The frontend's status is not part of the contract: a request that reached
  // it counts as shown.
  display.SetStatus(500);
  EXPECT_EQ(ui.Standby(), std::nullopt);
  display.SetReply("/alert", {404, "not found"});
  EXPECT_EQ(ui.Alert("m", "1", ""), std::nullopt);
  EXPECT_TRUE(logs.Has("Set Standby"));
  EXPECT_TRUE(logs.Has("Alert success with message: m"));
}

TEST_F(ApiUITest, BadBaseUrlFailsToBuildTheRequest) {
  // The space makes the URL unusable, so the call fails while the request is being built and logs
  // "create" where a connection failure logs "send". The body is logged in both cases.
  ui.SetBaseUrl("http://127.0.0.1:1/bad path");
  Error err = ui.Wait("m", "");
  ASSERT_TRUE(err);
  EXPECT_TRUE(logs.HasPrefix("Failed to create request: "));
  EXPECT_TRUE(logs.Has(R"(Wait request body: {"message":"m","custom_code":""})"));
}

TEST_F(ApiUITest, BaseUrlCanBeChangedWhileRunning) {
  FakeDisplay other;
  // Both displays are up, so the empty record of the fixture's display shows that the new address
  // replaced the old one and that nothing went to both.
  ui.SetBaseUrl(other.BaseUrl());
  (void)ui.Standby();
  EXPECT_EQ(other.RequestsTo("/standby").size(), 1u);
  EXPECT_TRUE(display.Requests().empty());
  EXPECT_EQ(ui.GetBaseUrl(), other.BaseUrl());
}

TEST_F(ApiUITest, InvalidUtf8InATextStillShowsTheScreen) {
  ASSERT_EQ(ui.Wait(std::string("Plat B\xff 1"), ""), std::nullopt);
  // The single byte 0xFF is not valid UTF-8 and goes out as the replacement character U+FFFD,
  // encoded as EF BF BD; the text around it is kept. The space after each hex escape also ends it,
  // because a digit placed there would be read as part of the escape.
  EXPECT_EQ(only().body, "{\"message\":\"Plat B\xEF\xBF\xBD 1\",\"custom_code\":\"\"}");
}

TEST_F(ApiUITest, DisplayAlertSendsCodeMessageAndIcon) {
  // An alert looks its icon up in the current table, so the table has to be built before the first
  // Alert call for the URL to carry this base.
  InitIcons("http://cloud.test");
  ASSERT_EQ(ui.Alert(kAlertServerTimeout), std::nullopt);
  ASSERT_EQ(ui.Alert(kAlertSpeakerDisconnected), std::nullopt);
  auto alerts = display.RequestsTo("/alert");
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].body,
            R"({"message":"Silakan tekan tombol bantuan untuk memanggil petugas","custom_code":"911",)"
            R"("icon_url":"http://cloud.test/icon-manless/TekanTombolBantuan.svg"})");
  EXPECT_EQ(alerts[1].body, R"({"message":"Speaker tidak terhubung","custom_code":"716","icon_url":""})");
}

TEST_F(ApiUITest, ConcurrentScreensKeepStateAndTextsTogether) {
  // Screens are sent from many threads; the remembered screen always matches
  // one whole call, never a mix of two.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) {
        // Threads 1 and 3 send waits and threads 0 and 2 send alerts, ten each. The thread number
        // goes into both the message and the code, so a mix of two calls can be recognised.
        if (t % 2)
          (void)ui.Wait("wait " + std::to_string(t), std::to_string(t));
        else
          (void)ui.Alert("alert " + std::to_string(t), std::to_string(t), "icon" + std::to_string(t));
      }
    });
  }
  // All threads must be finished before the record is cleared, or a late request would be counted
  // together with the refresh.
  for (auto& th : threads) th.join();
  display.ClearRequests();
  ASSERT_EQ(ui.RefreshCurrentUI(), std::nullopt);
  RecordedRequest r = only();
  std::string want = r.path == "/wait" ? "wait " : "alert ";
  ASSERT_TRUE(r.path == "/wait" || r.path == "/alert");
  auto pos = r.body.find(want);
  ASSERT_NE(pos, std::string::npos);
  // The number is read as the one character after "wait " or "alert ": from "wait 3" it is "3",
  // and the code must then be "3" too. This holds only while thread numbers have a single digit.
  std::string id(1, r.body[pos + want.size()]);
  EXPECT_NE(r.body.find("\"custom_code\":\"" + id + "\""), std::string::npos) << r.body;
}

}  // namespace
}  // namespace manless
