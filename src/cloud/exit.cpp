// Exit-side calls: parking rate, gate out, QRIS generation and its status.
#include "cloud/client.h"
#include "cloud/envelope.h"
#include "foundation/timeutil.h"

namespace manless {

using cloudjson::DataKind;
using cloudjson::DataText;
using cloudjson::DataValue;
using cloudjson::Json;

namespace {
Error codeError(int64_t code) { return Err(std::to_string(code)); }
}  // namespace

CheckParkingRatesResult ApiClient::CheckParkingRates(const std::string& gateId, const std::string& ticketId,
                                                     int64_t cardBal, const std::string& plateNumber,
                                                     const std::string& lprData, const std::string& date) {
  CheckParkingRatesResult r;
  const int64_t startTs = GetTimestamp();
  const std::string start = GetTimeStr();
  Snapshot snap = snapshot();

  cloud::Form form;
  form.Add("source", "MANLESS");
  form.Add("gate_id", gateId);
  form.Add("ticket_id", ticketId);
  form.Add("card_balance", cardBal != 0 ? std::to_string(cardBal) : std::string());
  form.Add("plate_number", plateNumber);
  form.Add("lpr_data", lprData);
  form.Add("tracking_code", snap.trackingCode);
  form.Add("date", date);
  log_->Info("check parking rate body: ", form.Encode());

  cloud::Sent sent = sendForm("POST", snap.baseUrl + "/api/v2/check-parking-rates", form);
  if (sent.failure == cloud::Failure::Build) {
    log_->Error(*sent.err);
    r.err = sent.err;
    return r;
  }
  if (sent.failure == cloud::Failure::Transport) {
    log_->Error("Check parking rate failed 1: ", *sent.err);
    r.err = Err("911");
    return r;
  }
  cloud::ApiClientResponse resp;
  if (auto err = cloud::DecodeApiClientResponse(sent.response.body, resp)) {
    log_->Error("Check parking rate failed 2: ", *err);
    r.err = Err("912");
    return r;
  }
  cloud::LogAnswer(log_, "Check Parking Rate Status Code: ", sent.response.status, "Check Parking Rate err code ",
                   resp.Code, "Check Parking Rate response: %v", resp.String());
  cloud::LogTiming(log_, "check parking rate start: ", start, "check parking rate finish: ",
                   "check parking rate latency: %d ms", startTs);

  const Json& data = resp.Data;
  // A wrong type inside "data" makes the answer undecodable ("912"); only the
  // plate falls back to empty text.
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
    log_->Error("Check parking rate failed 2: ", *err);
    r.err = Err("912");
    return r;
  }
  if (DataValue(data, "in_date")) r.ti = CloudTimeOrZero(DataText(data, "in_date"));
  if (DataValue(data, "out_date")) r.to = CloudTimeOrZero(DataText(data, "out_date"));
  r.pr = ParseAmount(DataText(data, "parking_rate"));
  r.fine = ParseAmount(DataText(data, "amount_fine"));
  r.eWalletBalance = ParseAmount(DataText(data, "ewallet_balance"));
  r.qris = DataText(data, "qris_value");
  r.trxId = DataText(data, "transaction_id");
  r.lp = DataText(data, "plate_number");
  cloudjson::Images img = cloudjson::DataImages(data);
  r.lpImage = img.licensePlate;
  r.vehicleImage = img.vehicle;
  r.faceImage = img.face;
  r.eWalletType = DataText(data, "ewallet_name");
  r.nameMember = DataText(data, "member_name");

  if (resp.Code == 200) {
    log_->Info("Check parking rate success ", r.qris);
  } else {
    r.err = codeError(resp.Code);
  }
  return r;
}

