// Gate parameters from the gate list, and the main-engine package check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "cloud/main_engine.h"
#include "cloud_test_util.h"
#include "foundation/bench_env.h"

namespace manless::testing {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

// The fixture swaps the inherited client for one with its own fallback addresses. A test usually
// edits the property list held by the fake cloud, calls fetch, and then looks at the two records,
// the log or the requests the fake received.
class ParametersTest : public CloudClientTest {
 protected:
  // The base class's SetUp is not called from here, so set-up that a test needs from it has to be
  // repeated in clientWithBases, as is done for the log.
  void SetUp() override { client = clientWithBases(cloud); }
  // A client whose default OTA and main-engine bases are recognisable.
  static std::shared_ptr<ApiClient> clientWithBases(const FakeCloud& peer) {
    ApiClientConfig config = ConfigFor(peer, 2, 0);
    // Ports 7 and 8 differ from the addresses the fake cloud hands out, so a URL in a result tells
    // where it came from: 7 shows up in the default version URLs, and 8 when main_engine_base_url
    // is absent.
    config.OtaBaseUrl = "http://127.0.0.1:7";
    config.MainEngineUrl = "http://127.0.0.1:8";
    EnsureClientLog();
    return NewApiClient(config);
  }
  // Location 1 and gate G01 match the item the fake cloud serves by default. An empty Error means
  // success. Both records are passed in by reference and may already hold values, which some
  // parsing rules leave in place.
  Error fetch(Gate& gate, Pinout& pinout) { return client->GetParameters(1, "G01", gate, pinout); }
};

TEST_F(ParametersTest, DefaultPropertyListFillsBothRecords) {
  // The token has to be set before Login, because the client sends on whatever that answer gave
  // it; the Authorization check below depends on this order.
  cloud.SetToken("tok-P");
  (void)client->Login();
  LogTail log;
  Gate gate;
  Pinout pinout;
  ASSERT_FALSE(fetch(gate, pinout));

  // Login talked to the same peer, so the requests are filtered by path before they are counted.
  auto reqs = cloud.peer().RequestsTo(FakeCloud::kGateList);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].query, "location_id=1");
  // The test server drops the body of a GET; its length shows the form was sent.
  EXPECT_EQ(reqs[0].Header("Content-Length"), std::to_string(std::string("source=MANLESS").size()));
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-P");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");

  EXPECT_EQ(gate.GateID, "G01");
  EXPECT_EQ(gate.Name, "Gate Masuk 1");
  EXPECT_EQ(gate.Type, "in");
  EXPECT_EQ(gate.VehicleType, "MOBIL");
  EXPECT_EQ(gate.LocationID, 1);
  EXPECT_EQ(gate.LocationName, "Lokasi Uji");
  // Pin numbers, USB ids and durations arrive as JSON texts and are turned into integers, so these
  // lines check the conversion as well as the mapping from key to field.
  EXPECT_EQ(pinout.Loop1, 17);
  EXPECT_EQ(pinout.Loop2, 27);
  EXPECT_EQ(pinout.LimitUp, 22);
  EXPECT_EQ(pinout.LimitDown, 23);
  EXPECT_EQ(pinout.Relay1, 5);
  EXPECT_EQ(pinout.Relay5, 26);
  EXPECT_EQ(pinout.Emergency, 24);
  EXPECT_EQ(pinout.Ticket, 25);
  EXPECT_EQ(pinout.QREndpoint, 1);
  EXPECT_EQ(pinout.QRVID, 7851);
  EXPECT_EQ(pinout.QRPID, 3088);
  EXPECT_EQ(pinout.PrinterVID, 1046);
  EXPECT_EQ(pinout.PrinterPID, 20497);
  EXPECT_EQ(pinout.STIKey, "00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(pinout.STIPort, "/dev/ttyUSB0");
  EXPECT_EQ(pinout.Loop2DebouncingTime, 200);
  EXPECT_EQ(pinout.RelayOpenDuration, 200);
  EXPECT_EQ(pinout.RelayCloseDuration, 200);
  EXPECT_EQ(gate.BridgeBaseUrl, cloud.BaseUrl());
  EXPECT_EQ(gate.GateLockState, "unlock");
  EXPECT_EQ(gate.UiBaseUrl, "http://127.0.0.1:9");
  EXPECT_EQ(gate.WebserverBaseUrl, "127.0.0.1:0");
  EXPECT_EQ(gate.CheckLprDelay, 100);
  EXPECT_EQ(gate.MaxOpenedGateDuration, 60);
  EXPECT_EQ(gate.MaxLifeCycleDuration, 300);
  EXPECT_EQ(gate.BaseUrl, cloud.BaseUrl());
  // The property list names a main engine, and that address wins over the configured one on port
  // 8.
  EXPECT_EQ(gate.MainEngineBaseUrl, cloud.MainEngineUrl());

  // Defaults of the optional keys.
  EXPECT_FALSE(gate.HO);
  EXPECT_EQ(gate.ManlessDelayCheckXendit, 30);
  EXPECT_FALSE(gate.STIDisable);
  // Without a property of their own, the three version URLs are built from the configured OTA base
  // plus a fixed path, which is why they start with port 7 and not with the address of the fake
  // cloud.
  EXPECT_EQ(gate.VersionUpdateUrl, "http://127.0.0.1:7/ota-update/qvx-manless/version.txt");
  EXPECT_EQ(gate.VersionService2UpdateUrl, "http://127.0.0.1:7/ota-update/qvx-manless/version_service2.txt");
  EXPECT_EQ(gate.VersionFEUpdateURL, "http://127.0.0.1:7/ota-update/qvx-frontend/version.txt");
  EXPECT_EQ(gate.OTAFEDownload, 60);
  EXPECT_EQ(gate.OTAFESchedule, "");
  EXPECT_EQ(gate.DarkModeTime, "18:00:00 - 04:59:59");
  EXPECT_EQ(gate.MainEngineCheckDelay, 60);
  EXPECT_TRUE(gate.ShowAds);
  EXPECT_EQ(gate.AdsWidth, 1237);
  EXPECT_EQ(gate.AdsHeight, 103);
  EXPECT_EQ(gate.AdsStartDate, "01-01-2025 01:00:00");
  EXPECT_EQ(gate.AdsStopDate, "31-12-2025 23:59:59");
  // Unlike the version URLs, the default banner hangs off the cloud's own base address, not off
  // the OTA base.
  EXPECT_EQ(gate.DefaultAdsUrl, cloud.BaseUrl() + "/ads-banner/default_ads.jpg");
  EXPECT_TRUE(gate.TimedAdsUrl.empty());
  EXPECT_EQ(gate.SampleRate, 48000);
  EXPECT_EQ(gate.FrameSize, 480);
  EXPECT_EQ(gate.ChannelsIntercom, 1);
  EXPECT_EQ(gate.OpusWriteDuration, 10);
  EXPECT_FLOAT_EQ(gate.InputGain, 20);
  EXPECT_FLOAT_EQ(gate.OutputGain, 1);
  EXPECT_EQ(gate.RestartFeDelay, 3);
  EXPECT_DOUBLE_EQ(gate.MinConfidenceLPR, 0.8);
  EXPECT_FALSE(gate.IsKivo);

  EXPECT_TRUE(LinesInOrder(log, {{"INFO", "Get parameter success"}}));
  // The payment key was read into STIKey above, yet its value must not appear in the log lines of
  // the fetch.
  EXPECT_FALSE(log.Contains("00112233445566778899AABBCCDDEEFF"));
}

