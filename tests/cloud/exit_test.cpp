// Exit-side calls: parking rate, gate out, QRIS generation and status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stop_token>

#include "cloud_test_util.h"

namespace manless::testing {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

// Two hours, five minutes and three seconds after the entry time 07:15:02 that the rate tests read
// back as in_date.
constexpr const char* kExitDate = "2025-03-01 09:20:05";

// Works like the entry fixture, with cloud and client from the base, and adds a short form of the
// rate call. Tests that need another client, such as one with a different time limit or its own
// fake, call CheckParkingRates directly.
class ExitTest : public CloudClientTest {
 protected:
  // A rate request with fixed arguments, balance 0 and no LPR data, for tests where only the
  // answer matters. It uses the fixture's client, so what the test set on cloud applies.
  CheckParkingRatesResult rate() { return client->CheckParkingRates("G02", "TICKET-0001", 0, "B1234CD", "", kExitDate); }
};

// A balance of 0 means there is none: the field card_balance is still sent, but empty. With 15000
// it carries "15000". A card number goes out in ticket_id, in the same place as a paper ticket's
// id.
TEST_F(ExitTest, ParkingRateFormCarriesTheBalanceOnlyWhenThereIsOne) {
  client->SetTrackingCode("TRK-9");
  client->CheckParkingRates("G02", "TICKET-0001", 0, "B1234CD", "{}", kExitDate);
  client->CheckParkingRates("G02", "6032984012345678", 15000, "B1234CD", "{}", kExitDate);
  auto reqs = cloud.peer().RequestsTo(FakeCloud::kCheckParkingRates);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body,
            "card_balance=&date=2025-03-01+09%3A20%3A05&gate_id=G02&lpr_data=%7B%7D&plate_number=B1234CD&"
            "source=MANLESS&ticket_id=TICKET-0001&tracking_code=TRK-9");
  EXPECT_EQ(reqs[1].FormValue("card_balance"), "15000");
  EXPECT_EQ(reqs[1].FormValue("ticket_id"), "6032984012345678");
}

// Amounts arrive as text and end up as whole numbers. "7500.75" becomes 7500, so the fraction is
// cut off and not rounded.
TEST_F(ExitTest, ParkingRateReadsAmountsTimesAndTexts) {
  cloud.SetData(FakeCloud::kCheckParkingRates, "parking_rate", "7500.75");
  cloud.SetData(FakeCloud::kCheckParkingRates, "amount_fine", "2000");
  // An unreadable wallet balance becomes 0 without an error, while an unreadable rate or fine
  // fails the call when the code is 200.
  cloud.SetData(FakeCloud::kCheckParkingRates, "ewallet_balance", "abc");
  cloud.SetData(FakeCloud::kCheckParkingRates, "qris_value", "QRIS-PAYLOAD");
  cloud.SetData(FakeCloud::kCheckParkingRates, "ewallet_name", "OVO");
  cloud.SetData(FakeCloud::kCheckParkingRates, "member_name", "Budi");
  LogTail log;
  CheckParkingRatesResult r = rate();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.lp, "B1234CD");
  EXPECT_EQ(r.pr, 7500);
  EXPECT_EQ(r.fine, 2000);
  EXPECT_EQ(r.eWalletBalance, 0);
  // ti and to are points in time and not texts, so they are formatted back for the comparison. The
  // exit time keeps its fraction of a second.
  EXPECT_EQ(FormatCloudTime(r.ti), "2025-03-01 07:15:02");
  EXPECT_EQ(FormatCloudTime(r.to), "2025-03-01 09:20:05.25");
  EXPECT_EQ(r.qris, "QRIS-PAYLOAD");
  EXPECT_EQ(r.trxId, "TRX-0001");
  EXPECT_EQ(r.eWalletType, "OVO");
  EXPECT_EQ(r.nameMember, "Budi");
  EXPECT_EQ(r.vehicleImage, "http://127.0.0.1:9/img/vh/TRX-0001.jpg");
  EXPECT_TRUE(LinesInOrder(log,
                           {{"INFO", "check parking rate body: *"},
                            {"INFO", "Check Parking Rate Status Code: 200"},
                            {"INFO", "Check Parking Rate err code 200"},
                            {"INFO", "Check Parking Rate response: {200 1 Success  map[*"},
                            {"INFO", "check parking rate start: *"},
                            {"INFO", "check parking rate finish: *"},
                            {"INFO", "check parking rate latency: *"},
                            {"INFO", "Check parking rate success QRIS-PAYLOAD"}},
                           true));
}