GateOutResult ApiClient::GateOut(const std::string& gateId, const std::string& trxId, const std::string& settlement,
                                 const std::string& paymentcardType, const std::string& paymentcardNumber,
                                 const std::string& plateNumber, const std::string& qr, const std::string& date,
                                 const std::string& outDate) {
  GateOutResult r;
  const int64_t startTs = GetTimestamp();
  const std::string start = GetTimeStr();
  Snapshot snap = snapshot();

  cloud::Form form;
  form.Add("source", "MANLESS");
  form.Add("gate_id", gateId);
  form.Add("transaction_id", trxId);
  form.Add("plate_number", plateNumber);
  form.Add("tracking_code", snap.trackingCode);
  form.Add("date", date);
  form.Add("scan_date", outDate);
  if (!paymentcardType.empty()) {
    form.Add("paymentcard_type", paymentcardType);
    form.Add("paymentcard_number", paymentcardNumber);
    form.Add("transaction_data", settlement);
  }
  if (!qr.empty()) form.Add("qrcash", qr);
  log_->Info("gate out body: ", form.Encode());

  cloud::Sent sent = sendForm("POST", snap.baseUrl + "/api/v2/gate/out", form);
  if (sent.failure == cloud::Failure::Build) {
    log_->Error("Gate out failed: ", *sent.err);
    r.err = sent.err;
    return r;
  }
  if (sent.failure == cloud::Failure::Transport) {
    log_->Error("Gate out failed: 911");
    r.err = sent.err;
    return r;
  }
  cloud::ApiClientResponse resp;
  if (auto err = cloud::DecodeApiClientResponse(sent.response.body, resp)) {
    log_->Error("Gate out failed: 912");
    r.err = err;
    return r;
  }
  cloud::LogAnswer(log_, "Gate Out Status Code: ", sent.response.status, "Gate Out err code ", resp.Code,
                   "Gate Outresponse: %v", resp.String());
  cloud::LogTiming(log_, "gate out start: ", start, "gate out finish: ", "gate out latency: %d ms", startTs);

  if (sent.response.status != 200) {
    r.err = codeError(resp.Code);
    return r;
  }
  if (auto err = cloudjson::CheckDataTypes(resp.Data, {{"transaction_id", DataKind::Text}})) {
    log_->Error("Gate out failed: 912");
    r.err = err;
    return r;
  }
  r.transactionId = DataText(resp.Data, "transaction_id");
  log_->Info("Gate out success");
  if (resp.Code != 200) r.err = codeError(resp.Code);
  return r;
}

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
  cloud::Sent sent = sendForm("POST", snap.baseUrl + "/api/v2/gate/generate-qris", form, std::move(cancel));
  if (sent.failure == cloud::Failure::Build) {
    log_->Error("Generate QRIS failed, ", *sent.err);
    r.err = sent.err;
    return r;
  }
  if (sent.failure == cloud::Failure::Transport) {
    log_->Error("Generate QRIS failed 2, ", *sent.err);
    r.err = sent.err;
    return r;
  }
  cloud::ApiClientResponse resp;
  if (auto err = cloud::DecodeApiClientResponse(sent.response.body, resp)) {
    log_->Error("Generate QRIS failed 2, ", *err);
    r.err = err;
    return r;
  }
  log_->Info("generate QRIS body: ", form.Encode());
  cloud::LogAnswer(log_, "generate QRIS Status Code: ", sent.response.status, "generate QRIS err code ", resp.Code,
                   "generate QRIS response: %v", resp.String());
  cloud::LogTiming(log_, "generate QRIS rate start: ", start, "generate QRIS finish: ", "generate QRIS latency: %d ms",
                   startTs);

  if (resp.Code != 200) {
    r.err = codeError(resp.Code);
    return r;
  }
  if (resp.Data.is_null()) {
    log_->Error("Data is nill");
    r.err = Err("200");
    return r;
  }
  if (auto err = cloudjson::CheckDataTypes(resp.Data, {{"qris_value", DataKind::Text}})) {
    log_->Error("Generate QRIS failed 2, ", *err);
    r.err = err;
    return r;
  }
  if (!DataValue(resp.Data, "qris_value")) {
    log_->Error("qris value is null");
    r.err = Err("qris value is nill");
    return r;
  }
  r.qris = DataText(resp.Data, "qris_value");
  log_->Info("Generate QRIS success");
  return r;
}

CheckXenditStatusResult ApiClient::CheckXenditStatus(const std::string& trxID) {
  CheckXenditStatusResult r;
  const int64_t startTs = GetTimestamp();
  const std::string start = GetTimeStr();
  Snapshot snap = snapshot();

  cloud::Form form;
  form.Add("source", "MANLESS");
  form.Add("transaction_id", trxID);
  log_->Info("check xendit status body: ", form.Encode());

  cloud::Sent sent = sendForm("POST", snap.baseUrl + "/api/v2/gate/check-xendit-status", form);
  if (sent.failure != cloud::Failure::None) {
    log_->Error("Check xendit status failed: ", *sent.err);
    r.err = sent.err;
    return r;
  }
  cloud::ResponseWithData resp;
  if (auto err = cloud::DecodeResponseWithData(sent.response.body, resp)) {
    log_->Error("Check xendit status failed: ", *err);
    r.err = err;
    return r;
  }
  cloud::LogAnswer(log_, "check xendit status Status Code: ", sent.response.status, "check xendit status err code ",
                   resp.Code, "check xendit status response: %v", resp.String());
  cloud::LogTiming(log_, "check xendit status start: ", start, "check xendit status finish: ",
                   "check xendit status latency: %d ms", startTs);

  if (auto err = cloudjson::CheckDataTypes(resp.Data, {{"transaction_id", DataKind::Text}})) {
    log_->Error("Check xendit status failed: ", *err);
    r.err = err;
    return r;
  }
  r.transactionId = DataText(resp.Data, "transaction_id");
  r.code = resp.Code;
  if (resp.Code == 200 || resp.Code == 404) {
    log_->Infof("Check xendit status: %s", resp.Message);
  } else {
    log_->Errorf("Check xendit status: %s", resp.Message);
    r.err = codeError(resp.Code);
  }
  return r;
}

}  // namespace manless