// One property set (or removed, or given another JSON type) and the field it
// gives. Fields that keep their value start from the record's prior value.
TEST_F(ParametersTest, ParsingRulesAndDefaults) {
  // This marker is compared by content. The payment_port row uses an empty object, which is not
  // equal to it, so that row really sends an object instead of removing the key.
  const json kAbsent = json::object({{"absent", true}});
  struct Case {
    const char* key;
    json value;  // kAbsent removes the key
    // Returning text lets one table cover integers, flags, gains and strings.
    std::function<std::string(const Gate&, const Pinout&)> field;
    std::string want;
  };
  auto i = [](int64_t v) { return std::to_string(v); };
  // std::to_string prints six decimals, so 0.65 becomes 0.650000. Expected values go through the
  // same helper; written by hand as 0.65 they would not match.
  auto f = [](double v) { return std::to_string(v); };
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  // The readers capture the helpers by reference. That holds because helpers and table live in the
  // same test body; a reader kept beyond it would dangle.
  auto adsWidth = [&](const Gate& g, const Pinout&) { return i(g.AdsWidth); };
  auto showAds = [&](const Gate& g, const Pinout&) { return b(g.ShowAds); };
  // Bad input is treated differently from key to key. Text that is no number keeps the old
  // ads_width, gives 0 for pinout_loop1 and the default 48000 for sample_rate. A JSON number
  // counts as absent for ads_width but is accepted for the audio keys. Flags such as ho_gate need
  // exactly "true", while show_ads needs "1". A payment_key, payment_port or ip of the wrong type
  // yields an empty string without an error. The output_gain 1e300, too large for a float, falls
  // back to 1.
  std::vector<Case> cases = {
      {"ads_width", kAbsent, adsWidth, "1237"},
      {"ads_width", "800", adsWidth, "800"},
      {"ads_width", "wide", adsWidth, "55"},  // kept from before
      {"ads_width", 800, adsWidth, "1237"},
      {"ads_height", "90", [&](const Gate& g, const Pinout&) { return i(g.AdsHeight); }, "90"},
      {"show_ads", kAbsent, showAds, "true"},
      {"show_ads", "1", showAds, "true"},
      {"show_ads", "0", showAds, "false"},
      {"show_ads", "2", showAds, "false"},
      {"show_ads", "yes", showAds, "false"},
      {"show_ads", 0, showAds, "true"},
      {"ho_gate", "TRUE", [&](const Gate& g, const Pinout&) { return b(g.HO); }, "false"},
      {"ho_gate", "true", [&](const Gate& g, const Pinout&) { return b(g.HO); }, "true"},
      {"sti_disable", "true", [&](const Gate& g, const Pinout&) { return b(g.STIDisable); }, "true"},
      {"is_kivo", "1", [&](const Gate& g, const Pinout&) { return b(g.IsKivo); }, "false"},
      {"manless_delay_check_xendit", "45", [&](const Gate& g, const Pinout&) { return i(g.ManlessDelayCheckXendit); },
       "45"},
      {"manless_delay_check_xendit", "soon", [&](const Gate& g, const Pinout&) { return i(g.ManlessDelayCheckXendit); },
       "0"},
      {"min_confidence_threshold_lpr_voice_spelling", "0.65",
       [&](const Gate& g, const Pinout&) { return f(g.MinConfidenceLPR); }, f(0.65)},
      {"min_confidence_threshold_lpr_voice_spelling", "high",
       [&](const Gate& g, const Pinout&) { return f(g.MinConfidenceLPR); }, f(0)},
      {"ota_fe_download", "later", [&](const Gate& g, const Pinout&) { return i(g.OTAFEDownload); }, "15"},
      {"ota_fe_download", "30", [&](const Gate& g, const Pinout&) { return i(g.OTAFEDownload); }, "30"},
      {"ota_fe_schedule", "02:00:00", [&](const Gate& g, const Pinout&) { return g.OTAFESchedule; }, "02:00:00"},
      {"dark_mode", "19:00:00 - 05:00:00", [&](const Gate& g, const Pinout&) { return g.DarkModeTime; },
       "19:00:00 - 05:00:00"},
      {"main_engine_base_url", kAbsent, [&](const Gate& g, const Pinout&) { return g.MainEngineBaseUrl; },
       "http://127.0.0.1:8"},
      {"main_engine_check_delay", "120", [&](const Gate& g, const Pinout&) { return i(g.MainEngineCheckDelay); },
       "120"},
      {"restart_fe_delay", "7", [&](const Gate& g, const Pinout&) { return i(g.RestartFeDelay); }, "7"},
      {"version_update_url", "http://127.0.0.1:6/v.txt", [&](const Gate& g, const Pinout&) { return g.VersionUpdateUrl; },
       "http://127.0.0.1:6/v.txt"},
      {"default_ads_base_url", "http://127.0.0.1:6/ad.jpg",
       [&](const Gate& g, const Pinout&) { return g.DefaultAdsUrl; }, "http://127.0.0.1:6/ad.jpg"},
      {"ads_start_date", "02-02-2025 00:00:00", [&](const Gate& g, const Pinout&) { return g.AdsStartDate; },
       "02-02-2025 00:00:00"},
      {"ads_end_date", "03-03-2025 00:00:00", [&](const Gate& g, const Pinout&) { return g.AdsStopDate; },
       "03-03-2025 00:00:00"},
      {"pinout_loop1", "abc", [&](const Gate&, const Pinout& p) { return i(p.Loop1); }, "0"},
      {"pinout_relay3", "-4", [&](const Gate&, const Pinout& p) { return i(p.Relay3); }, "-4"},
      {"payment_key", 1234, [&](const Gate&, const Pinout& p) { return p.STIKey; }, ""},
      {"payment_port", json::object(), [&](const Gate&, const Pinout& p) { return p.STIPort; }, ""},
      {"ip", false, [&](const Gate& g, const Pinout&) { return g.BaseUrl; }, ""},
      {"sample_rate", "16000", [&](const Gate& g, const Pinout&) { return i(g.SampleRate); }, "16000"},
      {"sample_rate", 44100, [&](const Gate& g, const Pinout&) { return i(g.SampleRate); }, "44100"},
      {"sample_rate", "fast", [&](const Gate& g, const Pinout&) { return i(g.SampleRate); }, "48000"},
      {"frame_size", true, [&](const Gate& g, const Pinout&) { return i(g.FrameSize); }, "480"},
      {"channels_intercom", 2, [&](const Gate& g, const Pinout&) { return i(g.ChannelsIntercom); }, "2"},
      {"opus_write_duration", "20", [&](const Gate& g, const Pinout&) { return i(g.OpusWriteDuration); }, "20"},
      {"input_gain", "2.5", [&](const Gate& g, const Pinout&) { return f(g.InputGain); }, f(2.5)},
      {"input_gain", 3, [&](const Gate& g, const Pinout&) { return f(g.InputGain); }, f(3)},
      {"output_gain", json::array(), [&](const Gate& g, const Pinout&) { return f(g.OutputGain); }, f(1)},
      {"output_gain", 1e300, [&](const Gate& g, const Pinout&) { return f(g.OutputGain); }, f(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    // A new cloud and client for each row keep a removed or altered property from leaking into the
    // next one.
    FakeCloud fresh;
    auto cl = clientWithBases(fresh);
    if (c.value == kAbsent)
      fresh.RemoveProperty(c.key);
    else
      fresh.SetPropertyJson(c.key, c.value);
    Gate gate;
    // The prior values 55 and 15 are unlike the defaults 1237 and 60, so a field that was kept can
    // be told from one that was reset. That is how "wide" is seen to leave 55 and "later" to leave
    // 15.
    gate.AdsWidth = 55;
    gate.OTAFEDownload = 15;
    Pinout pinout;
    // Even the rows with unusable values expect success: a bad value in these rows changes a field
    // but does not fail the fetch.
    ASSERT_FALSE(cl->GetParameters(1, "G01", gate, pinout));
    EXPECT_EQ(c.field(gate, pinout), c.want);
  }
}

// A duration that is negative or too long for its unit (a millisecond time
// stamp in a seconds field, say) falls back to its default with one warning
// instead of overflowing the clock arithmetic of its users.
TEST_F(ParametersTest, DurationsOutOfRangeFallBackToTheirDefaults) {
  // Besides the value, a row states whether a warning is due. For max_opened_gate_duration this
  // matters, since its fallback of 60 is also what the fake cloud normally sends, and the value
  // alone would not show that the input was replaced.
  struct Case {
    const char* key;
    json value;
    std::function<int64_t(const Gate&, const Pinout&)> field;
    int64_t want;
    bool warned;
  };
  auto maxOpened = [](const Gate& g, const Pinout&) { return g.MaxOpenedGateDuration; };
  auto relayOpen = [](const Gate&, const Pinout& p) { return p.RelayOpenDuration; };
  // The rows probe the edges of the ranges. Among the keys in seconds 86400 is accepted and 86401
  // refused; among those in milliseconds 3600000 is accepted and 3600001 refused. Zero is in
  // range, which is why "soon", read as 0, brings no warning. The fallbacks 1000 and 500 differ
  // from the 100 and 200 the fake cloud sends, so they cannot be mistaken for its usual values.
  std::vector<Case> cases = {
      {"max_opened_gate_duration", "1734567890123", maxOpened, 60, true},
      {"max_opened_gate_duration", "-1", maxOpened, 60, true},
      {"max_opened_gate_duration", "86400", maxOpened, 86400, false},
      {"max_opened_gate_duration", "0", maxOpened, 0, false},
      {"max_life_cycle_duration", "9223372036854775807",
       [](const Gate& g, const Pinout&) { return g.MaxLifeCycleDuration; }, 300, true},
      {"check_lpr_delay", "3600001", [](const Gate& g, const Pinout&) { return g.CheckLprDelay; }, 1000, true},
      {"relay_open_duration", "86400000", relayOpen, 500, true},
      {"relay_open_duration", "3600000", relayOpen, 3600000, false},
      {"relay_close_duration", "-200", [](const Gate&, const Pinout& p) { return p.RelayCloseDuration; }, 500, true},
      {"loop2_debouncing_time", "-9223372036854775808",
       [](const Gate&, const Pinout& p) { return p.Loop2DebouncingTime; }, 500, true},
      {"manless_delay_check_xendit", "1734567890",
       [](const Gate& g, const Pinout&) { return g.ManlessDelayCheckXendit; }, 30, true},
      {"restart_fe_delay", "86401", [](const Gate& g, const Pinout&) { return g.RestartFeDelay; }, 3, true},
      {"ota_fe_download", "1441", [](const Gate& g, const Pinout&) { return g.OTAFEDownload; }, 60, true},
      {"main_engine_check_delay", "-60", [](const Gate& g, const Pinout&) { return g.MainEngineCheckDelay; }, 60,
       true},
      {"opus_write_duration", 1e12, [](const Gate& g, const Pinout&) { return g.OpusWriteDuration; }, 10, true},
      // A text that is no number is still 0, as before.
      {"max_opened_gate_duration", "soon", maxOpened, 0, false},
  };
  // This is a copy, taken before the first change. The rows share one cloud here, so the list is
  // put back at the end of each pass; otherwise a bad duration would add its own effect to the
  // rows after it.
  const json defaults = cloud.Properties();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    cloud.SetPropertyJson(c.key, c.value);
    LogTail log;
    Gate gate;
    Pinout pinout;
    ASSERT_FALSE(fetch(gate, pinout));
    EXPECT_EQ(c.field(gate, pinout), c.want);
    size_t warnings = 0;
    // Matching with rfind at position 0 is a starts-with test. Counting the lines, instead of
    // looking for one, also catches a warning that is logged twice or one that appears for a value
    // in range.
    for (const auto& l : log.Lines())
      if (l.level == "WARN" && l.text.rfind(std::string("parameter ") + c.key + " out of range: ", 0) == 0)
        ++warnings;
    EXPECT_EQ(warnings, c.warned ? 1u : 0u) << log.All();
    cloud.SetProperties(defaults);
  }
}

// The property is a text that itself contains a JSON array. Empty names are skipped and the others
// get the banner path in front, so three entries with one empty give two URLs. One entry of
// another type spoils the whole list: ["a.jpg",3] gives no URL at all, not even the first.
TEST_F(ParametersTest, TimedAdsUrls) {
  struct Case {
    json value;
    std::vector<std::string> want;
    bool logged;
  } cases[] = {
      {R"(["a.jpg","","b.jpg"])", {cloud.BaseUrl() + "/ads-banner/a.jpg", cloud.BaseUrl() + "/ads-banner/b.jpg"}, false},
      {"[]", {}, false},
      {"not json", {}, true},
      {R"({"a":"b"})", {}, true},
      {R"(["a.jpg",3])", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    cloud.SetPropertyJson("timed_ads_url", c.value);
    LogTail log;
    Gate gate;
    // The old entry must be gone in every row, including those with unreadable text. This differs
    // from ads_width, where bad text leaves the prior value standing.
    gate.TimedAdsUrl = {"stale"};
    Pinout pinout;
    // An unreadable list costs the timed banners and an ERROR line, but the fetch as a whole still
    // succeeds.
    ASSERT_FALSE(fetch(gate, pinout));
    EXPECT_EQ(gate.TimedAdsUrl, c.want);
    EXPECT_EQ(log.Contains("ERROR timed_ads_url invalid:"), c.logged);
  }
}

TEST_F(ParametersTest, MissingRequiredKeysAreAllLoggedInOrderBeforeTheErrorReturns) {
  cloud.RemoveProperty("ip");
  cloud.RemoveProperty("pinout_ticket");
  // A key that is present with a null value is reported just like a removed one.
  cloud.SetPropertyJson("pinout_loop1", nullptr);
  cloud.SetPropertyJson("qr_vid", 7851);  // not a text: counts as absent
  LogTail log;
  Gate gate;
  Pinout pinout;
  Error err = fetch(gate, pinout);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "missing required parameters");
  EXPECT_EQ(*err, ApiClient::kMissingRequiredParameters);
  // The expected order is that of the client's own checks, not that of the edits above: ip was
  // removed first but is reported last.
  EXPECT_TRUE(LinesInOrder(log,
                           {{"ERROR", "missing required parameter: pinout_loop1"},
                            {"ERROR", "missing required parameter: pinout_ticket"},
                            {"ERROR", "missing required parameter: qr_vid"},
                            {"ERROR", "missing required parameter: ip"}},
                           true));
  EXPECT_TRUE(log.Contains("WARN parameter qr_vid is not a text, treated as absent"));
  EXPECT_FALSE(log.Contains("Get parameter success"));
  // The text for pinout_loop2 was left in place and would have given 27. The 0 shows that the
  // required keys are checked before the pins are filled in, so a failed fetch does not leave a
  // half-read pinout.
  EXPECT_EQ(pinout.Loop2, 0);  // nothing read
}

TEST_F(ParametersTest, AllRequiredKeysAreChecked) {
  // With an empty object each required key is missing at once, and since the check goes on after
  // the first gap, the number of log lines equals the number of required keys.
  cloud.SetProperties(json::object());
  LogTail log;
  Gate gate;
  Pinout pinout;
  ASSERT_TRUE(fetch(gate, pinout));
  size_t missing = 0;
  for (const auto& l : log.Lines())
    if (l.text.rfind("missing required parameter: ", 0) == 0) ++missing;
  // This count has to be changed together with the client's set of required keys.
  EXPECT_EQ(missing, 29u);
}

// Ending the process is start-up's decision (the bench start-up test checks
// the status 1); the library only reports.
TEST_F(ParametersTest, MissingRequiredKeyIsReturnedAndTheProcessGoesOn) {
  cloud.RemoveProperty("pinout_ticket");
  Gate gate;
  Pinout pinout;
  Error err = fetch(gate, pinout);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, ApiClient::kMissingRequiredParameters);
  // Still here: a second fetch after the cloud is mended succeeds.
  cloud.SetProperty("pinout_ticket", "5");
  EXPECT_FALSE(fetch(gate, pinout));
  // The mended value 5 differs from the usual 25, so the pin must come from the second fetch.
  EXPECT_EQ(pinout.Ticket, 5);
}

