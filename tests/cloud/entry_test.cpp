// Entry-side calls: plate check, gate in, cancel gate in, member lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud_test_util.h"

namespace manless::testing {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

// The space and the colons are there to be encoded: in a form body this date reads
// 2025-03-01+07%3A15%3A02, which the body checks below spell out.
constexpr const char* kEntryDate = "2025-03-01 07:15:02";
// The plate check of an entry gate, no plate known yet.
const CheckLPRRequest kEntryCheck{.GateID = "G01", .Type = "in", .VehicleType = "MOBIL", .Date = kEntryDate};

// Adds nothing to its base, which supplies the fake backend as cloud and the client that talks to
// it. A test first shapes the answer on cloud, then makes the call on client, then compares up to
// three things: the form that arrived, the fields of the result and the lines logged. Changes made
// to cloud or client last until the end of the test, so later steps of one test build on earlier
// ones.
class EntryTest : public CloudClientTest {};

// The full good path, from the form sent to the order of the log lines. The tests after it change
// one part of the answer and check what differs.
TEST_F(EntryTest, CheckLprSendsItsFormAndReadsEveryValue) {
  // The tracking code is set on the client and not passed with the request, yet it has to turn up
  // in the form as tracking_code.
  client->SetTrackingCode("TRK-1");
  cloud.SetData(FakeCloud::kCheckLprIn, "member_name", "Budi");
  LogTail log;
  CheckLPRResult r = client->CheckLPR(kEntryCheck);

  auto reqs = cloud.peer().RequestsTo(FakeCloud::kCheckLprIn);
  // An ASSERT, because reqs[0] is read next and an empty list would make that read invalid.
  ASSERT_EQ(reqs.size(), 1u);
  // The fields stand in alphabetical order, and an unknown plate is still sent as an empty
  // plate_number. Type is not a field: "in" only picks the path the request goes to.
  const std::string body =
      "date=2025-03-01+07%3A15%3A02&gate_id=G01&plate_number=&source=MANLESS&tracking_code=TRK-1&vehicle_type=MOBIL";
  EXPECT_EQ(reqs[0].body, body);

  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.trxId, "TRX-0001");
  EXPECT_EQ(r.plateNumber, "B1234CD");
  EXPECT_EQ(r.lprData, FakeCloud::DefaultLprData());
  EXPECT_DOUBLE_EQ(r.confidenceLPR, 0.92);
  // Filled only when the answer's message is the ambulance word, whatever its case; see
  // CheckLprAmbulanceMessage.
  EXPECT_EQ(r.vehicleTypeResp, "");
  EXPECT_TRUE(r.lprDetected);
  EXPECT_FALSE(r.isMember);
  EXPECT_FALSE(r.isMembership);
  // The name is delivered even though both member flags above are false, so a name alone does not
  // mark a member.
  EXPECT_EQ(r.nameMember, "Budi");
  EXPECT_EQ(r.lpImage, "http://127.0.0.1:9/img/lp/TRX-0001.jpg");
  EXPECT_EQ(r.vehicleImage, "http://127.0.0.1:9/img/vh/TRX-0001.jpg");
  EXPECT_EQ(r.faceImage, "http://127.0.0.1:9/img/fc/TRX-0001.jpg");

  // A trailing * stands for text that the test leaves open, such as times and latencies. The line
  // with the body is compared in full.
  EXPECT_TRUE(LinesInOrder(log,
                           {{"INFO", "Check LPR gate id G01"},
                            {"INFO", "Check LPR in"},
                            {"INFO", "check lpr body: " + body},
                            {"INFO", "Check LPR Status Code: 200"},
                            {"INFO", "Check LPR err code 200"},
                            {"INFO", "Check LPR response: {200 1 Success  map[image:map[face:*"},
                            {"INFO", "Check LPR success"},
                            {"INFO", "LPR check start: *"},
                            {"INFO", "LPR check finish: *"},
                            {"INFO", "check lpr latency: *"}},
                           true));
}

// Type "out" sends the same kind of request to the exit path. With member_name removed, the call
// logs a non-member and still succeeds, so the name is optional, unlike the is_member flag in
// CheckLprMissingFlagIsNoSuccess.
TEST_F(EntryTest, CheckLprAtAnExitGateUsesTheOutPath) {
  cloud.RemoveData(FakeCloud::kCheckLprOut, "member_name");
  LogTail log;
  CheckLPRResult r = client->CheckLPR(
      {.GateID = "G02", .Type = "out", .VehicleType = "MOTOR", .PlateNumber = "B1", .Date = kEntryDate});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(cloud.peer().RequestsTo(FakeCloud::kCheckLprOut).size(), 1u);
  EXPECT_TRUE(LinesInOrder(log, {{"INFO", "transaction non member"}, {"INFO", "Check LPR success"}}));
}

