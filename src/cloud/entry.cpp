// Entry-side calls: plate check, gate in, cancel gate in, member lock.
#include "cloud/client.h"
#include "cloud/envelope.h"
#include "foundation/strings.h"
#include "foundation/timeutil.h"

namespace manless {

using cloudjson::DataKind;
using cloudjson::DataText;
using cloudjson::DataValue;
using cloudjson::Json;

namespace {
Error codeError(int64_t code) { return Err(std::to_string(code)); }
}  // namespace

CheckLPRResult ApiClient::CheckLPR(const std::string& gateId, const std::string& gateType,
                                   const std::string& vehicleType, const std::string& plate_number,
                                   const std::string& date) {
  CheckLPRResult r;
  const int64_t startTs = GetTimestamp();
  const std::string start = GetTimeStr();
  Snapshot snap = snapshot();

  cloud::Form form;
  form.Add("source", "MANLESS");
  form.Add("gate_id", gateId);
  form.Add("vehicle_type", vehicleType);
  form.Add("plate_number", plate_number);
  form.Add("date", date);
  form.Add("tracking_code", snap.trackingCode);
  log_->Info("Check LPR gate id ", gateId);
  log_->Info("Check LPR ", gateType);
  log_->Info("check lpr body: ", form.Encode());

  // Any other gate type leaves the URL empty: the send fails without traffic.
  std::string url;
  if (gateType == "in") url = snap.baseUrl + "/api/v2/gate/in/check-lpr";
  if (gateType == "out") url = snap.baseUrl + "/api/v2/gate/out/check-lpr";

  cloud::Sent sent = sendForm("POST", url, form);
  if (sent.failure == cloud::Failure::Build) {
    log_->Error("Check LPR failed ", *sent.err);
    r.err = sent.err;
    return r;
  }
  if (sent.failure == cloud::Failure::Transport) {
    log_->Error("Check LPR failed1 ", *sent.err);
    r.err = sent.err;
    return r;
  }
  cloud::ApiClientResponse resp;
  if (auto err = cloud::DecodeApiClientResponse(sent.response.body, resp)) {
    log_->Info("Check LPR failed2 ", *err);
    r.err = err;
    return r;
  }
  cloud::LogAnswer(log_, "Check LPR Status Code: ", sent.response.status, "Check LPR err code ", resp.Code,
                   "Check LPR response: %v", resp.String());
  if (sent.response.status != 200) {
    r.err = codeError(resp.Code);
    return r;
  }
  if (resp.Data.is_null()) {
    log_->Error("Data is nill");
    log_->Error(resp.Message);
    r.err = codeError(resp.Code);
    return r;
  }
  const Json& data = resp.Data;
  // A value of the wrong type makes the answer unreadable as a whole.
  if (auto err = cloudjson::CheckDataTypes(data, {{"transaction_id", DataKind::Text},
                                                  {"plate_number", DataKind::Text},
                                                  {"lpr_data", DataKind::Text},
                                                  {"member_name", DataKind::Text},
                                                  {"image", DataKind::Image},
                                                  {"lpr_detected", DataKind::Number},
                                                  {"is_member", DataKind::Number},
                                                  {"is_membership", DataKind::Number}})) {
    log_->Info("Check LPR failed2 ", *err);
    r.err = err;
    return r;
  }

  if (DataValue(data, "transaction_id"))
    r.trxId = DataText(data, "transaction_id");
  else
    log_->Error("Data[transaction] is null");
  if (DataValue(data, "plate_number"))
    r.plateNumber = DataText(data, "plate_number");
  else
    log_->Error("Data[plate_number] is null");
  r.lprData = DataText(data, "lpr_data");
  if (ToLower(resp.Message) == "ambulance") r.vehicleTypeResp = resp.Message;

  cloud::LPRData lpr;
  if (auto err = cloud::DecodeLPRData(r.lprData, lpr)) {
    log_->Error("Failed to unmarshal lpr data: ", *err);
    CheckLPRResult partial;
    partial.trxId = r.trxId;
    partial.plateNumber = r.plateNumber;
    partial.lprData = r.lprData;
    partial.vehicleTypeResp = r.vehicleTypeResp;
    partial.err = err;
    return partial;
  }
  r.confidenceLPR = lpr.Confidence;

  if (DataValue(data, "member_name"))
    r.nameMember = DataText(data, "member_name");
  else
    log_->Info("transaction non member");
  cloudjson::Images img = cloudjson::DataImages(data);
  r.lpImage = img.licensePlate;
  r.vehicleImage = img.vehicle;
  r.faceImage = img.face;

  // The three flags must be in a readable answer; a missing one reads as
  // false and keeps a success code from counting as success.
  Error missingFlag;
  auto flag = [&](const char* key) {
    const Json* v = DataValue(data, key);
    if (!v) {
      log_->Errorf("Data[%s] is null", key);
      if (!missingFlag) missingFlag = Err(Sprintf("data[%s] is null", key));
      return false;
    }
    return v->get<double>() > 0;
  };
  r.lprDetected = flag("lpr_detected");
  r.isMember = flag("is_member");
  r.isMembership = flag("is_membership");

  log_->Info("Check LPR success");
  cloud::LogTiming(log_, "LPR check start: ", start, "LPR check finish: ", "check lpr latency: %d ms", startTs);
  if (resp.Code != 200)
    r.err = codeError(resp.Code);
  else
    r.err = missingFlag;
  return r;
}

GateInResult ApiClient::GateIn(const std::string& gateId, const std::string& credType, const std::string& credData,
                               const std::string& vehicleType, const std::string& lprData, const std::string& trxId,
                               const std::string& plate_number, const std::string& date) {
  GateInResult r;
  const int64_t startTs = GetTimestamp();
  const std::string start = GetTimeStr();
  Snapshot snap = snapshot();

  cloud::Form form;
  form.Add("source", "MANLESS");
  form.Add("gate_id", gateId);
  form.Add("ticket_id", credData);
  form.Add("credentials_type", credType);
  form.Add("vehicle_type", vehicleType);
  form.Add("lpr_data", lprData);
  form.Add("transaction_id", trxId);
  form.Add("plate_number", plate_number);
  form.Add("date", date);
  form.Add("tracking_code", snap.trackingCode);
  log_->Info("gate in body: ", form.Encode());

  cloud::Sent sent = sendForm("POST", snap.baseUrl + "/api/v2/gate/in", form);
  if (sent.failure == cloud::Failure::Build) {
    log_->Error("Gate in failed 1");
    r.err = sent.err;
    return r;
  }
  if (sent.failure == cloud::Failure::Transport) {
    log_->Error("Gate in failed 1 : ", *sent.err);
    r.err = sent.err;
    return r;
  }
  cloud::ApiClientResponse resp;
  if (auto err = cloud::DecodeApiClientResponse(sent.response.body, resp)) {
    log_->Error("Gate in failed 2: ", *err);
    r.err = err;
    return r;
  }
  cloud::LogAnswer(log_, "Gate In Status Code: ", sent.response.status, "Gate In err code ", resp.Code,
                   "Gate In response: %v", resp.String());
  cloud::LogTiming(log_, "gate in start: ", start, "gate in finish: ", "gate in latency: %d ms", startTs);
  if (sent.response.status != 200) {
    r.err = codeError(resp.Code);
    return r;
  }

  const Json& data = resp.Data;
  if (auto err = cloudjson::CheckDataTypes(data, {{"ticket_id", DataKind::Text},
                                                  {"card_balance_status", DataKind::Number},
                                                  {"plate_number", DataKind::Text},
                                                  {"image", DataKind::Image},
                                                  {"member_name", DataKind::Text},
                                                  {"in_date", DataKind::Text}})) {
    log_->Error("Gate in failed 2: ", *err);
    r.err = err;
    return r;
  }

  if (!DataValue(data, "ticket_id")) {
    log_->Error("Gate in failed : there is no ticket id");
    r.err = codeError(resp.Code);
    return r;
  }
  const std::string ticketId = DataText(data, "ticket_id");
  const Json* balance = DataValue(data, "card_balance_status");
  const bool cardBalStatus = balance ? balance->get<double>() > 0 : true;

  if (!DataValue(data, "plate_number")) {
    log_->Error("Gate in failed : there is no plate number");
    r.ticketId = ticketId;
    r.cardBalStatus = cardBalStatus;
    r.err = Err("there is no plate number");
    return r;
  }
  const std::string plateNumber = DataText(data, "plate_number");

  const Json* image = DataValue(data, "image");
  if (!image) {
    log_->Error("Gate in failed : there is no lpr data");
    r.ticketId = ticketId;
    r.plateNumber = plateNumber;
    r.cardBalStatus = cardBalStatus;
    r.err = Err("there is no lpr data");
    return r;
  }

  r.ticketId = ticketId;
  r.plateNumber = plateNumber;
  r.cardBalStatus = cardBalStatus;
  if (DataValue(data, "member_name"))
    r.nameMember = DataText(data, "member_name");
  else
    log_->Info("transaction non member");
  r.inDate = DataText(data, "in_date");
  cloudjson::Images img = cloudjson::DataImages(data);
  r.lpImage = img.licensePlate;
  r.vhImage = img.vehicle;
  r.fcImage = img.face;
  log_->Infof("%v", cloudjson::ValueText(*image));

  if (resp.Code == 200) {
    log_->Info("Gate in success");
  } else {
    r.err = codeError(resp.Code);
  }
  return r;
}

Error ApiClient::CancelGateIn(const std::string& trxId, const std::string& gateId) {
  const int64_t startTs = GetTimestamp();
  const std::string start = GetTimeStr();
  Snapshot snap = snapshot();

  cloud::Form form;
  form.Add("source", "MANLESS");
  form.Add("transaction_id", trxId);
  form.Add("gate_id", gateId);
  cloud::Sent sent = sendForm("POST", snap.baseUrl + "/api/v2/gate/delete-transaction", form);
  if (sent.failure == cloud::Failure::Build) {
    log_->Error("cancel gate in failed, ", *sent.err);
    return sent.err;
  }
  if (sent.failure == cloud::Failure::Transport) {
    log_->Error("cancel gate in failed 2, ", *sent.err);
    return sent.err;
  }
  cloud::ApiClientResponse resp;
  if (auto err = cloud::DecodeApiClientResponse(sent.response.body, resp)) {
    log_->Error("cancel gate in failed 2, ", *err);
    return err;
  }
  log_->Info("cancel gate in body: ", form.Encode());
  cloud::LogAnswer(log_, "cancel gate in Status Code: ", sent.response.status, "cancel gate in err code ",
                   resp.Code, "cancel gate in response: %v", resp.String());
  cloud::LogTiming(log_, "cancel gate in rate start: ", start, "cancel gate in finish: ",
                   "cancel gate in latency: %d ms", startTs);
  if (resp.Code != 200) return codeError(resp.Code);
  if (resp.Data.is_null()) {
    log_->Error("Data is nil");
    return Err("data is nil");
  }
  log_->Info("cancel gate in success");
  return std::nullopt;
}

Error ApiClient::MemberLock(const std::string& trxId, const std::string& date, const std::string& gateId) {
  const int64_t startTs = GetTimestamp();
  const std::string start = GetTimeStr();
  Snapshot snap = snapshot();

  cloud::Form form;
  form.Add("source", "MANLESS");
  form.Add("transaction_id", trxId);
  form.Add("gate_id", gateId);
  form.Add("date", date);
  cloud::Sent sent = sendForm("POST", snap.baseUrl + "/api/v2/trigger-member-notification", form);
  if (sent.failure == cloud::Failure::Build) {
    log_->Error(*sent.err);
    return sent.err;
  }
  if (sent.failure == cloud::Failure::Transport) {
    log_->Error("Member lock failed 2, ", *sent.err);
    return sent.err;
  }
  cloud::Response resp;
  if (auto err = cloud::DecodeResponse(sent.response.body, false, resp)) {
    log_->Error("Member lock failed 2, ", *err);
    return err;
  }
  cloud::LogAnswer(log_, "Member Lock Status Code: ", sent.response.status, "Member Lock err code ", resp.Code,
                   "Member Lock response: %v", resp.String());
  cloud::LogTiming(log_, "member lock trigger start: ", start, "member lock trigger finish: ",
                   "member lock trigger latency: %d ms", startTs);
  if (resp.Code != 200) return codeError(resp.Code);
  log_->Info("Member lock trigger success");
  return std::nullopt;
}

}  // namespace manless
