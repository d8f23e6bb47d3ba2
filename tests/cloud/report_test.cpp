// Help requests, passage milestones, passage confirmations and gate logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud_test_util.h"
#include "foundation/timeutil.h"

namespace manless::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using nlohmann::json;

// Adds nothing to CloudClientTest and only groups the tests. Each one calls the inherited client,
// then reads back what the fake server recorded and what reached the log.
class ReportTest : public CloudClientTest {};

// Compares whole bodies for a call with the fewest fields and one with all of them, so the order,
// the escaping and the presence of each key are fixed together.
TEST_F(ReportTest, AskHelpSendsTheTypeTwiceAndOnlyGivenTexts) {
  LogTail log;
  EXPECT_FALSE(client->AskHelp({.GateID = "G01", .Type = "3", .Date = "2025-03-01 07:15:02"}));
  EXPECT_FALSE(client->AskHelp({.GateID = "G01",
                                .Type = "3",
                                .Title = "Bantuan pada Gate Masuk 1 Lokasi Uji",
                                .Message = "Segera cek",
                                .Lpr = "{\"a\":1}",
                                .TicketID = "TICKET-1",
                                .TransactionID = "TRX-1",
                                .Date = "2025-03-01 07:15:02"}));
  auto reqs = cloud.peer().RequestsTo(FakeCloud::kAskHelp);
  // The checks below index into the list, so a wrong count has to end the test here.
  ASSERT_EQ(reqs.size(), 2u);
  // Empty lpr_data, ticket_id and transaction_id still go out as bare keys, while an empty title
  // or message drops its key altogether.
  EXPECT_EQ(reqs[0].body,
            "date=2025-03-01+07%3A15%3A02&gate_id=G01&lpr_data=&source=MANLESS&ticket_id=&transaction_id=&"
            "type=3&type=3");
  // With all texts given, message sorts between lpr_data and source, and title between ticket_id
  // and transaction_id. The quotes, colon and braces of the plate data are escaped one by one.
  EXPECT_EQ(reqs[1].body,
            "date=2025-03-01+07%3A15%3A02&gate_id=G01&lpr_data=%7B%22a%22%3A1%7D&"
            "message=Segera+cek&source=MANLESS&ticket_id=TICKET-1&"
            "title=Bantuan+pada+Gate+Masuk+1+Lokasi+Uji&transaction_id=TRX-1&type=3&type=3");
  // The first entry is built from the recorded body, so the logged text must equal what was sent.
  // Start, finish and latency end in * because their values differ from run to run.
  EXPECT_TRUE(LinesInOrder(log,
                           {{"INFO", "ask help body: " + reqs[0].body},
                            {"INFO", "Ask Help Status Code: 200"},
                            {"INFO", "Ask Help err code 200"},
                            {"INFO", "Ask Help response: {200 1 Success }"},
                            {"INFO", "ask help start: *"},
                            {"INFO", "ask help finish: *"},
                            {"INFO", "ask help latency: *"},
                            {"INFO", "Ask help success"}},
                           true));
}