// A code other than 200 becomes the error as decimal text, here "111", but the data is read all
// the same. Callers can therefore get an error and usable values together.
TEST_F(EntryTest, CheckLprWithAnOtherCodeStillDeliversEveryValue) {
  cloud.SetCode(FakeCloud::kCheckLprIn, 111);
  CheckLPRResult r = client->CheckLPR(kEntryCheck);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "111");
  EXPECT_EQ(r.plateNumber, "B1234CD");
  EXPECT_EQ(r.trxId, "TRX-0001");
  EXPECT_TRUE(r.lprDetected);
  EXPECT_DOUBLE_EQ(r.confidenceLPR, 0.92);
  EXPECT_EQ(r.faceImage, "http://127.0.0.1:9/img/fc/TRX-0001.jpg");
}

// The HTTP status and the code inside the body are separate. Here the status is 404 while the body
// still says 200, and the error carries the body's code. An error text of "200" is thus a failure:
// what counts is whether err is set, not what it says.
TEST_F(EntryTest, CheckLprWithHttpStatusOtherThan200ReturnsTheCodeAndNoValues) {
  cloud.SetHttpStatus(FakeCloud::kCheckLprIn, 404);
  LogTail log;
  CheckLPRResult r = client->CheckLPR(kEntryCheck);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "200");
  // A status other than 200 stops the call before any data is handed over, in contrast to a body
  // code other than 200, which leaves the values in place.
  EXPECT_EQ(r.plateNumber, "");
  EXPECT_EQ(r.trxId, "");
  EXPECT_FALSE(r.lprDetected);
  EXPECT_TRUE(LinesInOrder(log, {{"INFO", "Check LPR Status Code: 404"}, {"INFO", "Check LPR err code 200"}}));
  EXPECT_FALSE(log.Contains("Check LPR success"));
}

// A type that is neither "in" nor "out" yields no usable URL, so the call fails before anything is
// sent. The error speaks of the protocol scheme and not of the gate type.
TEST_F(EntryTest, CheckLprWithAnUnknownGateTypeReachesNoServer) {
  LogTail log;
  CheckLPRResult r = client->CheckLPR({.GateID = "G01", .Type = "middle", .VehicleType = "MOBIL", .Date = kEntryDate});
  ASSERT_TRUE(r.err);
  EXPECT_THAT(*r.err, HasSubstr("unsupported protocol scheme"));
  // Both paths are checked, so that falling back to either one would be noticed.
  EXPECT_TRUE(cloud.peer().RequestsTo(FakeCloud::kCheckLprIn).empty());
  EXPECT_TRUE(cloud.peer().RequestsTo(FakeCloud::kCheckLprOut).empty());
  EXPECT_TRUE(LinesInOrder(log, {{"INFO", "Check LPR middle"}, {"ERROR", "Check LPR failed1 " + *r.err}}));
}

// The comparison ignores case but must match the word: "AMBULANCE" counts and "ambulans" does not.
// The result keeps the spelling of the message instead of a normalised one.
TEST_F(EntryTest, CheckLprAmbulanceMessage) {
  struct Case {
    const char* message;
    const char* want;
  } cases[] = {{"Ambulance", "Ambulance"}, {"AMBULANCE", "AMBULANCE"}, {"ambulans", ""}, {"Success", ""}};
  for (const auto& c : cases) {
    cloud.SetMessage(FakeCloud::kCheckLprIn, c.message);
    EXPECT_EQ(client->CheckLPR(kEntryCheck).vehicleTypeResp, c.want) << c.message;
  }
}

// The rows pin down the test as "greater than zero". 0.5 must be true, so the number may not be
// cut to an integer first, and -1 must be false, so "not zero" would be wrong as well.
TEST_F(EntryTest, CheckLprFlagsAreNumbersAboveZero) {
  struct Case {
    json value;
    bool want;
  } cases[] = {{0.5, true}, {0, false}, {1, true}, {-1, false}};
  for (const auto& c : cases) {
    // The three flags get the same value, so one pass through the table checks the rule for each
    // of them.
    cloud.SetData(FakeCloud::kCheckLprIn, "lpr_detected", c.value);
    cloud.SetData(FakeCloud::kCheckLprIn, "is_member", c.value);
    cloud.SetData(FakeCloud::kCheckLprIn, "is_membership", c.value);
    CheckLPRResult r = client->CheckLPR(kEntryCheck);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.lprDetected, c.want) << c.value;
    EXPECT_EQ(r.isMember, c.want) << c.value;
    EXPECT_EQ(r.isMembership, c.want) << c.value;
  }
}