// A time that cannot be used becomes the zero time, which prints as 0001-01-01 00:00:00, and err
// stays unset. The last rows test the edges: 1969-12-31 23:59:59 is refused and one second later
// is accepted, and the end of 2200 is still accepted.
TEST_F(ExitTest, ParkingRateTimes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"2025-03-01 07:15:02.123", "2025-03-01 07:15:02.123"},
               {"2025-03-01 07:15:02", "2025-03-01 07:15:02"},
               {"01/03/2025 07:15", "0001-01-01 00:00:00"},
               {"", "0001-01-01 00:00:00"},
               // Outside the years the gate's clock arithmetic holds: unreadable.
               {"0001-01-01 00:00:00", "0001-01-01 00:00:00"},
               {"9999-12-31 23:59:59", "0001-01-01 00:00:00"},
               {"1969-12-31 23:59:59", "0001-01-01 00:00:00"},
               {"1970-01-01 00:00:00", "1970-01-01 00:00:00"},
               {"2200-12-31 23:59:59", "2200-12-31 23:59:59"}};
  for (const auto& c : cases) {
    cloud.SetData(FakeCloud::kCheckParkingRates, "in_date", c.in);
    CheckParkingRatesResult r = rate();
    EXPECT_FALSE(r.err) << c.in;
    EXPECT_EQ(FormatCloudTime(r.ti), c.want) << c.in;
  }
  // A missing in_date ends in the same zero time as an unreadable one, so the two cannot be told
  // apart from the result.
  cloud.RemoveData(FakeCloud::kCheckParkingRates, "in_date");
  EXPECT_TRUE(IsZeroCloudTime(rate().ti));
}

// Only the code in the body counts for this call. With HTTP status 500 and code 200 it succeeds,
// whereas GateOut drops its values on a status other than 200.
TEST_F(ExitTest, ParkingRateIgnoresTheHttpStatusAndDeliversValuesWithACode) {
  cloud.SetHttpStatus(FakeCloud::kCheckParkingRates, 500);
  EXPECT_FALSE(rate().err);

  // The HTTP status is still 500 here. Code 612 becomes the error, and the rate and transaction id
  // are delivered with it.
  cloud.SetCode(FakeCloud::kCheckParkingRates, 612);
  CheckParkingRatesResult r = rate();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "612");
  EXPECT_EQ(r.pr, 5000);
  EXPECT_EQ(r.trxId, "TRX-0001");
}

// Having no answer at all is reported as the fixed text "911", whether the wait ran out or the
// address was closed. The cause itself is found only in the log.
TEST_F(ExitTest, ParkingRateWithoutAnswerIs911) {
  auto fast = ClientFor(cloud, 1);
  // The answer is held for 10 s. Coming back in under 5 s proves that the client gave up by its
  // own limit, with room to spare for a slow machine.
  cloud.SetDelay(FakeCloud::kCheckParkingRates, 10s);
  LogTail log;
  auto start = std::chrono::steady_clock::now();
  CheckParkingRatesResult r = fast->CheckParkingRates("G02", "T", 0, "", "", kExitDate);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "911");
  // A fixed text, not the backend's: no refusal is shown for it.
  EXPECT_TRUE(r.err.IsTransport());
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Check parking rate failed 1: *"}}));

  // A refused connection must give the same "911" as a wait that ran out.
  fast->SetBaseUrl(ClosedUrl());
  r = fast->CheckParkingRates("G02", "T", 0, "", "", kExitDate);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "911");
}

// An answer that arrives but cannot be read is reported as "912". The rows cover a body that is
// not JSON, a code sent as text, and data of the wrong type. A rate sent as the number 7500 fails
// too, because amounts are expected as strings.
TEST_F(ExitTest, ParkingRateUndecodableIs912) {
  struct Case {
    const char* raw;  // a whole body, or empty to set one data value
    const char* key;
    json value;
  } cases[] = {{"<html>502</html>", "", nullptr},
               {R"({"code":"200"})", "", nullptr},
               {"", "parking_rate", 7500},
               {"", "in_date", 20250301},
               {"", "image", "picture"},
               {"", "qris_value", json::array()}};
  for (const auto& c : cases) {
    FakeCloud fresh;
    auto cl = ClientFor(fresh);
    // An empty raw selects the second form of a row, where the body stays valid and a single data
    // value is replaced.
    if (*c.raw)
      fresh.SetRawBody(FakeCloud::kCheckParkingRates, c.raw);
    else
      fresh.SetData(FakeCloud::kCheckParkingRates, c.key, c.value);
    LogTail log;
    CheckParkingRatesResult r = cl->CheckParkingRates("G02", "T", 0, "", "", kExitDate);
    ASSERT_TRUE(r.err) << c.raw << c.key;
    EXPECT_EQ(*r.err, "912") << c.raw << c.key;
    // No part of a rejected answer is handed over, so a caller cannot go on with a rate or an id
    // from it.
    EXPECT_EQ(r.pr, 0);
    EXPECT_EQ(r.trxId, "");
    EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Check parking rate failed 2: *"}})) << c.raw << c.key;
  }
}

