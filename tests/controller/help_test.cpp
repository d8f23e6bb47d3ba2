/*
 * Drives the help flow's handlers directly and checks the requests the cloud receives, the alerts
 * shown and the log. A table covers how the gate type, plate state, ids and parking-rate result
 * decide the type of a help request. Further tests cover a failed request, the disabled button,
 * tracking codes, the milestone sender and the connectivity check. Record and flags have to be set
 * between Build and the handler call, because they live in the built controller and the handler
 * reads them when it runs.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <set>

#include "controller_fixture.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;

// One row of the help table; fields left out describe a vehicle of which nothing is known yet.
// Rows use designated initialisers, so they must name the fields in the order declared here.
struct HelpCase {
  std::string name;
  std::string gateType;
  bool lprDetected = false;
  // A plate check still in process turns what would be a plate problem into plain "help", at both
  // entry and exit.
  State lprState = StateIdle;
  std::string trxId = {};
  std::string ticketId = {};
  // 313 on an exit gate selects the plate mismatch type, provided no plate check is running.
  int rateErrorCode = 0;
  bool rateChecked = false;
  std::string want;
};

class HelpTypeTest : public ControllerTest, public ::testing::WithParamInterface<HelpCase> {};

// Whatever type is chosen, exactly one request goes out and it carries the record's ids, plate
// data and local entry time.
TEST_P(HelpTypeTest, ChoosesTheTypeAndReportsSuccess) {
  const HelpCase& c = GetParam();
  Build({.type = c.gateType});
  SetTransaction([&](Transaction& t) {
    t.LprDetected = c.lprDetected;
    t.TransactionId = c.trxId;
    t.TicketId = c.ticketId;
    t.LprData = R"({"confidence":0.4})";
    t.InDateLocal = "2025-01-01 10:00:00.25";
  });
  flag().SetCheckLprState(c.lprState);
  flag().SetCheckParkingRateErrorCode(c.rateErrorCode);
  flag().SetParkingRateChecked(c.rateChecked);

  flows().help.emergencyButtonHandler();

  const auto sent = cloud.RequestsTo(kAskHelp);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].FormValue("type"), c.want);
  EXPECT_EQ(sent[0].FormValue("gate_id"), "G1");
  EXPECT_EQ(sent[0].FormValue("title"), "");
  EXPECT_EQ(sent[0].FormValue("lpr_data"), R"({"confidence":0.4})");
  EXPECT_EQ(sent[0].FormValue("ticket_id"), c.ticketId);
  EXPECT_EQ(sent[0].FormValue("transaction_id"), c.trxId);
  EXPECT_EQ(sent[0].FormValue("date"), "2025-01-01 10:00:00.25");
  EXPECT_TRUE(ctlLog.Has("Help sent. ask type: " + c.want + " status: success"));

  // Read without Settle, so the alerts must have reached the display by the time the handler
  // returns.
  auto alerts = Alerts();
  if (c.want == "payment_cash") {
    // The payment screen stays; the operator's rate command reads the mark.
    EXPECT_TRUE(alerts.empty());
    // "payment_cash" is the one type in the table that leaves this mark; the other rows expect it
    // to stay empty.
    EXPECT_EQ(flag().GetAskHelpType(), "payment_cash");
  } else {
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0]["message"], "Sedang memanggil petugas. Mohon tunggu...");
    EXPECT_EQ(alerts[0]["custom_code"], "");
    EXPECT_EQ(alerts[0]["icon_url"], Icon(&IconTable::ProsesMemanggilPetugas));
    EXPECT_EQ(alerts[1]["message"], "Berhasil memanggil petugas. Mohon tunggu...");
    EXPECT_EQ(alerts[1]["icon_url"], Icon(&IconTable::BerhasilMemanggilPetugas));
    EXPECT_EQ(flag().GetAskHelpType(), "");
  }
}

// At the entry, "lpr" needs a transaction, no plate and no check in process: with TRX-1 alone it
// is "lpr", and dropping the id or reading the plate makes it "help". At the exit, a known rate
// with ticket T1 gives "payment_cash", while neither ticket nor plate gives "lpr_out". A gate that
// is neither "in" nor "out" still sends its request, with an empty type.
INSTANTIATE_TEST_SUITE_P(
    Table, HelpTypeTest,
    ::testing::Values(
        HelpCase{.name = "in_no_plate", .gateType = "in", .trxId = "TRX-1", .want = "lpr"},
        HelpCase{.name = "in_no_transaction", .gateType = "in", .want = "help"},
        HelpCase{.name = "in_plate_read", .gateType = "in", .lprDetected = true, .trxId = "TRX-1", .want = "help"},
        HelpCase{.name = "in_checking", .gateType = "in", .lprState = StateInProcess, .trxId = "TRX-1", .want = "help"},
        HelpCase{.name = "out_plate_mismatch", .gateType = "out", .rateErrorCode = 313, .want = "plate_not_similiar"},
        HelpCase{.name = "out_mismatch_while_checking", .gateType = "out", .lprState = StateInProcess,
                 .rateErrorCode = 313, .want = "help"},
        HelpCase{.name = "out_rate_known", .gateType = "out", .ticketId = "T1", .rateChecked = true,
                 .want = "payment_cash"},
        HelpCase{.name = "out_no_ticket_no_plate", .gateType = "out", .want = "lpr_out"},
        HelpCase{.name = "out_no_ticket_plate_read", .gateType = "out", .lprDetected = true, .want = "help"},
        HelpCase{.name = "out_ticket", .gateType = "out", .ticketId = "T1", .want = "help"},
        HelpCase{.name = "other_gate", .gateType = "both", .want = ""}),
    [](const ::testing::TestParamInfo<HelpCase>& c) { return c.param.name; });

TEST_F(ControllerTest, FailedHelpRequestShowsTheFailureAlert) {
  Build();
  // HTTP succeeds here; the failure is in the body's code and status, and the handler has to read
  // those.
  cloud.On("POST", kAskHelp, Reply{200, R"({"code":500,"status":0,"message":"busy"})"});
  flows().help.emergencyButtonHandler();
  // The last alert is the one that counts, as the outcome replaces the calling message on the
  // screen.
  auto alert = LastAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ((*alert)["message"], "Gagal memanggil Petugas");
  EXPECT_EQ((*alert)["custom_code"], "913");
  EXPECT_EQ((*alert)["icon_url"], Icon(&IconTable::GagalMemanggilPetugas));
  EXPECT_TRUE(ctlLog.HasPrefix("Help sent. ask type: help status: failed"));
}

TEST_F(ControllerTest, DisabledHelpButtonOnlyLogs) {
  Build();
  flag().SetEmergencyButtonState(false);
  flows().help.emergencyButtonHandler();
  EXPECT_TRUE(ctlLog.Has("Emergency button disabled, skip"));
  EXPECT_TRUE(cloud.Requests().empty());
  EXPECT_TRUE(display.Requests().empty());
}

// A code is the location and gate, "7G1", followed by 20 random letters or digits: 23 characters.
// A new code must also reach the API client.
TEST_F(ControllerTest, TrackingCodesAreLocationGateAndTwentyRandomCharacters) {
  Controller& ctl = Build();
  // Reads through the update call, which hands back the callback's result; the lambda changes
  // nothing.
  auto trackingCode = [&] { return state().UpdateTracking([](LifeCycleTracking& t) { return t.TrackingCode; }); };
  flows().help.generateTrackingCode();
  const std::string first = trackingCode();
  // Separates the two start times, so the TimeIn check below holds only if the second call set it
  // anew.
  clock.Advance(5s);
  flows().help.generateTrackingCode();
  const std::string second = trackingCode();
  for (const std::string& code : {first, second}) {
    ASSERT_EQ(code.size(), 3u + 20u) << code;
    EXPECT_EQ(code.substr(0, 3), "7G1");
    // isalnum is undefined for negative values, which a plain char may hold, hence the cast.
    for (char ch : code.substr(3)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << code;
  }
  EXPECT_NE(first.substr(3), second.substr(3));
  EXPECT_EQ(ctl.parts().apiClient->TrackingCode(), second);
  // The passage starts at the controller's wall-clock time.
  EXPECT_EQ(state().UpdateTracking([](LifeCycleTracking& t) { return t.TimeIn; }), clock.WallNow());

  std::set<char> seen;
  // 50 strings of 20 make 1000 draws. Spread evenly over 62 letters and digits they would miss
  // practically none, so the limit of 40 leaves ample room for chance.
  for (int i = 0; i < 50; ++i)
    for (char ch : HelpFlow::generateRandomStr("", 20)) seen.insert(ch);
  EXPECT_GT(seen.size(), 40u);  // drawn from the whole alphabet, not a few letters
  // Length 0 adds nothing and returns the prefix alone.
  EXPECT_EQ(HelpFlow::generateRandomStr("init", 0), "init");
}

TEST_F(ControllerTest, TrackingSenderLogsAndReportsTheMilestone) {
  Build();
  // The result is false although the milestone goes out, so a caller must not take false to mean
  // that nothing was sent.
  EXPECT_FALSE(flows().help.sendTrackingHandler(
      {.TrackingID = "TID", .GateID = "G1", .TrackingCode = "CODE", .Order = "3", .Description = "desc"}));
  EXPECT_TRUE(ctlLog.Has("sending life cycle tracking, order: 3"));
  auto sent = cloud.RequestsTo(kTracking);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].FormValue("tracking_code"), "CODE");
  EXPECT_EQ(sent[0].FormValue("order"), "3");
  EXPECT_EQ(sent[0].FormValue("description"), "desc");
}

TEST_F(ControllerTest, ConnectivityCheckCountsAnyAnswer) {
  Controller& ctl = Build();
  // The check's client lives for the process: the probe keeps no idle
  // connection, so it can go at the end of the test without waiting for it.
  FakePeer probe(0s);
  probe.On("GET", "/generate_204", Reply{204, ""});
  // The address is looked up on each check, so it can be changed between calls without building
  // the controller again.
  ctl.parts().connectivityUrl = probe.BaseUrl() + "/generate_204";
  EXPECT_TRUE(flows().help.checkInternetConnection());
  ctl.parts().connectivityUrl = probe.BaseUrl() + "/other";  // a 404 is an answer too
  EXPECT_TRUE(flows().help.checkInternetConnection());
  ctl.parts().connectivityUrl = "http://127.0.0.1:9/generate_204";  // nothing listens
  EXPECT_FALSE(flows().help.checkInternetConnection());
}

}  // namespace
}  // namespace manless::testing