// Provokes four failures, each at an earlier stage than the one before: a refusal by the backend,
// an unreadable answer, a failed send and an unusable URL. The number in the log line falls from 3
// to 1 over the last three.
TEST_F(ReportTest, AskHelpErrors) {
  // A refusal by the backend comes back as the bare code, so the error text is exactly "500".
  cloud.SetCode(FakeCloud::kAskHelp, 500);
  Error err =
      client->AskHelp({.GateID = "G01", .Type = "1", .Title = "t", .Message = "m", .Date = "2025-03-01 07:15:02"});
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "500");

  LogTail log;
  // This is valid JSON, but the token is a number where a text is expected, so decoding fails. The
  // expected log line is built from the returned error, which keeps the decoder's wording out of
  // the test.
  cloud.SetRawBody(FakeCloud::kAskHelp, R"({"token":1})");
  err = client->AskHelp({.GateID = "G01", .Type = "1", .Title = "t", .Message = "m", .Date = "2025-03-01 07:15:02"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Ask help failed 3, " + *err}}));

  client->SetBaseUrl(ClosedUrl());
  err = client->AskHelp({.GateID = "G01", .Type = "1", .Title = "t", .Message = "m", .Date = "2025-03-01 07:15:02"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Ask help failed 2, " + *err}}));

  // The control byte after the port makes the URL itself invalid, so the call fails before
  // anything is sent and the port is irrelevant.
  client->SetBaseUrl(std::string("http://127.0.0.1:1\x7f"));
  err = client->AskHelp({.GateID = "G01", .Type = "1", .Title = "t", .Message = "m", .Date = "2025-03-01 07:15:02"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Ask help failed 1, " + *err}}));
}

TEST_F(ReportTest, LifeCycleTrackingSendsTheTimeOfTheCall) {
  LogTail log;
  // The request has no date field, so the client must stamp the call itself. Taking the time on
  // both sides gives bounds for a value that can't be known beforehand.
  std::string before = GetTimeStr();
  EXPECT_FALSE(client->LifeCycleTracking({.TrackingID = "TRK-ID",
                                          .GateID = "G01",
                                          .TrackingCode = "CODE-1",
                                          .Order = "3",
                                          .Description = "loop 2 reached"}));
  std::string after = GetTimeStr();
  auto reqs = cloud.peer().RequestsTo(FakeCloud::kTracking);
  ASSERT_EQ(reqs.size(), 1u);
  auto form = reqs[0].Form();
  // Only the key names are compared as a list, so a missing key and an extra one both fail. The
  // values are checked singly because the date changes.
  std::vector<std::string> keys;
  for (auto& [k, v] : form) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"date", "description", "gate_id", "order", "source", "tracking_code",
                                            "tracking_id"}));
  EXPECT_EQ(reqs[0].FormValue("tracking_code"), "CODE-1");
  EXPECT_EQ(reqs[0].FormValue("order"), "3");
  EXPECT_EQ(reqs[0].FormValue("description"), "loop 2 reached");
  // Local time texts order like the times they stand for.
  std::string date = reqs[0].FormValue("date");
  // Both bounds are inclusive, as the call may finish within the same clock step as either
  // reading.
  EXPECT_LE(before, date);
  EXPECT_LE(date, after);
  EXPECT_TRUE(LinesInOrder(log,
                           {{"INFO", "Life Cycle Tracking Status Code: 200"},
                            {"INFO", "Life Cycle Tracking err code 200"},
                            {"INFO", "Life Cycle Tracking response: {200 1 Success}"},
                            {"INFO", "Life Cycle Tracking success"}},
                           true));

  // Leaves out the description and is shared by the three failure cases below, so only the
  // server's behaviour or the address differs between them.
  const LifeCycleTrackingRequest milestone{
      .TrackingID = "TRK-ID", .GateID = "G01", .TrackingCode = "CODE-1", .Order = "4"};
  cloud.SetCode(FakeCloud::kTracking, 422);
  Error err = client->LifeCycleTracking(milestone);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "422");

  // An empty array is well-formed JSON, but the decoder wants an object at the top level.
  cloud.SetRawBody(FakeCloud::kTracking, "[]");
  err = client->LifeCycleTracking(milestone);
  ASSERT_TRUE(err);
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Life Cycle Tracking failed 2, " + *err}}));

  client->SetBaseUrl(ClosedUrl());
  err = client->LifeCycleTracking(milestone);
  ASSERT_TRUE(err);
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Life Cycle Trackingfailed 2, " + *err}}));
}

// The first argument picks the path: "out" must reach the out address and leave the in address
// without a request.
TEST_F(ReportTest, GateResponsePostsToTheGateTypePath) {
  LogTail log;
  EXPECT_FALSE(client->GateResponse("out", "TRX-0001"));
  auto reqs = cloud.peer().RequestsTo(FakeCloud::kGateResponseOut);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].FormValue("id"), "TRX-0001");
  EXPECT_EQ(reqs[0].FormValue("source"), "MANLESS");
  EXPECT_FALSE(reqs[0].FormValue("date").empty());
  EXPECT_TRUE(cloud.peer().RequestsTo(FakeCloud::kGateResponseIn).empty());
  EXPECT_TRUE(LinesInOrder(log,
                           {{"INFO", "Gate Response Status Code: 200"},
                            {"INFO", "Gate Response err code 200"},
                            {"INFO", "Gate Response response: {200 1 Success}"},
                            {"INFO", "Gate Response success"}},
                           true));

  cloud.SetRawBody(FakeCloud::kGateResponseIn, "garbage");
  Error err = client->GateResponse("in", "TRX-0001");
  ASSERT_TRUE(err);
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Gate In Response failed 2, " + *err}}));

  // 300 is no usual error code, yet it must be reported as an error too, with the number as its
  // text.
  cloud.SetCode(FakeCloud::kGateResponseOut, 300);
  err = client->GateResponse("out", "TRX-0001");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "300");
}