// Two items carry the id G01 and a third has "G01 " with a trailing blank. Getting First Of Two
// with pin 4, not the original item's 17, shows that ids are compared exactly and that the first
// match is taken.
TEST_F(ParametersTest, GateSelection) {
  json other = cloud.GateItemJson();
  other["name"] = "First Of Two";
  other["property_list"]["pinout_loop1"] = "4";
  cloud.AddGateItem(other, true);
  json elsewhere = cloud.GateItemJson();
  elsewhere["gate_id"] = "G01 ";
  elsewhere["name"] = "Near Miss";
  cloud.AddGateItem(elsewhere, true);
  Gate gate;
  Pinout pinout;
  ASSERT_FALSE(fetch(gate, pinout));
  EXPECT_EQ(gate.Name, "First Of Two");
  EXPECT_EQ(pinout.Loop1, 4);

  LogTail log;
  Error err = client->GetParameters(1, "G09", gate, pinout);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "Gate with gate_id G09 not found");
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Gate with gate_id G09 not found"}}));
}

TEST_F(ParametersTest, RefusedOrUnreadableGateList) {
  LogTail log;
  Gate gate;
  Pinout pinout;
  // A refusal inside the answer passes the cloud's message on as the error, while the log line for
  // it leaves the cause out. The two failures further down log their cause.
  cloud.SetGateListStatus(0, "location not found");
  Error err = fetch(gate, pinout);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "location not found");
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Get parameter failed"}}));

  // The status is set back to accepted so that the next failure can only come from the property
  // list.
  cloud.SetGateListStatus(1);
  cloud.SetProperties("not an object");
  err = fetch(gate, pinout);
  ASSERT_TRUE(err);
  // The wording of a decoding error is not fixed here; what counts is that the log repeats the
  // returned text.
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Get parameter failed: " + *err}}));

  // This step comes last because the client keeps the unreachable address. The error then names
  // the method and the full URL, query included.
  client->SetBaseUrl(ClosedUrl());
  err = fetch(gate, pinout);
  ASSERT_TRUE(err);
  EXPECT_THAT(*err, HasSubstr("Get \"http://127.0.0.1:9/api/v2/gate/list?location_id=1\""));
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Get parameter failed: " + *err}}));
}