// Null data is a failure even with code 200, and the error is then that very code, "200". The
// backend's message goes to the log as an error, which is where the cause can be read.
TEST_F(EntryTest, CheckLprWithoutDataReturnsTheCode) {
  cloud.SetAnswer(FakeCloud::kCheckLprIn, 200, nullptr, "no vehicle");
  LogTail log;
  CheckLPRResult r = client->CheckLPR(kEntryCheck);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "200");
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Data is nill"}, {"ERROR", "no vehicle"}}, true));
}

// A missing id is no failure: the field stays empty, an error line is logged and err is not set.
// Code that needs trxId or plateNumber has to check for an empty string itself. An id of the wrong
// type is treated differently and fails the whole call.
TEST_F(EntryTest, CheckLprMissingIdsAreLoggedAndLeftEmpty) {
  cloud.RemoveData(FakeCloud::kCheckLprIn, "transaction_id");
  cloud.RemoveData(FakeCloud::kCheckLprIn, "plate_number");
  LogTail log;
  CheckLPRResult r = client->CheckLPR(kEntryCheck);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.trxId, "");
  EXPECT_EQ(r.plateNumber, "");
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Data[transaction] is null"}, {"ERROR", "Data[plate_number] is null"}}));
}

// lpr_data is JSON text held in a string and needs a second parse. When that fails, the values
// read before it remain (ids and ambulance word), while those read after it (flags and images)
// keep their defaults.
TEST_F(EntryTest, CheckLprUnreadableLprDataReturnsTheFirstValuesWithTheError) {
  // One row is a string that does not parse, the other a null in place of the string. Both have to
  // end in the same way.
  for (json lpr : {json("not json"), json(nullptr)}) {
    cloud.SetData(FakeCloud::kCheckLprIn, "lpr_data", lpr);
    cloud.SetMessage(FakeCloud::kCheckLprIn, "ambulance");
    LogTail log;
    CheckLPRResult r = client->CheckLPR(kEntryCheck);
    ASSERT_TRUE(r.err);
    // Codes such as "200" have three characters, so a longer text shows that the parser's own
    // message came back and not the body's code.
    EXPECT_GT(r.err->size(), 3u);
    EXPECT_EQ(r.trxId, "TRX-0001");
    EXPECT_EQ(r.plateNumber, "B1234CD");
    EXPECT_EQ(r.vehicleTypeResp, "ambulance");
    EXPECT_FALSE(r.lprDetected);
    EXPECT_EQ(r.lpImage, "");
    EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Failed to unmarshal lpr data: " + *r.err}}));
  }
}

// Unlike a missing id, a missing flag is an error. The flags are read in turn, so lprDetected,
// read before is_member, is already set when the call gives up.
TEST_F(EntryTest, CheckLprMissingFlagIsNoSuccess) {
  cloud.RemoveData(FakeCloud::kCheckLprIn, "is_member");
  LogTail log;
  CheckLPRResult r = client->CheckLPR(kEntryCheck);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "data[is_member] is null");
  EXPECT_TRUE(r.lprDetected);
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Data[is_member] is null"}}));

  // With another code the backend's code stays the result.
  cloud.SetCode(FakeCloud::kCheckLprIn, 411);
  // is_member is still absent here, because the fake keeps the earlier removal. Two causes of
  // failure compete, and the code wins over the missing flag.
  r = client->CheckLPR(kEntryCheck);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "411");
}