TEST_F(ReportTest, SendLogPostsJsonToTheBridgeAndLogsNothing) {
  // This server is local and is destroyed when the test body ends, before the client held by the
  // fixture. That is why the client is reset by hand at the end.
  FakeCloud bridge;
  client->SetBridgeBaseUrl(bridge.BaseUrl());
  EXPECT_EQ(client->BridgeBaseUrl(), bridge.BaseUrl());
  LogTail log;
  Error err = client->SendLog("G01", {{"INDICATOR", "2025-03-01 07:15:02", "{\"loop1\":true}"}});
  EXPECT_FALSE(err);
  auto reqs = bridge.peer().RequestsTo(FakeCloud::kGateLog);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  // The bridge is given the same token as the cloud.
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + cloud.Token());
  // Parsing both sides makes key order and spacing irrelevant. The message stays a text that
  // contains JSON; it must not turn into a nested object.
  EXPECT_EQ(json::parse(reqs[0].body),
            json::parse(R"({"gate":"G01","data":[{"tag":"INDICATOR","timestamp":"2025-03-01 07:15:02",)"
                        R"("message":"{\"loop1\":true}"}]})"));
  EXPECT_TRUE(cloud.peer().RequestsTo(FakeCloud::kGateLog).empty());

  // A readable answer counts as success even with HTTP status 500 and a false status field. The
  // next case is the reverse: status 200 with a body that isn't JSON is an error.
  bridge.SetRawBody(FakeCloud::kGateLog, R"({"status":false,"message":"db down"})", 500);
  EXPECT_FALSE(client->SendLog("G01", {{"RESOURCES", "2025-03-01 07:15:02", "{}"}}));

  bridge.SetRawBody(FakeCloud::kGateLog, "<html>error</html>", 200);
  err = client->SendLog("G01", {});
  ASSERT_TRUE(err);
  EXPECT_THAT(*err, StartsWith("error decoding response JSON: "));
  // Covers all three calls above, so even the failed one must not write a log line.
  EXPECT_TRUE(log.Lines().empty());
  // Close the client's idle connection before the bridge's server stops.
  client.reset();
}

// The two prefixes tell the stages apart: without a bridge address set here the request is created
// but can't be sent, whereas a bad address already stops its creation.
TEST_F(ReportTest, SendLogWithoutBridgeFailsToSend) {
  Error err = client->SendLog("G01", {{"INDICATOR", "2025-03-01 07:15:02", "{}"}});
  ASSERT_TRUE(err);
  EXPECT_THAT(*err, StartsWith("error sending request: "));

  // The line break characters make the address invalid, so this fails even with an empty list of
  // entries.
  client->SetBridgeBaseUrl("http://127.0.0.1\r\n");
  err = client->SendLog("G01", {});
  ASSERT_TRUE(err);
  EXPECT_THAT(*err, StartsWith("error creating request: "));
}

}  // namespace
}  // namespace manless::testing
