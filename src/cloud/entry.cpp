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

// exchange picks the build, transport or decode text by the step that failed; the operation itself
// hands the answer texts to LogAnswer. The decode text also serves when the body decodes but its
// data has a wrong type.
constexpr cloud::CallLines kCheckLPR{
    .build = {"Check LPR failed "},
    .transport = {"Check LPR failed1 "},
    .decode = {.text = "Check LPR failed2 ", .info = true},
    .answer = {"Check LPR Status Code: ", "Check LPR err code ", "Check LPR response: %v"},
};

constexpr cloud::CallLines kGateIn{
    .build = {.text = "Gate in failed 1", .bare = true},
    .transport = {"Gate in failed 1 : "},
    .decode = {"Gate in failed 2: "},
    .answer = {"Gate In Status Code: ", "Gate In err code ", "Gate In response: %v"},
};

constexpr cloud::CallLines kCancelGateIn{
    .build = {"cancel gate in failed, "},
    .transport = {"cancel gate in failed 2, "},
    .decode = {"cancel gate in failed 2, "},
    .answer = {"cancel gate in Status Code: ", "cancel gate in err code ", "cancel gate in response: %v"},
};

constexpr cloud::CallLines kMemberLock{
    .build = {""},
    .transport = {"Member lock failed 2, "},
    .decode = {"Member lock failed 2, "},
    .answer = {"Member Lock Status Code: ", "Member Lock err code ", "Member Lock response: %v"},
};
}  // namespace