// Values of the wrong JSON type never stop the process: the answer counts as
// undecodable and the error is not a three-character code.
TEST_F(EntryTest, CheckLprWrongTypesInDataFailTheCall) {
  // Each row breaks one key. image appears twice, once as a string in place of the object and once
  // as an object with a number inside. The flags must be JSON numbers, so both "1" and true are
  // refused.
  struct Case {
    const char* key;
    json value;
  } cases[] = {{"transaction_id", 42},    {"plate_number", json::array()}, {"lpr_data", json::object()},
               {"image", "a picture"},    {"image", {{"vehicle", 3}}},     {"lpr_detected", "1"},
               {"is_member", true},       {"member_name", 7}};
  for (const auto& c : cases) {
    // A new fake for each row, since a wrong value set for one row would otherwise still be there
    // in the next.
    FakeCloud fresh;
    auto cl = ClientFor(fresh);
    fresh.SetData(FakeCloud::kCheckLprIn, c.key, c.value);
    LogTail log;
    CheckLPRResult r = cl->CheckLPR(kEntryCheck);
    ASSERT_TRUE(r.err) << c.key;
    EXPECT_GT(r.err->size(), 3u) << c.key;
    // The ids are empty even in rows where only a later key such as member_name is wrong. Types
    // are therefore settled before any value is handed out, unlike an unparsable lpr_data string,
    // which leaves the ids in place.
    EXPECT_EQ(r.trxId, "") << c.key;
    EXPECT_EQ(r.plateNumber, "") << c.key;
    EXPECT_TRUE(LinesInOrder(log, {{"INFO", "Check LPR failed2 " + *r.err}})) << c.key;
  }
}

// Two stages are told apart by their log line: "failed2" for an answer that cannot be decoded,
// "failed1" for a request that got no answer.
TEST_F(EntryTest, CheckLprTransportAndDecodingFailures) {
  // The body is not JSON, so the decoding error is reported and the status 502 plays no part in
  // it.
  cloud.SetRawBody(FakeCloud::kCheckLprIn, "<html>bad gateway</html>", 502);
  LogTail log;
  CheckLPRResult r = client->CheckLPR(kEntryCheck);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(LinesInOrder(log, {{"INFO", "Check LPR failed2 " + *r.err}}));

  // From here on the same client points at an address that gives no answer; the error names the
  // method and the full URL that was tried.
  client->SetBaseUrl(ClosedUrl());
  r = client->CheckLPR(kEntryCheck);
  ASSERT_TRUE(r.err);
  EXPECT_THAT(*r.err, HasSubstr("Post \"http://127.0.0.1:9/api/v2/gate/in/check-lpr\""));
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Check LPR failed1 " + *r.err}}));
}

// The good path of GateIn. The credential and the ticket are easy to mix up: CredData goes out in
// the form field ticket_id, while the result's ticketId is the one the backend answers with.
TEST_F(EntryTest, GateInSendsTheCredentialAndReadsTheTicket) {
  client->SetTrackingCode("TRK-2");
  cloud.SetData(FakeCloud::kGateIn, "member_name", "Sari");
  LogTail log;
  GateInResult r = client->GateIn({.GateID = "G01",
                                   .CredType = "paymentcard",
                                   .CredData = "6032984012345678",
                                   .VehicleType = "MOBIL",
                                   .LprData = "{\"x\":1}",
                                   .TransactionID = "TRX-0001",
                                   .PlateNumber = "B1234CD",
                                   .Date = kEntryDate});
  auto reqs = cloud.peer().RequestsTo(FakeCloud::kGateIn);
  ASSERT_EQ(reqs.size(), 1u);
  // CredType travels as credentials_type. LprData is sent as it was given, so {"x":1} arrives as
  // %7B%22x%22%3A1%7D.
  EXPECT_EQ(reqs[0].body,
            "credentials_type=paymentcard&date=2025-03-01+07%3A15%3A02&gate_id=G01&lpr_data=%7B%22x%22%3A1%7D&"
            "plate_number=B1234CD&source=MANLESS&ticket_id=6032984012345678&tracking_code=TRK-2&"
            "transaction_id=TRX-0001&vehicle_type=MOBIL");

  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.ticketId, "TICKET-0001");
  EXPECT_EQ(r.plateNumber, "B1234CD");
  EXPECT_TRUE(r.cardBalStatus);
  EXPECT_EQ(r.nameMember, "Sari");
  EXPECT_EQ(r.inDate, "2025-03-01 07:15:02");
  EXPECT_EQ(r.lpImage, "http://127.0.0.1:9/img/lp/TRX-0001.jpg");
  EXPECT_EQ(r.vhImage, "http://127.0.0.1:9/img/vh/TRX-0001.jpg");
  EXPECT_EQ(r.fcImage, "http://127.0.0.1:9/img/fc/TRX-0001.jpg");
  EXPECT_TRUE(LinesInOrder(log,
                           {{"INFO", "gate in body: *"},
                            {"INFO", "Gate In Status Code: 200"},
                            {"INFO", "Gate In err code 200"},
                            {"INFO", "Gate In response: {200 1 Success  map[*"},
                            {"INFO", "gate in start: *"},
                            {"INFO", "gate in finish: *"},
                            {"INFO", "gate in latency: *"},
                            {"INFO", "map[face:http://127.0.0.1:9/img/fc/TRX-0001.jpg license_plate:*"},
                            {"INFO", "Gate in success"}},
                           true));
}

