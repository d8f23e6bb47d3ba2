// Exit-side calls: parking rate, gate out, QRIS generation and its status.
#include "cloud/client.h"
#include "cloud/envelope.h"
#include "foundation/amount.h"
#include "foundation/strings.h"
#include "foundation/timeutil.h"

namespace manless {

using cloudjson::DataKind;
using cloudjson::DataText;
using cloudjson::DataValue;
using cloudjson::Json;

namespace {

// Without an answer the rate check gives "911", with an unreadable one "912".
constexpr cloud::CallLines kCheckParkingRates{
    .build = {""},
    .transport = {.text = "Check parking rate failed 1: ", .returned = "911"},
    .decode = {.text = "Check parking rate failed 2: ", .returned = "912"},
    .answer = {"Check Parking Rate Status Code: ", "Check Parking Rate err code ",
               "Check Parking Rate response: %v"},
};

constexpr cloud::CallLines kGateOut{
    .build = {"Gate out failed: "},
    .transport = {.text = "Gate out failed: 911", .bare = true},
    .decode = {.text = "Gate out failed: 912", .bare = true},
    .answer = {"Gate Out Status Code: ", "Gate Out err code ", "Gate Outresponse: %v"},
};

// Transport and decode failures share one text here, so the prefix alone does not tell them apart
// in the log.
constexpr cloud::CallLines kGenerateQRIS{
    .build = {"Generate QRIS failed, "},
    .transport = {"Generate QRIS failed 2, "},
    .decode = {"Generate QRIS failed 2, "},
    .answer = {"generate QRIS Status Code: ", "generate QRIS err code ", "generate QRIS response: %v"},
};

// The three failure stages share one prefix, so only the text of the error itself can tell them
// apart.
constexpr cloud::CallLines kCheckXenditStatus{
    .build = {"Check xendit status failed: "},
    .transport = {"Check xendit status failed: "},
    .decode = {"Check xendit status failed: "},
    .answer = {"check xendit status Status Code: ", "check xendit status err code ",
               "check xendit status response: %v"},
};

// An amount the controller does not charge: readable or 0.
int64_t shownAmount(const Json& data, std::string_view key) {
  // The parser's return value picks the result, so whatever a failed parse leaves in v does not
  // get out.
  int64_t v = 0;
  return ParseAmountText(DataText(data, key), v) ? v : 0;
}

}  // namespace

// Fills r from "data" in three steps: types, then amounts, then the remaining fields. Every error
// return comes before the first write to r, so a refused answer leaves r as it was. Absent or null
// values pass the type check. "plate_number" is not in the list on purpose: a wrong type there
// reads as empty text instead of failing the answer.
Error DecodeParkingRates(int64_t code, const Json& data, CheckParkingRatesResult& r) {
  if (auto err = cloudjson::CheckDataTypes(data, {{"in_date", DataKind::Text},
                                                  {"out_date", DataKind::Text},
                                                  {"parking_rate", DataKind::Text},
                                                  {"amount_fine", DataKind::Text},
                                                  {"ewallet_balance", DataKind::Text},
                                                  {"qris_value", DataKind::Text},
                                                  {"transaction_id", DataKind::Text},
                                                  {"image", DataKind::Image},
                                                  {"ewallet_name", DataKind::Text},
                                                  {"member_name", DataKind::Text}})) {
    return err;
  }
  // These codes need readable amounts. With any other code the amounts are only shown, so an
  // unreadable one becomes 0 and the answer still counts as decoded.
  const bool charged = code == 200 || code == 611 || code == 612 || code == 615;
  if (charged) {
    // Reading an unreadable amount as 0 would turn a broken answer into a
    // free exit (or a wrapped total): refuse it instead.
    if (!data.is_object()) return Err("parking rate answer without data");
    int64_t pr = 0;
    const std::string rate = DataText(data, "parking_rate");
    // An absent rate arrives as empty text and gets no exception here, unlike the fine below.
    if (!ParseAmountText(rate, pr)) return Err("unreadable parking_rate \"" + LogSafe(rate, 64) + "\"");
    int64_t fine = 0;
    const std::string fineText = DataText(data, "amount_fine");
    // The fine is optional: absent, null or "" leaves it 0, while a text such as "abc" refuses the
    // whole answer.
    if (!fineText.empty() && !ParseAmountText(fineText, fine))
      return Err("unreadable amount_fine \"" + LogSafe(fineText, 64) + "\"");
    // Stored only after both amounts were read, so r cannot hold a new rate beside an old fine.
    r.pr = pr;
    r.fine = fine;
  } else {
    r.pr = shownAmount(data, "parking_rate");
    r.fine = shownAmount(data, "amount_fine");
  }
  // An absent or null date leaves the field at the value the caller set up, here and for out_date.
  if (DataValue(data, "in_date")) r.ti = CloudTimeOrZero(DataText(data, "in_date"));
  if (DataValue(data, "out_date")) r.to = CloudTimeOrZero(DataText(data, "out_date"));
  // The balance is not charged, so even under a charged code an unreadable one becomes 0 without
  // an error.
  r.eWalletBalance = shownAmount(data, "ewallet_balance");
  r.qris = DataText(data, "qris_value");
  r.trxId = DataText(data, "transaction_id");
  r.lp = DataText(data, "plate_number");
  // Without an "image" object the three image texts come back empty.
  cloudjson::Images img = cloudjson::DataImages(data);
  r.lpImage = img.licensePlate;
  r.vehicleImage = img.vehicle;
  r.faceImage = img.face;
  r.eWalletType = DataText(data, "ewallet_name");
  r.nameMember = DataText(data, "member_name");
  return std::nullopt;
}

// Sends the ticket, card and plate data, then reports in r. A failed exchange returns its error
// with no other field set. Otherwise the envelope is logged before its "data" is judged, so an
// answer that DecodeParkingRates refuses still shows up in the log.
CheckParkingRatesResult ApiClient::CheckParkingRates(const std::string& gateId, const std::string& ticketId,
                                                     int64_t cardBal, const std::string& plateNumber,
                                                     const std::string& lprData, const std::string& date, std::stop_token cancel) {
  CheckParkingRatesResult r;
  const int64_t startTs = GetTimestamp();
  const std::string start = GetTimeStr();
  // One snapshot serves the whole call, so the tracking code and the base URL come from the same
  // state.
  Snapshot snap = snapshot();

  cloud::Form form;
  form.Add("source", "MANLESS");
  form.Add("gate_id", gateId);
  form.Add("ticket_id", ticketId);
  // A zero balance is sent as an empty value, not as "0": 0 gives "card_balance=" and 5000 gives
  // "card_balance=5000".
  form.Add("card_balance", cardBal != 0 ? std::to_string(cardBal) : std::string());
  form.Add("plate_number", plateNumber);
  form.Add("lpr_data", lprData);
  form.Add("tracking_code", snap.trackingCode);
  form.Add("date", date);
  log_->Info("check parking rate body: ", LogSafe(form.Encode()));

  // The empty ApiClientResponse tells exchange which envelope to decode into.
  auto answer = exchange("POST", snap.baseUrl + "/api/v2/check-parking-rates", form, kCheckParkingRates,
                         cloud::ApiClientResponse{}, std::move(cancel));
  if (answer.err) {
    r.err = answer.err;
    return r;
  }
  const cloud::ApiClientResponse& resp = answer.envelope;
  cloud::LogAnswer(log_, kCheckParkingRates.answer, answer.status, resp.Code, resp.String());
  cloud::LogTiming(log_, "check parking rate start: ", start, "check parking rate finish: ",
                   "check parking rate latency: %d ms", startTs);

  // A wrong type inside "data", or amounts that cannot be charged, make the
  // answer undecodable ("912"); only the plate falls back to empty text.
  if (auto err = DecodeParkingRates(resp.Code, resp.Data, r)) {
    // The caller gets the error alone, with no amounts beside it.
    r = CheckParkingRatesResult{};
    r.err = cloud::LogFailure(log_, kCheckParkingRates.decode, err);
    return r;
  }
  // The code in the body decides, while answer.status is only logged. With another code the fields
  // stay filled next to the error: a decoded 611 answer returns its rate and
  // CloudError::Code(611), so callers can use both.
  if (resp.Code == 200) {
    log_->Info("Check parking rate success ", LogSafe(r.qris));
  } else {
    r.err = CloudError::Code(resp.Code);
  }
  return r;
}

// Reports the exit of a transaction. Unlike the rate check it takes no stop token, so a caller
// cannot cancel it through this method.
GateOutResult ApiClient::GateOut(const GateOutRequest& out) {
  GateOutResult r;
  const int64_t startTs = GetTimestamp();
  const std::string start = GetTimeStr();
  Snapshot snap = snapshot();

  cloud::Form form;
  form.Add("source", "MANLESS");
  form.Add("gate_id", out.GateID);
  form.Add("transaction_id", out.TransactionID);
  form.Add("plate_number", out.PlateNumber);
  form.Add("tracking_code", snap.trackingCode);
  form.Add("date", out.Date);
  form.Add("scan_date", out.OutDate);
  // The card type decides for all three card fields: without it, a card number or settlement in
  // the request is not sent.
  if (!out.PaymentCardType.empty()) {
    form.Add("paymentcard_type", out.PaymentCardType);
    form.Add("paymentcard_number", out.PaymentCardNumber);
    form.Add("transaction_data", out.Settlement);
  }
  if (!out.QR.empty()) form.Add("qrcash", out.QR);
  log_->Info("gate out body: ", LogSafe(form.Encode()));

  auto answer = exchange("POST", snap.baseUrl + "/api/v2/gate/out", form, kGateOut, cloud::ApiClientResponse{});
  if (answer.err) {
    r.err = answer.err;
    return r;
  }
  const cloud::ApiClientResponse& resp = answer.envelope;
  cloud::LogAnswer(log_, kGateOut.answer, answer.status, resp.Code, resp.String());
  cloud::LogTiming(log_, "gate out start: ", start, "gate out finish: ", "gate out latency: %d ms", startTs);

  // The error carries the code from the body, not the status tested here: status 500 with body
  // code 613 gives CloudError::Code(613).
  if (answer.status != 200) {
    r.err = CloudError::Code(resp.Code);
    return r;
  }
  // An absent or null id passes this check and becomes empty text below; only a value of another
  // type is an error.
  if (auto err = cloudjson::CheckDataTypes(resp.Data, {{"transaction_id", DataKind::Text}})) {
    r.err = cloud::LogFailure(log_, kGateOut.decode, err);
    return r;
  }
  r.transactionId = DataText(resp.Data, "transaction_id");
  log_->Info("Gate out success");
  // Tested after the id is stored, so a refused answer can return both the id and the error.
  if (resp.Code != 200) r.err = CloudError::Code(resp.Code);
  return r;
}

// Asks for the QRIS text of a transaction. The checks run from the outside in: exchange, body
// code, presence of "data", type, then presence of the value. r.qris is set only when all of them
// pass.
GenerateQRISResult ApiClient::GenerateQRIS(std::stop_token cancel, const std::string& trxId, const std::string& gateId,
                                           const std::string& date) {
  GenerateQRISResult r;
  const int64_t startTs = GetTimestamp();
  const std::string start = GetTimeStr();
  Snapshot snap = snapshot();

  cloud::Form form;
  form.Add("source", "MANLESS");
  form.Add("transaction_id", trxId);
  form.Add("gate_id", gateId);
  form.Add("date", date);
  auto answer = exchange("POST", snap.baseUrl + "/api/v2/gate/generate-qris", form, kGenerateQRIS,
                         cloud::ApiClientResponse{}, std::move(cancel));
  if (answer.err) {
    r.err = answer.err;
    return r;
  }
  const cloud::ApiClientResponse& resp = answer.envelope;
  log_->Info("generate QRIS body: ", LogSafe(form.Encode()));
  cloud::LogAnswer(log_, kGenerateQRIS.answer, answer.status, resp.Code, resp.String());
  cloud::LogTiming(log_, "generate QRIS rate start: ", start, "generate QRIS finish: ", "generate QRIS latency: %d ms",
                   startTs);

  if (resp.Code != 200) {
    r.err = CloudError::Code(resp.Code);
    return r;
  }
  // An err with code 200 from this method thus means that "data" was missing, not that the call
  // succeeded.
  if (resp.Data.is_null()) {
    log_->Error("Data is nill");
    r.err = CloudError::Code(200);
    return r;
  }
  if (auto err = cloudjson::CheckDataTypes(resp.Data, {{"qris_value", DataKind::Text}})) {
    r.err = cloud::LogFailure(log_, kGenerateQRIS.decode, err);
    return r;
  }
  // CheckDataTypes lets an absent or null value through, so presence needs its own test. This
  // error is a plain Err without a cloud code.
  if (!DataValue(resp.Data, "qris_value")) {
    log_->Error("qris value is null");
    r.err = Err("qris value is nill");
    return r;
  }
  r.qris = DataText(resp.Data, "qris_value");
  log_->Info("Generate QRIS success");
  return r;
}

// Asks for the payment state of a transaction. It decodes into ResponseWithData, which has no
// token.
CheckXenditStatusResult ApiClient::CheckXenditStatus(const std::string& trxID) {
  CheckXenditStatusResult r;
  const int64_t startTs = GetTimestamp();
  const std::string start = GetTimeStr();
  Snapshot snap = snapshot();

  cloud::Form form;
  form.Add("source", "MANLESS");
  form.Add("transaction_id", trxID);
  log_->Info("check xendit status body: ", LogSafe(form.Encode()));

  auto answer = exchange("POST", snap.baseUrl + "/api/v2/gate/check-xendit-status", form, kCheckXenditStatus,
                         cloud::ResponseWithData{});
  if (answer.err) {
    r.err = answer.err;
    return r;
  }
  const cloud::ResponseWithData& resp = answer.envelope;
  cloud::LogAnswer(log_, kCheckXenditStatus.answer, answer.status, resp.Code, resp.String());
  cloud::LogTiming(log_, "check xendit status start: ", start, "check xendit status finish: ",
                   "check xendit status latency: %d ms", startTs);

  if (auto err = cloudjson::CheckDataTypes(resp.Data, {{"transaction_id", DataKind::Text}})) {
    r.err = cloud::LogFailure(log_, kCheckXenditStatus.decode, err);
    return r;
  }
  // Id and code are stored before the code is judged, so they are also there when err is set by
  // the code. After a failed exchange or a wrong type neither is filled.
  r.transactionId = DataText(resp.Data, "transaction_id");
  r.code = resp.Code;
  // 404 is an expected outcome here and sets no error, so callers must read r.code to tell it from
  // 200.
  if (resp.Code == 200 || resp.Code == 404) {
    log_->Infof("Check xendit status: %s", LogSafe(resp.Message));
  } else {
    log_->Errorf("Check xendit status: %s", LogSafe(resp.Message));
    r.err = CloudError::Code(resp.Code);
  }
  return r;
}

}  // namespace manless