// Amounts the controller goes on to charge must be readable; a real 0 + 0
// stays a free exit, and codes that charge nothing read them leniently.
TEST(DecodeParkingRates, AmountsThatCannotBeChargedFailTheAnswer) {
  // pr and fine are compared only in rows where ok is true; in the others they are placeholders.
  struct Case {
    const char* what;
    int64_t code;
    json data;
    bool ok;
    int64_t pr, fine;
  };
  // Lays the row's values over a base with a transaction id and an entry time, so that the rows
  // differ in their amounts alone and a failure can only come from those.
  auto with = [](json d) {
    json base = {{"transaction_id", "TRX-1"}, {"in_date", "2025-03-01 07:15:02"}};
    for (auto& [k, v] : d.items()) base[k] = v;
    return base;
  };
  // Codes 200, 611 and 612 need a readable rate, and a fine if one is given; an absent or empty
  // fine is 0. With 411, "NaN" and "-1" both read as 0 and the answer is accepted. The limit holds
  // for each amount, not for the sum: 999999999999 twice passes although it adds up to
  // 1999999999998, while a single 1000000000000 fails.
  const Case cases[] = {
      {"whole", 200, with({{"parking_rate", "5000"}, {"amount_fine", "2000"}}), true, 5000, 2000},
      {"fraction dropped", 200, with({{"parking_rate", "7500.75"}, {"amount_fine", "0.00"}}), true, 7500, 0},
      {"real free exit", 200, with({{"parking_rate", "0"}, {"amount_fine", "0"}}), true, 0, 0},
      {"no fine", 200, with({{"parking_rate", "5000"}}), true, 5000, 0},
      {"empty fine", 200, with({{"parking_rate", "5000"}, {"amount_fine", ""}}), true, 5000, 0},
      {"data absent", 200, nullptr, false, 0, 0},
      {"rate absent", 200, with({{"amount_fine", "0"}}), false, 0, 0},
      {"rate empty", 200, with({{"parking_rate", ""}}), false, 0, 0},
      {"decimal comma", 200, with({{"parking_rate", "5000,00"}}), false, 0, 0},
      {"NaN", 200, with({{"parking_rate", "NaN"}}), false, 0, 0},
      {"exponent", 200, with({{"parking_rate", "1e20"}}), false, 0, 0},
      {"negative rate", 200, with({{"parking_rate", "-5000"}}), false, 0, 0},
      {"negative fine", 200, with({{"parking_rate", "5000"}, {"amount_fine", "-5000"}}), false, 0, 0},
      {"past int64", 200, with({{"parking_rate", "9223372036854775807"}, {"amount_fine", "1"}}), false, 0, 0},
      {"past the amount limit", 200, with({{"parking_rate", "1000000000000"}}), false, 0, 0},
      {"limit", 200, with({{"parking_rate", "999999999999"}, {"amount_fine", "999999999999"}}), true,
       999999999999, 999999999999},
      {"low balance checked too", 612, with({{"parking_rate", "NaN"}}), false, 0, 0},
      {"card exit checked too", 611, nullptr, false, 0, 0},
      {"refusal reads leniently", 411, with({{"parking_rate", "NaN"}, {"amount_fine", "-1"}}), true, 0, 0},
      {"refusal without data", 411, nullptr, true, 0, 0},
  };
  for (const Case& c : cases) {
    // Adds the row's name to failure messages, which otherwise would not show the row.
    SCOPED_TRACE(c.what);
    CheckParkingRatesResult r;
    // Calls the decoder directly, with no server or client between, so code and data can be
    // combined freely.
    Error err = DecodeParkingRates(c.code, c.data, r);
    EXPECT_EQ(!err, c.ok) << err;
    // After a refusal the amounts in r carry no meaning, so they are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(r.pr, c.pr);
    EXPECT_EQ(r.fine, c.fine);
  }
}