// The answer is checked in the order ticket, plate, images, and the call ends at the first one
// missing. What was read before that point stays in the result, as wantTicket and wantPlate
// record. A missing ticket returns the code "200", the other two a fixed text.
TEST_F(EntryTest, GateInMissingValues) {
  struct Case {
    const char* remove;
    const char* wantErr;
    const char* wantLog;
    bool wantTicket;
    bool wantPlate;
  } cases[] = {
      {"ticket_id", "200", "Gate in failed : there is no ticket id", false, false},
      {"plate_number", "there is no plate number", "Gate in failed : there is no plate number", true, false},
      {"image", "there is no lpr data", "Gate in failed : there is no lpr data", true, true},
  };
  for (const auto& c : cases) {
    FakeCloud fresh;
    auto cl = ClientFor(fresh);
    // A missing balance status would read as true, so an explicit 0 is what makes the false
    // expected below possible.
    fresh.SetData(FakeCloud::kGateIn, "card_balance_status", 0);
    fresh.RemoveData(FakeCloud::kGateIn, c.remove);
    LogTail log;
    GateInResult r = cl->GateIn(
        {.GateID = "G01", .CredType = "ticket", .VehicleType = "MOBIL", .TransactionID = "TRX-0001", .Date = kEntryDate});
    ASSERT_TRUE(r.err) << c.remove;
    EXPECT_EQ(*r.err, c.wantErr);
    EXPECT_EQ(r.ticketId, c.wantTicket ? "TICKET-0001" : "") << c.remove;
    EXPECT_EQ(r.plateNumber, c.wantPlate ? "B1234CD" : "") << c.remove;
    EXPECT_FALSE(r.cardBalStatus) << c.remove;
    EXPECT_EQ(r.lpImage, "") << c.remove;
    EXPECT_TRUE(LinesInOrder(log, {{"ERROR", c.wantLog}})) << c.remove;
  }
}

// Without the key the balance status defaults to true, so only a value in the answer can turn it
// off. No error is set for it.
TEST_F(EntryTest, GateInWithoutCardBalanceStatusReadsTrue) {
  cloud.RemoveData(FakeCloud::kGateIn, "card_balance_status");
  cloud.RemoveData(FakeCloud::kGateIn, "member_name");
  LogTail log;
  GateInResult r = client->GateIn({.GateID = "G01", .CredType = "ticket", .VehicleType = "MOBIL", .Date = kEntryDate});
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.cardBalStatus);
  // Contains takes the level and the text as one string, where LinesInOrder takes them as a pair.
  EXPECT_TRUE(log.Contains("INFO transaction non member"));
}

// As with the plate check, a refusal code leaves the ticket in the result, while an HTTP status
// other than 200 drops it.
TEST_F(EntryTest, GateInOtherCodesAndStatuses) {
  cloud.SetCode(FakeCloud::kGateIn, 425);
  GateInResult r = client->GateIn({.GateID = "G01", .CredType = "ticket", .VehicleType = "MOBIL", .Date = kEntryDate});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "425");
  EXPECT_EQ(r.ticketId, "TICKET-0001");

  // The code 425 set above still applies, so the error stays "425" and does not become "400". Only
  // the missing ticket shows that the status mattered.
  cloud.SetHttpStatus(FakeCloud::kGateIn, 400);
  r = client->GateIn({.GateID = "G01", .CredType = "ticket", .VehicleType = "MOBIL", .Date = kEntryDate});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "425");
  EXPECT_EQ(r.ticketId, "");
}

