// The parameter table: its own consistency, the start-up log lines it drives
// and the duration limits.
#include "foundation/gate_param_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace manless {
namespace {

// Walks the table once per row, so the cost is quadratic in its length. The row addresses compared
// here come from separate GateParamTable calls, so the table must hand out the same stored rows
// each time.
TEST(GateParamTable, KeysMembersAndUpdateKeysAreEachUsedOnce) {
  std::set<std::string> keys, updateKeys;
  for (const GateParamDef& entry : GateParamTable()) {
    SCOPED_TRACE(entry.key);
    EXPECT_TRUE(keys.insert(entry.key).second) << "key twice";
    // Two rows writing one member would let one parameter silently overwrite another.
    for (const GateParamDef& other : GateParamTable())
      if (&other != &entry) {
        // Only the row itself is skipped, by address. A shared member therefore fails twice, once
        // from each side, and the trace plus this message name both keys.
        EXPECT_FALSE(other.member == entry.member) << "member shared with " << other.key;
      }
    // Comparing addresses demands the table's own row, not an equal copy. It also proves the ids
    // unique, since a lookup by one id cannot return two different rows.
    EXPECT_EQ(&GateParamDefOf(entry.id), &entry);
    // A null update key means the row has none, so it takes no part in the uniqueness and lookup
    // checks below.
    if (const char* u = entry.UpdateKey()) {
      EXPECT_TRUE(updateKeys.insert(u).second) << "update key twice";
      EXPECT_EQ(FindGateParamByUpdateKey(u), &entry);
    }
  }
  EXPECT_EQ(FindGateParamByUpdateKey("ads_end_date"), nullptr);  // the update calls it ads_stop_date
  EXPECT_EQ(FindGateParamByUpdateKey("ads_stop_date"), &GateParamDefOf(GateParam::AdsStopDate));
}

TEST(GateParamTable, RowsAreWellFormed) {
  bool optionalSeen = false;
  for (const GateParamDef& entry : GateParamTable()) {
    SCOPED_TRACE(entry.key);
    // A blank record is enough here: ParamField is only asked whether the row's member has the
    // requested type, and gives null when it has not.
    GateParams p;
    // The update handles texts, integers and switches only.
    if (entry.Updatable()) {
      // One match suffices. A row marked updatable whose member has another type, such as a
      // floating-point gain, fails here.
      EXPECT_TRUE(ParamField<std::string>(p, entry) || ParamField<int64_t>(p, entry) || ParamField<bool>(p, entry));
    }
    // A duration's fallback must itself pass the check.
    if (entry.unit != DurationUnit::None) {
      // Durations are held as int64_t whatever their unit. The assertion stops the test at a row
      // of another type, before its integer default is read as a duration.
      ASSERT_NE(ParamField<int64_t>(p, entry), nullptr);
      EXPECT_TRUE(DurationInRange(entry, entry.def.integer));
    }
    // Required keys come first, so their absence is reported in table order.
    if (entry.rule == ParamRule::Item) continue;
    // Once an optional row has been passed, no later row may be required. Rows with the Item rule
    // have already left the loop body, so they neither set this flag nor break the order.
    if (!entry.required) optionalSeen = true;
    EXPECT_FALSE(entry.required && optionalSeen) << "required key after an optional one";
  }
}

// Covers three forms of default: a base with a path appended, a base used alone, and a fixed text
// that takes nothing from the bases.
TEST(GateParamTable, DefaultTextsStartFromTheirBase) {
  // Each base has its own host, so a row tied to the wrong base gives a visibly different address.
  GateParamDefaultBases bases{"https://ota.example", "https://engine.example", "https://cloud.example"};
  EXPECT_EQ(DefaultText(GateParamDefOf(GateParam::VersionUpdateUrl), bases),
            "https://ota.example/ota-update/qvx-manless/version.txt");
  EXPECT_EQ(DefaultText(GateParamDefOf(GateParam::MainEngineBaseUrl), bases), "https://engine.example");
  EXPECT_EQ(DefaultText(GateParamDefOf(GateParam::DefaultAdsUrl), bases),
            "https://cloud.example/ads-banner/default_ads.jpg");
  EXPECT_EQ(DefaultText(GateParamDefOf(GateParam::DarkModeTime), bases), "18:00:00 - 04:59:59");
}

// Fills a record for the log tests. The numbers are nearly all different, so a line that reads the
// wrong member shows up in the comparison; a new logged parameter needs a value here and a line in
// the expected list.
GateParams sampleParams() {
  GateParams p;
  Gate& g = p.gate;
  g.GateID = "G01";
  g.Name = "Gate Masuk 1";
  g.Type = "in";
  g.VehicleType = "MOBIL";
  g.LocationID = 7;
  g.LocationName = "Lokasi Uji";
  g.BridgeBaseUrl = "http://bridge";
  g.UiBaseUrl = "http://ui";
  g.WebserverBaseUrl = "0.0.0.0:8080";
  g.BaseUrl = "http://cloud";
  g.GateLockState = "unlock";
  g.MaxOpenedGateDuration = 61;
  g.MaxLifeCycleDuration = 301;
  g.CheckLprDelay = 101;
  g.ManlessDelayCheckXendit = 31;
  g.MainEngineCheckDelay = 62;
  g.DarkModeTime = "18:00:00 - 04:59:59";
  g.ShowAds = true;
  g.AdsWidth = 1237;
  g.AdsHeight = 103;
  g.AdsStartDate = "01-01-2025 01:00:00";
  g.AdsStopDate = "31-12-2025 23:59:59";
  g.VersionUpdateUrl = "http://ota/v.txt";
  g.MainEngineBaseUrl = "http://engine";
  g.VersionFEUpdateURL = "http://ota/fe.txt";
  g.OTAFEDownload = 60;
  g.OTAFESchedule = "02:00:00";
  g.RestartFeDelay = 3;
  g.MinConfidenceLPR = 0.8;
  g.IsKivo = false;
  g.FrameSize = 480;
  g.SampleRate = 48000;
  g.ChannelsIntercom = 1;
  g.OpusWriteDuration = 10;
  g.InputGain = 20;
  g.OutputGain = 1.5f;
  Pinout& q = p.pinout;
  q.Loop1 = 17;
  q.Loop2 = 27;
  q.LimitUp = 22;
  q.LimitDown = 23;
  q.Ticket = 25;
  q.Emergency = 24;
  q.Relay1 = 5;
  q.Relay2 = 6;
  q.Relay3 = 13;
  q.Relay4 = 19;
  q.Relay5 = 26;
  q.RelayOpenDuration = 200;
  q.RelayCloseDuration = 250;
  q.Loop2DebouncingTime = 300;
  q.QRVID = 7851;
  q.QRPID = 3088;
  q.QREndpoint = 1;
  q.PrinterVID = 1046;
  q.PrinterPID = 20497;
  q.STIPort = "/dev/ttyUSB0";
  // The secret test searches the log lines for this same text. Change both together, or that
  // search would pass with nothing to find.
  q.STIKey = "00112233445566778899AABBCCDDEEFF";
  return p;
}

// Compares whole vectors, so a missing, extra or moved line fails as well as a wrong text.
TEST(GateParamLogLines, ExactTextsInTheirOrder) {
  // Lines are not a plain walk through one record: the loop 2 debouncing time comes from the
  // pinout but sits among the gate lines, one line joins two addresses, and the logo address comes
  // from the second argument. Number forms differ too: the confidence 0.8 prints as 0.800000, the
  // gain 1.5 as 1.5.
  const std::vector<std::string> want = {
      "Gate Location: Lokasi Uji",
      "Gate Name: Gate Masuk 1",
      "Gate ID: G01",
      "Gate Type: in",
      "Gate Vehicle Type: MOBIL",
      "Bridge URL: http://bridge",
      "UI Service Base URL: http://ui",
      "Internal Web Server Base URL: 0.0.0.0:8080 | http://cloud",
      "Gate Lock State: unlock",
      "Max Gate Opened Duration: 61 s",
      "Max Life Cycle Duration: 301 s",
      "Check LPR delay: 101 ms",
      "Manless Check Xendit Delay: 31 s",
      "Main Engine Check Delay: 62 minutes",
      "Loop 2 debouncing time: 300 ms",
      "Dark mode time: 18:00:00 - 04:59:59",
      "Show ads status: true",
      "Ads width: 1237",
      "Ads height: 103",
      "Ads start date: 01-01-2025 01:00:00",
      "Ads stop date: 31-12-2025 23:59:59",
      "Client Logo URL: http://logo/k.png",
      "Pin Loop1: 17",
      "Pin Loop2: 27",
      "Pin Limit Up: 22",
      "Pin Limit Down: 23",
      "Pin Ticket: 25",
      "Pin Emergency: 24",
      "Pin Relay 1: 5",
      "Pin Relay 2: 6",
      "Pin Relay 3: 13",
      "Pin Relay 4: 19",
      "Pin Relay 5: 26",
      "Relay Open Duration: 200 ms",
      "Relay Close Duration: 250 ms",
      "Qr Scanner VID: 7851",
      "Qr Scanner PID: 3088",
      "Qr Scanner Endpoint: 1",
      "Printer VID: 1046",
      "Printer PID: 20497",
      "STI Port: /dev/ttyUSB0",
      "STI Key: set",
      "Version updater URL: http://ota/v.txt",
      "Main Engine base URL: http://engine",
      "Version FE updater URL: http://ota/fe.txt",
      "FE Binary Downloading Schedule: 60 minutes before restart schedule",
      "FE Update Version Schedule: 02:00:00",
      "Restart FE delay: 3 seconds",
      "Minimum LPR confidence value: 0.800000",
      "Is Kivo: false",
      "Frame size: 480",
      "Sample rate: 48000",
      "Channels: 1",
      "Opus write duration: 10",
      "Input gain: 20",
      "Output gain: 1.5",
  };
  EXPECT_EQ(GateParamLogLines(sampleParams(), "http://logo/k.png"), want);
}

// Runs the lines twice: first with the key set, to show that its value appears nowhere, then with
// the key empty and line breaks planted in two texts.
TEST(GateParamLogLines, SecretShowsOnlyWhetherSetAndTextsCannotForgeLines) {
  GateParams p = sampleParams();
  auto lines = GateParamLogLines(p, "");
  // Every line is searched, not just the key's own, so a leak through another parameter's text
  // would be caught too.
  for (const auto& line : lines) EXPECT_EQ(line.find("00112233445566778899AABBCCDDEEFF"), std::string::npos);

  p.pinout.STIKey.clear();
  p.gate.Name = "Gate\n[ERROR] forged";
  lines = GateParamLogLines(p, "http://logo\r\n");
  // Captures the vector by reference and compares complete lines, so a name split at its line
  // break would not match the single escaped line expected below.
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("STI Key: not set"));
  EXPECT_TRUE(has("Gate Name: Gate\\n[ERROR] forged"));
  EXPECT_TRUE(has("Client Logo URL: http://logo\\r\\n"));
}