// Takes three of the refused amounts through the whole client. The decoder's error has to come out
// as "912", with the cause, the unreadable parking_rate, in the log.
TEST_F(ExitTest, ParkingRateWithUnreadableAmountsIs912) {
  // The loop variable hides the fixture's rate(), so the call is written out in full.
  for (const char* rate : {"5000,00", "NaN", "-5000"}) {
    FakeCloud fresh;
    auto cl = ClientFor(fresh);
    fresh.SetData(FakeCloud::kCheckParkingRates, "parking_rate", rate);
    LogTail log;
    CheckParkingRatesResult r = cl->CheckParkingRates("G02", "T", 0, "", "", kExitDate);
    ASSERT_TRUE(r.err) << rate;
    EXPECT_EQ(*r.err, "912") << rate;
    EXPECT_EQ(r.trxId, "") << rate;
    EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Check parking rate failed 2: unreadable parking_rate*"}})) << rate;
  }
}

// The plate is the exception to the type rule: a number there gives an empty lp, and the rest of
// the answer is still read. The same mistake in the rate or the entry time would fail the call.
TEST_F(ExitTest, ParkingRatePlateOfAnotherTypeReadsEmpty) {
  cloud.SetData(FakeCloud::kCheckParkingRates, "plate_number", 1234);
  CheckParkingRatesResult r = rate();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.lp, "");
  EXPECT_EQ(r.pr, 5000);
}

// The four payment fields are left out of the form altogether when not given, unlike card_balance
// in the rate call, which is sent empty. Date goes out as date and OutDate as scan_date.
TEST_F(ExitTest, GateOutSendsOptionalFieldsOnlyWhenGiven) {
  client->SetTrackingCode("TRK-3");
  LogTail log;
  GateOutResult r = client->GateOut({.GateID = "G02",
                                     .TransactionID = "TRX-0001",
                                     .PlateNumber = "B1234CD",
                                     .Date = "2025-03-01 07:15:02",
                                     .OutDate = kExitDate});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.transactionId, "TRX-0001");
  r = client->GateOut({.GateID = "G02",
                       .TransactionID = "TRX-0001",
                       .Settlement = "SETTLE-DATA",
                       .PaymentCardType = "MANDIRI",
                       .PaymentCardNumber = "6032984012345678",
                       .PlateNumber = "B1234CD",
                       .QR = "CASH-QR-1",
                       .Date = "2025-03-01 07:15:02",
                       .OutDate = kExitDate});
  EXPECT_FALSE(r.err);

  auto reqs = cloud.peer().RequestsTo(FakeCloud::kGateOut);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body,
            "date=2025-03-01+07%3A15%3A02&gate_id=G02&plate_number=B1234CD&scan_date=2025-03-01+09%3A20%3A05&"
            "source=MANLESS&tracking_code=TRK-3&transaction_id=TRX-0001");
  // Three names change on the way: Settlement is sent as transaction_data, QR as qrcash, and the
  // card fields begin with paymentcard_. The order is alphabetical again, so the optional fields
  // fall between the others.
  EXPECT_EQ(reqs[1].body,
            "date=2025-03-01+07%3A15%3A02&gate_id=G02&paymentcard_number=6032984012345678&paymentcard_type=MANDIRI&"
            "plate_number=B1234CD&qrcash=CASH-QR-1&scan_date=2025-03-01+09%3A20%3A05&source=MANLESS&"
            "tracking_code=TRK-3&transaction_data=SETTLE-DATA&transaction_id=TRX-0001");
  EXPECT_TRUE(LinesInOrder(log,
                           {{"INFO", "gate out body: *"},
                            {"INFO", "Gate Out Status Code: 200"},
                            {"INFO", "Gate Out err code 200"},
                            {"INFO", "Gate Outresponse: {200 1 Success  map[transaction_id:TRX-0001]}"},
                            {"INFO", "gate out start: *"},
                            {"INFO", "gate out finish: *"},
                            {"INFO", "gate out latency: *"},
                            {"INFO", "Gate out success"}},
                           true));
}