// Reads the answer in stages and returns at the first one that fails. Up to the type check a
// failure delivers only the error; from the lpr_data decoding on, the values already read go out
// with it.
CheckLPRResult ApiClient::CheckLPR(const CheckLPRRequest& request) {
  CheckLPRResult r;
  const int64_t startTs = GetTimestamp();
  const std::string start = GetTimeStr();
  Snapshot snap = snapshot();

  cloud::Form form;
  form.Add("source", "MANLESS");
  form.Add("gate_id", request.GateID);
  form.Add("vehicle_type", request.VehicleType);
  form.Add("plate_number", request.PlateNumber);
  form.Add("date", request.Date);
  form.Add("tracking_code", snap.trackingCode);
  log_->Info("Check LPR gate id ", LogSafe(request.GateID));
  log_->Info("Check LPR ", LogSafe(request.Type));
  log_->Info("check lpr body: ", LogSafe(form.Encode()));

  // Any other gate type leaves the URL empty: the send fails without traffic.
  std::string url;
  switch (ParseGateType(request.Type)) {
    case GateType::In: url = snap.baseUrl + "/api/v2/gate/in/check-lpr"; break;
    case GateType::Out: url = snap.baseUrl + "/api/v2/gate/out/check-lpr"; break;
    case GateType::Other: break;
  }

  auto answer = exchange("POST", url, form, kCheckLPR, cloud::ApiClientResponse{}, request.Cancel);
  if (answer.err) {
    r.err = answer.err;
    return r;
  }
  const cloud::ApiClientResponse& resp = answer.envelope;
  cloud::LogAnswer(log_, kCheckLPR.answer, answer.status, resp.Code, resp.String());
  // The HTTP status alone makes this a failure, but the error text is the code from the body: HTTP
  // 500 with code 411 gives "411".
  if (answer.status != 200) {
    r.err = CloudError::Code(resp.Code);
    return r;
  }
  // Without data there is nothing to deliver, so the call ends here with the backend's code as its
  // error, before any key is looked up.
  if (resp.Data.is_null()) {
    log_->Error("Data is nill");
    log_->Error(LogSafe(resp.Message));
    r.err = CloudError::Code(resp.Code);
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
    r.err = cloud::LogFailure(log_, kCheckLPR.decode, err);
    return r;
  }

  // A missing transaction id or plate number is logged but does not end the call; the field just
  // stays empty.
  if (DataValue(data, "transaction_id"))
    r.trxId = DataText(data, "transaction_id");
  else
    log_->Error("Data[transaction] is null");
  if (DataValue(data, "plate_number"))
    r.plateNumber = DataText(data, "plate_number");
  else
    log_->Error("Data[plate_number] is null");
  r.lprData = DataText(data, "lpr_data");
  // The comparison ignores case, but the message is stored as the backend spelled it, so
  // "Ambulance" keeps its capital.
  if (ToLower(resp.Message) == "ambulance") r.vehicleTypeResp = resp.Message;

  cloud::LPRData lpr;
  if (auto err = cloud::DecodeLPRData(r.lprData, lpr)) {
    log_->Error("Failed to unmarshal lpr data: ", LogSafe(*err));
    // Only these four values go out with the decoding error; confidence, member name, images and
    // flags keep their defaults.
    CheckLPRResult partial;
    partial.trxId = r.trxId;
    partial.plateNumber = r.plateNumber;
    partial.lprData = r.lprData;
    partial.vehicleTypeResp = r.vehicleTypeResp;
    // A plain Error converts to a CloudError of kind Transport, so the caller sees an unusable
    // answer and not a backend code.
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
  // Logs every missing flag but remembers only the first as the error. A number above zero reads
  // as true, so 1 gives true and 0 gives false.
  auto flag = [&](const char* key) {
    const Json* v = DataValue(data, key);
    if (!v) {
      log_->Errorf("Data[%s] is null", key);
      if (!missingFlag) missingFlag = Err(Sprintf("data[%s] is null", key));
      return false;
    }
    return v->get<double>() > 0;
  };
  // The order of these calls decides which missing flag is reported: without lpr_detected and
  // is_member the error is "data[lpr_detected] is null".
  r.lprDetected = flag("lpr_detected");
  r.isMember = flag("is_member");
  r.isMembership = flag("is_membership");

  log_->Info("Check LPR success");
  cloud::LogTiming(log_, "LPR check start: ", start, "LPR check finish: ", "check lpr latency: %d ms", startTs);
  // A code other than 200 takes precedence over a missing flag. With code 200 and all flags
  // present, missingFlag is empty and the result has no error.
  if (resp.Code != 200)
    r.err = CloudError::Code(resp.Code);
  else
    r.err = missingFlag;
  return r;
}

// Registers an entry and requires three values, tested in the order ticket_id, plate_number,
// image. Without a ticket_id only the error is returned; without one of the others the result also
// carries the values read before it and the card balance state.
GateInResult ApiClient::GateIn(const GateInRequest& in) {
  GateInResult r;
  const int64_t startTs = GetTimestamp();
  const std::string start = GetTimeStr();
  Snapshot snap = snapshot();

  cloud::Form form;
  form.Add("source", "MANLESS");
  form.Add("gate_id", in.GateID);
  // For a card entry this key carries the card number, because CredData holds it.
  form.Add("ticket_id", in.CredData);
  form.Add("credentials_type", in.CredType);
  form.Add("vehicle_type", in.VehicleType);
  form.Add("lpr_data", in.LprData);
  form.Add("transaction_id", in.TransactionID);
  form.Add("plate_number", in.PlateNumber);
  form.Add("date", in.Date);
  form.Add("tracking_code", snap.trackingCode);
  log_->Info("gate in body: ", LogSafe(form.Encode()));

  auto answer =
      exchange("POST", snap.baseUrl + "/api/v2/gate/in", form, kGateIn, cloud::ApiClientResponse{}, in.Cancel);
  if (answer.err) {
    r.err = answer.err;
    return r;
  }
  const cloud::ApiClientResponse& resp = answer.envelope;
  cloud::LogAnswer(log_, kGateIn.answer, answer.status, resp.Code, resp.String());
  // Logged before the status is judged, so the latency of a refused entry is recorded too.
  cloud::LogTiming(log_, "gate in start: ", start, "gate in finish: ", "gate in latency: %d ms", startTs);
  if (answer.status != 200) {
    r.err = CloudError::Code(resp.Code);
    return r;
  }

  const Json& data = resp.Data;
  // Must come before the reads below: get<double>() on card_balance_status would throw if the
  // value were, for example, a text.
  if (auto err = cloudjson::CheckDataTypes(data, {{"ticket_id", DataKind::Text},
                                                  {"card_balance_status", DataKind::Number},
                                                  {"plate_number", DataKind::Text},
                                                  {"image", DataKind::Image},
                                                  {"member_name", DataKind::Text},
                                                  {"in_date", DataKind::Text}})) {
    r.err = cloud::LogFailure(log_, kGateIn.decode, err);
    return r;
  }

  if (!DataValue(data, "ticket_id")) {
    log_->Error("Gate in failed : there is no ticket id");
    // Here the error is the backend's code, while the two checks below return fixed texts.
    r.err = CloudError::Code(resp.Code);
    return r;
  }
  const std::string ticketId = DataText(data, "ticket_id");
  const Json* balance = DataValue(data, "card_balance_status");
  // An absent card_balance_status counts as true; when present, 0 gives false and 1 gives true.
  const bool cardBalStatus = balance ? balance->get<double>() > 0 : true;

  if (!DataValue(data, "plate_number")) {
    log_->Error("Gate in failed : there is no plate number");
    r.ticketId = ticketId;
    r.cardBalStatus = cardBalStatus;
    // The fixed text becomes a CloudError of kind Transport, so IsCode() is false for it even
    // though the backend did answer.
    r.err = Err("there is no plate number");
    return r;
  }
  const std::string plateNumber = DataText(data, "plate_number");

  const Json* image = DataValue(data, "image");
  // The key tested is "image", although the text speaks of lpr data. Callers examine error texts,
  // so changing this one changes what they see.
  if (!image) {
    log_->Error("Gate in failed : there is no lpr data");
    r.ticketId = ticketId;
    r.plateNumber = plateNumber;
    r.cardBalStatus = cardBalStatus;
    r.err = Err("there is no lpr data");
    return r;
  }

  // From here on the required values are present, and a code other than 200 no longer holds any of
  // them back.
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
  log_->Infof("%v", LogSafe(cloudjson::ValueText(*image)));

  // The result is already filled: a complete answer with code 411 delivers ticket, plate and
  // images together with the error "411".
  if (resp.Code == 200) {
    log_->Info("Gate in success");
  } else {
    r.err = CloudError::Code(resp.Code);
  }
  return r;
}

// Asks the backend to delete the transaction. The outcome rests on the code and data of the body;
// the HTTP status is only logged.
CloudError ApiClient::CancelGateIn(const std::string& trxId, const std::string& gateId) {
  const int64_t startTs = GetTimestamp();
  const std::string start = GetTimeStr();
  Snapshot snap = snapshot();

  cloud::Form form;
  form.Add("source", "MANLESS");
  form.Add("transaction_id", trxId);
  form.Add("gate_id", gateId);
  auto answer = exchange("POST", snap.baseUrl + "/api/v2/gate/delete-transaction", form, kCancelGateIn,
                         cloud::ApiClientResponse{});
  if (answer.err) return answer.err;
  const cloud::ApiClientResponse& resp = answer.envelope;
  // Logged after the exchange, so a call that got no decodable answer leaves only its failure
  // line.
  log_->Info("cancel gate in body: ", LogSafe(form.Encode()));
  cloud::LogAnswer(log_, kCancelGateIn.answer, answer.status, resp.Code, resp.String());
  cloud::LogTiming(log_, "cancel gate in rate start: ", start, "cancel gate in finish: ",
                   "cancel gate in latency: %d ms", startTs);
  // The code is tested before the data, so "data is nil" means code 200 without data, while a
  // refusal returns its own code whether or not data came with it.
  if (resp.Code != 200) return CloudError::Code(resp.Code);
  if (resp.Data.is_null()) {
    log_->Error("Data is nil");
    return Err("data is nil");
  }
  log_->Info("cancel gate in success");
  return std::nullopt;
}

// Triggers the member notification for a transaction. It decodes into a plain Response, and the
// body's code alone decides success: 200 returns no error, and any other code is returned as the
// error without looking at further content.
CloudError ApiClient::MemberLock(const std::string& trxId, const std::string& date, const std::string& gateId) {
  const int64_t startTs = GetTimestamp();
  const std::string start = GetTimeStr();
  Snapshot snap = snapshot();

  cloud::Form form;
  form.Add("source", "MANLESS");
  form.Add("transaction_id", trxId);
  form.Add("gate_id", gateId);
  form.Add("date", date);
  auto answer = exchange("POST", snap.baseUrl + "/api/v2/trigger-member-notification", form, kMemberLock,
                         cloud::Response{});
  if (answer.err) return answer.err;
  const cloud::Response& resp = answer.envelope;
  cloud::LogAnswer(log_, kMemberLock.answer, answer.status, resp.Code, resp.String());
  cloud::LogTiming(log_, "member lock trigger start: ", start, "member lock trigger finish: ",
                   "member lock trigger latency: %d ms", startTs);
  if (resp.Code != 200) return CloudError::Code(resp.Code);
  log_->Info("Member lock trigger success");
  return std::nullopt;
}

}  // namespace manless