// Both ends of a range are allowed. Seconds run from 0 to 86400 and minutes up to 1440, a day
// each, while milliseconds stop at 3600000, an hour.
TEST(GateParamDurations, LimitsPerUnit) {
  const GateParamDef& seconds = GateParamDefOf(GateParam::MaxOpenedGateDuration);
  const GateParamDef& ms = GateParamDefOf(GateParam::RelayOpenDuration);
  const GateParamDef& minutes = GateParamDefOf(GateParam::OTAFEDownload);
  // This row has no unit, so no range applies: even -5 and the largest int64_t pass.
  const GateParamDef& none = GateParamDefOf(GateParam::AdsWidth);
  struct Case {
    const GateParamDef* entry;
    int64_t value;
    bool ok;
  } cases[] = {
      {&seconds, 0, true},
      {&seconds, 86400, true},
      {&seconds, 86401, false},
      {&seconds, -1, false},
      {&seconds, 1734567890123, false},  // a millisecond time stamp in a seconds field
      {&ms, 3600000, true},
      {&ms, 0, false},  // a relay pulse stays above 0
      {&ms, 1, true},
      {&ms, 3600001, false},
      {&ms, std::numeric_limits<int64_t>::min(), false},
      {&minutes, 1440, true},
      {&minutes, 1441, false},
      {&none, -5, true},
      {&none, std::numeric_limits<int64_t>::max(), true},
  };
  for (const auto& c : cases) {
    // Names the parameter and value in a failure, since the rows share one expectation.
    SCOPED_TRACE(std::string(c.entry->key) + " " + std::to_string(c.value));
    EXPECT_EQ(DurationInRange(*c.entry, c.value), c.ok);
  }
  // The message repeats the rejected value with the row's unit, the allowed range and the default.
  // For this row 1734567890123 is far above 86400, so 60 s is named as the replacement.
  EXPECT_EQ(DurationFallbackText(seconds, 1734567890123),
            "parameter max_opened_gate_duration out of range: 1734567890123 s (allowed 0 to 86400 s), using the "
            "default 60 s");
}

// The whole text must be one signed decimal number: a leading blank, a trailing unit, a fraction,
// a second sign or a sign without digits is refused.
TEST(GateParamDurations, DecimalTexts) {
  // The int64_t limits are accepted exactly and one above the maximum is refused. The minimum's
  // magnitude is itself one above the maximum, so a parser that builds the positive number first
  // and negates it afterwards would overflow.
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"500", true, 500},
      {"+7", true, 7},
      {"-4", true, -4},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"1.5", false, 0},
      {" 5", false, 0},
      {"5s", false, 0},
      {"+-5", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t v = 0;
    // Success is reported apart from the value, because 0 is also a valid number and could not
    // signal a failure.
    EXPECT_EQ(ParseParamDecimal(c.text, v), c.ok);
    // The output is compared only after a success; what a refused text leaves in it is not pinned
    // here.
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

}  // namespace
}  // namespace manless