// Refusal code and HTTP status act as they do in GateIn: the code alone keeps the transaction id,
// a status other than 200 loses it.
TEST_F(ExitTest, GateOutCodesAndStatuses) {
  cloud.SetCode(FakeCloud::kGateOut, 411);
  GateOutResult r = client->GateOut({.GateID = "G02", .TransactionID = "TRX-0001", .Date = kExitDate, .OutDate = kExitDate});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "411");
  EXPECT_EQ(r.transactionId, "TRX-0001");

  // Code 411 is still in force, so the error stays the same and the empty id is the only sign of
  // the status 400.
  cloud.SetHttpStatus(FakeCloud::kGateOut, 400);
  r = client->GateOut({.GateID = "G02", .TransactionID = "TRX-0001", .Date = kExitDate, .OutDate = kExitDate});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "411");
  EXPECT_EQ(r.transactionId, "");
}

// The fixed numbers 912 and 911 appear only in the log here. The result carries the underlying
// error text, the reverse of the rate call, whose result holds the number.
TEST_F(ExitTest, GateOutFailuresReturnTheUnderlyingError) {
  LogTail log;
  cloud.SetRawBody(FakeCloud::kGateOut, "not json");
  GateOutResult r = client->GateOut({.GateID = "G02", .TransactionID = "TRX-0001", .Date = kExitDate, .OutDate = kExitDate});
  ASSERT_TRUE(r.err);
  EXPECT_GT(r.err->size(), 3u);
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Gate out failed: 912"}}));

  // The body is valid JSON, but the id is a number where a string is expected, so it too counts as
  // undecodable.
  cloud.SetAnswer(FakeCloud::kGateOut, 200, {{"transaction_id", 99}});
  r = client->GateOut({.GateID = "G02", .TransactionID = "TRX-0001", .Date = kExitDate, .OutDate = kExitDate});
  ASSERT_TRUE(r.err);
  EXPECT_GT(r.err->size(), 3u);
  EXPECT_EQ(r.transactionId, "");

  client->SetBaseUrl(ClosedUrl());
  r = client->GateOut({.GateID = "G02", .TransactionID = "TRX-0001", .Date = kExitDate, .OutDate = kExitDate});
  ASSERT_TRUE(r.err);
  EXPECT_THAT(*r.err, HasSubstr("Post \"http://127.0.0.1:9/api/v2/gate/out\""));
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Gate out failed: 911"}}));
}

TEST_F(ExitTest, GenerateQris) {
  LogTail log;
  // No stop is ever requested from this source; the test shows that a live token does not disturb
  // a call that runs to its end.
  std::stop_source source;
  GenerateQRISResult r = client->GenerateQRIS(source.get_token(), "TRX-0001", "G02", kExitDate);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.qris, "00020101021226670016ID.CO.QRIS.WWW0118FAKE0001520454995802ID6304ABCD");
  auto reqs = cloud.peer().RequestsTo(FakeCloud::kGenerateQris);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "date=2025-03-01+09%3A20%3A05&gate_id=G02&source=MANLESS&transaction_id=TRX-0001");
  EXPECT_TRUE(LinesInOrder(log,
                           {{"INFO", "generate QRIS body: " + reqs[0].body},
                            {"INFO", "generate QRIS Status Code: 200"},
                            {"INFO", "generate QRIS err code 200"},
                            {"INFO", "generate QRIS response: *"},
                            {"INFO", "generate QRIS rate start: *"},
                            {"INFO", "generate QRIS finish: *"},
                            {"INFO", "generate QRIS latency: *"},
                            {"INFO", "Generate QRIS success"}},
                           true));
}

// Three ways to end without a QR payload, each with its own error: no data returns the code, data
// without qris_value returns a fixed text, and a refusal returns its code.
TEST_F(ExitTest, GenerateQrisWithoutPayload) {
  cloud.SetRawBody(FakeCloud::kGenerateQris, R"({"code":200,"message":"ok"})");
  LogTail log;
  // An empty stop token has no source behind it, so this call can never be cancelled.
  GenerateQRISResult r = client->GenerateQRIS({}, "TRX-0001", "G02", kExitDate);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "200");
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Data is nill"}}));

  cloud.SetAnswer(FakeCloud::kGenerateQris, 200, {{"other", "x"}});
  r = client->GenerateQRIS({}, "TRX-0001", "G02", kExitDate);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "qris value is nill");
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "qris value is null"}}));

  // A payload is present this time but is held back because of the code. This differs from the
  // plate check and gate in, which deliver their values along with a code.
  cloud.SetAnswer(FakeCloud::kGenerateQris, 503, {{"qris_value", "x"}});
  r = client->GenerateQRIS({}, "TRX-0001", "G02", kExitDate);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "503");
  EXPECT_TRUE(r.err.IsCode());
  EXPECT_EQ(r.qris, "");
}