// Four failures in turn. A wrong type and a cut-off body both count as undecodable ("failed 2"); a
// closed port and a malformed URL both count as not sent ("failed 1").
TEST_F(EntryTest, GateInWrongTypesAndTransportFailures) {
  cloud.SetData(FakeCloud::kGateIn, "ticket_id", 12345);
  LogTail log;
  GateInResult r = client->GateIn({.GateID = "G01", .CredType = "ticket", .VehicleType = "MOBIL", .Date = kEntryDate});
  ASSERT_TRUE(r.err);
  EXPECT_GT(r.err->size(), 3u);
  EXPECT_EQ(r.ticketId, "");
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Gate in failed 2: " + *r.err}}));

  cloud.SetRawBody(FakeCloud::kGateIn, "{\"code\":", 200);
  r = client->GateIn({.GateID = "G01", .CredType = "ticket", .VehicleType = "MOBIL", .Date = kEntryDate});
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Gate in failed 2: " + *r.err}}));

  client->SetBaseUrl(ClosedUrl());
  r = client->GateIn({.GateID = "G01", .CredType = "ticket", .VehicleType = "MOBIL", .Date = kEntryDate});
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Gate in failed 1 : " + *r.err}}));

  // The line break makes the address itself invalid, so the failure comes from the URL and not
  // from a connection attempt.
  client->SetBaseUrl("http://127.0.0.1\n:1");
  r = client->GateIn({.GateID = "G01", .CredType = "ticket", .VehicleType = "MOBIL", .Date = kEntryDate});
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Gate in failed 1"}}));
}

// Returns the error alone, with no result struct, so a false value means success. The later steps
// check how the error is classed: IsCode for a code from the backend, IsTransport for the client's
// own texts.
TEST_F(EntryTest, CancelGateIn) {
  LogTail log;
  EXPECT_FALSE(client->CancelGateIn("TRX-0001", "G01"));
  auto reqs = cloud.peer().RequestsTo(FakeCloud::kCancelGateIn);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "gate_id=G01&source=MANLESS&transaction_id=TRX-0001");
  EXPECT_TRUE(LinesInOrder(log,
                           {{"INFO", "cancel gate in body: gate_id=G01&source=MANLESS&transaction_id=TRX-0001"},
                            {"INFO", "cancel gate in Status Code: 200"},
                            {"INFO", "cancel gate in err code 200"},
                            {"INFO", "cancel gate in response: *"},
                            {"INFO", "cancel gate in rate start: *"},
                            {"INFO", "cancel gate in finish: *"},
                            {"INFO", "cancel gate in latency: *"},
                            {"INFO", "cancel gate in success"}},
                           true));

  // The code is 200, but null data makes it a failure. It is classed as transport although the
  // server did answer, because "data is nil" is not a code sent by the backend.
  cloud.SetRawBody(FakeCloud::kCancelGateIn, R"({"code":200,"data":null})");
  CloudError err = client->CancelGateIn("TRX-0001", "G01");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "data is nil");
  EXPECT_TRUE(err.IsTransport());
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Data is nil"}}));

  // An empty object does count as data, so the call gets as far as the code and returns it.
  cloud.SetAnswer(FakeCloud::kCancelGateIn, 500, json::object());
  err = client->CancelGateIn("TRX-0001", "G01");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "500");
  EXPECT_TRUE(err.IsCode());

  cloud.SetRawBody(FakeCloud::kCancelGateIn, "oops");
  err = client->CancelGateIn("TRX-0001", "G01");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.IsTransport());
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "cancel gate in failed 2, " + *err}}));
}

// The answer to this call is logged with code, status and message but no data, and success does
// not depend on data being there.
TEST_F(EntryTest, MemberLock) {
  LogTail log;
  EXPECT_FALSE(client->MemberLock("TRX-0001", kEntryDate, "G01"));
  EXPECT_TRUE(LinesInOrder(log,
                           {{"INFO", "Member Lock Status Code: 200"},
                            {"INFO", "Member Lock err code 200"},
                            {"INFO", "Member Lock response: {200 1 Success}"},
                            {"INFO", "member lock trigger start: *"},
                            {"INFO", "member lock trigger finish: *"},
                            {"INFO", "member lock trigger latency: *"},
                            {"INFO", "Member lock trigger success"}},
                           true));
  // Unlike the other calls tested here, this one does not log the form it sends.
  EXPECT_FALSE(log.Contains("body"));

  cloud.SetCode(FakeCloud::kMemberLock, 404);
  Error err = client->MemberLock("TRX-0001", kEntryDate, "G01");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "404");

  // A request that gets no answer is logged as "failed 2" here, where CheckLPR and GateIn use
  // their first failure text.
  client->SetBaseUrl(ClosedUrl());
  err = client->MemberLock("TRX-0001", kEntryDate, "G01");
  ASSERT_TRUE(err);
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Member lock failed 2, " + *err}}));
}

}  // namespace
}  // namespace manless::testing