// The main engine has its own client and needs no login, so this fixture does not build on the
// cloud client's and prepares the log itself.
class PackageCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureClientLog();
    engine = NewApiMainEngine(cloud.MainEngineUrl(), 2);
  }
  // Members are destroyed in reverse order, so with the cloud declared first the engine lets go of
  // its client before the fake server goes away.
  FakeCloud cloud;
  std::shared_ptr<ApiMainEngine> engine;
};

TEST_F(PackageCheckTest, ReturnsGatePackageFeaturesAndLogo) {
  // Enabled and active get opposite values, so a mix-up of the two fields would show. STI keeps
  // the fake's setting and is expected to be active.
  cloud.SetFeature("NFC", true, false);
  cloud.SetKivoLogo("http://127.0.0.1:9/logo.png");
  LogTail log;
  PackageCheckResult r = engine->MainEnginePackageCheck("G01");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.gateIDResp, "G01");
  EXPECT_EQ(r.pkg, "PREMIUM");
  EXPECT_EQ(r.kivoLogoUrl, "http://127.0.0.1:9/logo.png");
  // The size is asserted before the list is indexed, so a short answer ends the test instead of
  // reading past the end.
  ASSERT_EQ(r.features.size(), FakeCloud::FeatureCodes().size());
  EXPECT_EQ(r.features[0].Code, "NFC");
  EXPECT_TRUE(r.features[0].Enabled);
  EXPECT_FALSE(r.features[0].FeatureActive);
  EXPECT_EQ(r.features[1].Code, "STI");
  EXPECT_TRUE(r.features[1].FeatureActive);

  auto reqs = cloud.mainEngine().RequestsTo(cloud.PackagePath());
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/v1/main-engine/location-package/G01/manless");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // The bearer token that the gate list request carries is not sent to the main engine.
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
  // A star stands for the part of a line that varies, such as the time stamps and the latency.
  EXPECT_TRUE(LinesInOrder(log,
                           {{"INFO", "main engine package check status status code: 200"},
                            {"INFO", "main engine package check status err code 200"},
                            {"INFO", "main engine package check status response: {1 200 success {1 Lokasi Uji G01 "
                                     "PREMIUM [{NFC NFC true false} {STI STI true true}*"},
                            {"INFO", "main engine package check status start: *"},
                            {"INFO", "main engine package check status finish: *"},
                            {"INFO", "main engine package check status latency: *"},
                            {"INFO", "main engine package check status: success"}},
                           true));
}