// Cancelling has to break off a call that is already waiting for its answer. The call runs on a
// second thread so that this one can request the stop.
TEST_F(ExitTest, GenerateQrisCancelledWhileTheServerHoldsTheAnswerReturnsAtOnce) {
  // The time limits are staggered: the server holds the answer for 20 s, the client's limit is set
  // to 10, and the test demands an end within 8 s. Neither the answer nor the limit can therefore
  // be what ended the call.
  auto slow = ClientFor(cloud, 10);
  cloud.SetDelay(FakeCloud::kGenerateQris, 20s);
  std::stop_source source;
  LogTail log;
  auto start = std::chrono::steady_clock::now();
  // The lambda refers to slow and source, which are declared earlier and so outlive pending. If
  // the test leaves early, the destructor of a future from std::async waits for the call to finish
  // first.
  auto pending = std::async(std::launch::async, [&] {
    return slow->GenerateQRIS(source.get_token(), "TRX-0001", "G02", kExitDate);
  });
  // The stop may be requested only after the request has reached the server. Sooner, the test
  // could pass on a call that was cancelled before it was sent.
  ASSERT_TRUE(cloud.peer().WaitForRequests(FakeCloud::kGenerateQris, 1, 5s));
  auto cancelledAt = std::chrono::steady_clock::now();
  source.request_stop();
  // Waits with a limit before get(), which would block for as long as the call hangs.
  ASSERT_EQ(pending.wait_for(3s), std::future_status::ready);
  GenerateQRISResult r = pending.get();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 2s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  ASSERT_TRUE(r.err);
  EXPECT_THAT(*r.err, HasSubstr("context canceled"));
  // Cancelling has its own class of error, so a caller can tell it from a failed connection
  // without comparing texts.
  EXPECT_TRUE(r.err.IsCancelled());
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Generate QRIS failed 2, " + *r.err}}));
  cloud.peer().Stop();
}

// Codes 200 and 404 both count as a normal answer, logged at INFO and without an error, while 402
// sets err and logs at ERROR. A caller must look at r.code to tell 200 from 404, since err is
// unset for both.
TEST_F(ExitTest, CheckXenditStatusCodes) {
  struct Case {
    int64_t code;
    bool wantErr;
    const char* level;
  } cases[] = {{200, false, "INFO"}, {404, false, "INFO"}, {402, true, "ERROR"}};
  for (const auto& c : cases) {
    cloud.SetAnswer(FakeCloud::kCheckXenditStatus, c.code, {{"transaction_id", "TRX-0001"}}, "PAYMENT STATE");
    // A new log for each row, so the lines of one code cannot satisfy the check for the next.
    LogTail log;
    CheckXenditStatusResult r = client->CheckXenditStatus("TRX-0001");
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.transactionId, "TRX-0001");
    EXPECT_EQ(r.err.has_value(), c.wantErr) << c.code;
    if (c.wantErr) {
      EXPECT_EQ(*r.err, std::to_string(c.code));
    }
    EXPECT_TRUE(LinesInOrder(log,
                             {{"INFO", "check xendit status body: source=MANLESS&transaction_id=TRX-0001"},
                              {"INFO", "check xendit status Status Code: 200"},
                              {"INFO", "check xendit status err code " + std::to_string(c.code)},
                              {"INFO", "check xendit status response: {map[transaction_id:TRX-0001] *"},
                              {"INFO", "check xendit status start: *"},
                              {"INFO", "check xendit status finish: *"},
                              {"INFO", "check xendit status latency: *"},
                              {c.level, "Check xendit status: PAYMENT STATE"}},
                             true));
  }
}

// When the answer cannot be decoded, code is 0, which sets this apart from a refusal such as 402,
// where the code is filled in.
TEST_F(ExitTest, CheckXenditStatusFailures) {
  cloud.SetRawBody(FakeCloud::kCheckXenditStatus, R"({"data":"paid"})");
  LogTail log;
  CheckXenditStatusResult r = client->CheckXenditStatus("TRX-0001");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Check xendit status failed: " + *r.err}}));

  // The answer does say 200, but the wrong type of the id spoils the whole of it, so even the code
  // is not passed on.
  cloud.SetAnswer(FakeCloud::kCheckXenditStatus, 200, {{"transaction_id", 5}});
  r = client->CheckXenditStatus("TRX-0001");
  ASSERT_TRUE(r.err);
  EXPECT_GT(r.err->size(), 3u);
  EXPECT_EQ(r.code, 0);
}

}  // namespace
}  // namespace manless::testing
