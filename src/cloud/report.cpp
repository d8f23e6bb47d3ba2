// Calls that report to operators and monitoring: help requests, passage
// milestones, passage confirmations and gate logs for the log bridge.
#include <nlohmann/json.hpp>

#include "cloud/client.h"
#include "cloud/envelope.h"
#include "foundation/strings.h"
#include "foundation/timeutil.h"

namespace manless {

namespace {
// Carries the envelope's own code to the caller, for an exchange that worked but was answered with
// something other than 200.
CloudError codeError(int64_t code) { return CloudError::Code(code); }

// Log texts for one call, by the step that failed. In `answer` the first two are plain prefixes,
// while the third is a format whose %v takes the envelope text.
constexpr cloud::CallLines kAskHelp{
    .build = {"Ask help failed 1, "},
    .transport = {"Ask help failed 2, "},
    .decode = {"Ask help failed 3, "},
    .answer = {"Ask Help Status Code: ", "Ask Help err code ", "Ask Help response: %v"},
};

constexpr cloud::CallLines kLifeCycleTracking{
    .build = {"Life Cycle Tracking failed, "},
    .transport = {"Life Cycle Trackingfailed 2, "},
    .decode = {"Life Cycle Tracking failed 2, "},
    .answer = {"Life Cycle Tracking Status Code: ", "Life Cycle Tracking err code ",
               "Life Cycle Tracking response: %v"},
};

constexpr cloud::CallLines kGateResponse{
    .build = {"Gate Response failed, "},
    .transport = {"Gate Response failed 2, "},
    .decode = {"Gate In Response failed 2, "},
    .answer = {"Gate Response Status Code: ", "Gate Response err code ", "Gate Response response: %v"},
};
}  // namespace

// The pattern shared with the two calls below: a failed exchange returns its own error, a decoded
// answer is logged, and then a code other than 200 becomes a code error.
CloudError ApiClient::AskHelp(const AskHelpRequest& help) {
  // Both marks are taken before the form is built; the latency is logged for refused answers too,
  // since LogTiming runs before the code is checked.
  const int64_t startTs = GetTimestamp();
  const std::string start = GetTimeStr();
  Snapshot snap = snapshot();

  cloud::Form form;
  form.Add("source", "MANLESS");
  form.Add("gate_id", help.GateID);
  form.Add("type", help.Type);
  // Title and message are left out when empty; the other fields are sent even without a value.
  if (!help.Title.empty()) form.Add("title", help.Title);
  if (!help.Message.empty()) form.Add("message", help.Message);
  // The ask-help form carries the type twice, before and after the texts.
  form.Add("type", help.Type);
  form.Add("lpr_data", help.Lpr);
  form.Add("ticket_id", help.TicketID);
  form.Add("transaction_id", help.TransactionID);
  form.Add("date", help.Date);
  // Logged before the exchange, so the request is on record even when sending fails.
  log_->Info("ask help body: ", LogSafe(form.Encode()));

  cloud::Response withToken;
  withToken.WithToken = true;  // only this answer carries a token
  auto answer = exchange("POST", snap.baseUrl + "/api/v2/gate/ask-help", form, kAskHelp, std::move(withToken));
  if (answer.err) return answer.err;
  const cloud::Response& resp = answer.envelope;
  cloud::LogAnswer(log_, kAskHelp.answer, answer.status, resp.Code, resp.String());
  cloud::LogTiming(log_, "ask help start: ", start, "ask help finish: ", "ask help latency: %d ms", startTs);
  // Decided by the code inside the envelope; the HTTP status is only logged.
  if (resp.Code != 200) return codeError(resp.Code);
  log_->Info("Ask help success");
  return std::nullopt;
}

CloudError ApiClient::LifeCycleTracking(const LifeCycleTrackingRequest& request) {
  Snapshot snap = snapshot();
  cloud::Form form;
  form.Add("source", "MANLESS");
  form.Add("tracking_id", request.TrackingID);
  form.Add("gate_id", request.GateID);
  form.Add("tracking_code", request.TrackingCode);
  form.Add("order", request.Order);
  form.Add("description", request.Description);
  // Stamped when the form is built, unlike AskHelp, which sends the date held in its request.
  form.Add("date", GetTimeStr());

  auto answer = exchange("POST", snap.baseUrl + "/api/v2/gate/log/tracking", form, kLifeCycleTracking,
                         cloud::Response{});
  if (answer.err) return answer.err;
  const cloud::Response& resp = answer.envelope;
  cloud::LogAnswer(log_, kLifeCycleTracking.answer, answer.status, resp.Code, resp.String());
  if (resp.Code != 200) return codeError(resp.Code);
  log_->Info("Life Cycle Tracking success");
  return std::nullopt;
}

// gateType selects the endpoint: "in" posts to /api/v2/gate/in/response. The transaction id
// travels in the form as "id".
CloudError ApiClient::GateResponse(const std::string& gateType, const std::string& transactionId) {
  Snapshot snap = snapshot();
  cloud::Form form;
  form.Add("source", "MANLESS");
  form.Add("id", transactionId);
  form.Add("date", GetTimeStr());

  auto answer = exchange("POST", snap.baseUrl + "/api/v2/gate/" + gateType + "/response", form, kGateResponse,
                         cloud::Response{});
  if (answer.err) return answer.err;
  const cloud::Response& resp = answer.envelope;
  cloud::LogAnswer(log_, kGateResponse.answer, answer.status, resp.Code, resp.String());
  if (resp.Code != 200) return codeError(resp.Code);
  log_->Info("Gate Response success");
  return std::nullopt;
}

// Sends the records as one JSON body to the bridge's base URL, using cloud::Send directly instead
// of exchange. It logs nothing itself; the returned text alone tells which step failed.
Error ApiClient::SendLog(const std::string& gateId, const std::vector<GateLogRecord>& data) {
  Snapshot snap = snapshot();
  std::string body;
  // The JSON library reports trouble by throwing; the catch turns that into an ordinary Error for
  // the caller.
  try {
    // ordered_json keeps the keys in the order written, where plain json would sort them. Starting
    // from array() makes an empty `data` go out as [] and not as null.
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    for (const auto& rec : data)
      records.push_back({{"tag", rec.Tag}, {"timestamp", rec.Timestamp}, {"message", rec.Message}});
    // A list of name and value pairs becomes an object, so gate G1 without records gives
    // {"gate":"G1","data":[]}.
    nlohmann::ordered_json request = {{"gate", gateId}, {"data", std::move(records)}};
    // Invalid UTF-8 in a record is replaced rather than refused.
    body = request.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Err(Sprintf("error marshaling data: %v", e.what()));
  }

  HttpRequest req;
  req.method = "POST";
  req.url = snap.bridgeBaseUrl + "/api/gate_log";
  req.body = std::move(body);
  req.hasBody = true;
  req.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}, {"Authorization", bearer()}};
  cloud::Sent sent = cloud::Send(client_, req);
  // The failure must be checked before the body is read, because Send fills the response only on
  // success.
  if (sent.failure == cloud::Failure::Build) return Err(Sprintf("error creating request: %v", *sent.err));
  if (sent.failure == cloud::Failure::Transport) return Err(Sprintf("error sending request: %v", *sent.err));
  // Decoded only to learn whether the answer is readable; its contents are not used afterwards.
  cloud::BridgeResponse resp;
  if (auto err = cloud::DecodeBridgeResponse(sent.response.body, resp))
    return Err(Sprintf("error decoding response JSON: %v", *err));
  return std::nullopt;
}

}  // namespace manless