TEST_F(PackageCheckTest, AnyDecodableAnswerIsASuccess) {
  // Body code, body status and HTTP status all speak of a failure here, and the package is still
  // read. An empty err therefore says only that the answer could be decoded; a caller has to look
  // at the contents as well.
  json body = cloud.PackageAnswer();
  body["code"] = 500;
  body["status"] = 0;
  cloud.mainEngine().On("GET", cloud.PackagePath(), Reply{500, body.dump()});
  PackageCheckResult r = engine->MainEnginePackageCheck("G01");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.pkg, "PREMIUM");

  // An answer without a data object decodes too and leaves the gate id and the features empty.
  cloud.mainEngine().On("GET", cloud.PackagePath(), Reply{200, R"({"code":200})"});
  r = engine->MainEnginePackageCheck("G01");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.gateIDResp, "");
  EXPECT_TRUE(r.features.empty());
}

TEST_F(PackageCheckTest, Failures) {
  LogTail log;
  // The flag is a text where a boolean is expected. That fails the whole answer, and no partly
  // filled feature is handed out.
  cloud.mainEngine().On("GET", cloud.PackagePath(),
                        Reply{200, R"({"data":{"features":[{"code":"NFC","enabled":"yes"}]}})"});
  PackageCheckResult r = engine->MainEnginePackageCheck("G01");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.features.empty());
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "main engine package check failed: " + *r.err}}));

  // An unknown gate gets the peer's 404 {"message":...}: decodable, so empty results without error.
  r = engine->MainEnginePackageCheck("G-unknown");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.gateIDResp, "");

  auto closed = NewApiMainEngine(ClosedUrl(), 2);
  r = closed->MainEnginePackageCheck("G01");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "main engine package check failed: " + *r.err}}));

  // A tab makes the base URL malformed. This failure has its own log text, "request failed",
  // whereas the unreachable peer above is logged as "check failed".
  auto broken = NewApiMainEngine("http://127.0.0.1:1\t", 2);
  r = broken->MainEnginePackageCheck("G01");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "main engine package check request failed: " + *r.err}}));
}

TEST_F(PackageCheckTest, HonoursItsTimeOut) {
  json body = cloud.PackageAnswer();
  // The answer is held back for ten seconds against a time-out of 1. The limit of five seconds
  // below lies between the two: a slow machine still passes, but waiting for the full answer does
  // not.
  cloud.mainEngine().On("GET", cloud.PackagePath(), Reply{200, body.dump(), "application/json", 10s});
  auto quick = NewApiMainEngine(cloud.MainEngineUrl(), 1);
  auto start = std::chrono::steady_clock::now();
  PackageCheckResult r = quick->MainEnginePackageCheck("G01");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(r.err);
  cloud.mainEngine().Stop();
}

}  // namespace
}  // namespace manless::testing
