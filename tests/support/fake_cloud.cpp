/*
 * Answers a gate controller's HTTP calls from state held in memory: login, the gate list with the
 * gate's parameters, one editable answer per operation path and, on a second server, the package
 * check. The constructor fills that state and then registers the handlers, which read it under mu_
 * at each request, so a test's change shows in the next answer. The setters work under the same
 * mutex. Those for operations go through op(), which expects mu_ to be held and gives an unknown
 * path an answer and a handler.
 */
#include "fake_cloud.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "foundation/gate_param_table.h"
#include "foundation/strings.h"

namespace manless::testing {

using nlohmann::json;

nlohmann::json DefaultProperties(const PropertyTargets& t) {
  // Bench values of the required parameters; which keys are required comes
  // from the parameter table, so a new required parameter without a value
  // here stops every test at once instead of ending the controller.
  using P = GateParam;
  // Keyed by the enum, so the key texts come from the table alone. The values are all text,
  // numbers included.
  const std::map<GateParam, std::string> bench = {
      {P::Loop1, "17"},
      {P::Loop2, "27"},
      {P::LimitUp, "22"},
      {P::LimitDown, "23"},
      {P::Relay1, "5"},
      {P::Relay2, "6"},
      {P::Relay3, "13"},
      {P::Relay4, "19"},
      {P::Relay5, "26"},
      {P::Emergency, "24"},
      {P::Ticket, "25"},
      {P::QREndpoint, "1"},
      {P::QRVID, "7851"},  // 0x1eab
      {P::QRPID, "3088"},  // 0x0c10
      {P::STIKey, "00112233445566778899AABBCCDDEEFF"},
      {P::STIPort, t.paymentPort},
      {P::Loop2DebouncingTime, "200"},
      {P::PrinterVID, "1046"},   // 0x0416
      {P::PrinterPID, "20497"},  // 0x5011
      {P::BridgeBaseUrl, t.bridgeUrl},
      {P::GateLockState, "unlock"},
      {P::UiBaseUrl, t.uiBaseUrl},
      {P::WebserverBaseUrl, t.webserverBaseUrl},
      {P::CheckLprDelay, "100"},
      {P::MaxOpenedGateDuration, "60"},
      {P::MaxLifeCycleDuration, "300"},
      {P::RelayOpenDuration, "200"},
      {P::RelayCloseDuration, "200"},
      {P::BaseUrl, t.cloudBaseUrl},
  };
  json p = json::object();
  for (const GateParamDef& entry : GateParamTable()) {
    // Optional parameters are left out; a test that needs one sets it with SetProperty. A value in
    // the map above for an optional parameter would have no effect.
    if (!entry.required) continue;
    auto it = bench.find(entry.id);
    if (it == bench.end()) {
      std::fprintf(stderr, "fake cloud: no bench value for the required parameter %s\n", entry.key);
      std::abort();
    }
    p[entry.key] = it->second;
  }
  // Added whenever an address is given, whether or not the table marks the parameter as required.
  if (!t.mainEngineBaseUrl.empty()) p[GateParamDefOf(P::MainEngineBaseUrl).key] = t.mainEngineBaseUrl;
  // The version files at their usual paths on the given OTA server.
  if (!t.otaBaseUrl.empty()) {
    // DefaultText works the values out from the table's own defaults with this server as the base,
    // so no path has to be repeated here.
    GateParamDefaultBases bases;
    bases.otaServer = t.otaBaseUrl;
    for (const GateParamDef& entry : GateParamTable())
      if (entry.def.base == DefaultBase::OtaServer) p[entry.key] = DefaultText(entry, bases);
  }
  return p;
}

// Returns JSON as text. It goes into the lpr_data field as a string, so a client has to parse the
// answer and then this field again.
std::string FakeCloud::DefaultLprData() {
  return json{{"detected", 1},
              {"plate_number", "B1234CD"},
              {"confidence", 0.92},
              {"camera_vehicle_value", "car"},
              {"camera_vehicle_type", "MOBIL"},
              {"camera_license_subtype", "private"},
              {"camera_face_value", ""},
              {"transaction_id", "TRX-0001"},
              {"date", "2025-03-01 07:15:02"}}
      .dump();
}

// The constructor switches all of these on; a test takes features away with SetFeature or
// RemoveFeature.
std::vector<std::string> FakeCloud::FeatureCodes() {
  return {"NFC", "STI", "VSM", "MONITOR", "PRINTER", "SPEAKER", "HELP_BTN", "INTERCOM", "QR_SCANNER", "TICKET_BTN",
          "KIVO_CUSTOM_LOGO"};
}

namespace {

json images() {
  // Loopback references: nothing in a test may reach outside the machine.
  return {{"license_plate", "http://127.0.0.1:9/img/lp/TRX-0001.jpg"},
          {"vehicle", "http://127.0.0.1:9/img/vh/TRX-0001.jpg"},
          {"face", "http://127.0.0.1:9/img/fc/TRX-0001.jpg"}};
}

// Null data leaves the "data" key out altogether: envelope(200, "Success", nullptr) has just code,
// status and message. The status stays 1 whatever the code is.
json envelope(int64_t code, const std::string& message, json data) {
  json body = {{"code", code}, {"status", 1}, {"message", message}};
  if (!data.is_null()) body["data"] = std::move(data);
  return body;
}

// The first match wins, and a missing key looks the same as an empty value.
std::string queryValue(const std::string& query, const std::string& key) {
  for (const auto& [k, v] : ParseQuery(query))
    if (k == key) return v;
  return "";
}

// The answer to a caller the cloud does not accept.
json refusal(const std::string& message) { return {{"code", 401}, {"status", 0}, {"message", message}}; }

// The gate's item of the gate list.
json gateItem(const FakeGateItem& g, const json& properties) {
  // Shared by the gate list and GateItemJson, so a test sees the item exactly as the controller
  // receives it.
  return {{"id", g.id},
          {"gate_id", g.gateId},
          {"name", g.name},
          {"type", g.type},
          {"vehicle_type", g.vehicleType},
          {"has_gate_response", g.hasGateResponse},
          {"location_id", g.locationId},
          {"location_name", g.locationName},
          {"property_list", properties}};
}

// One field of the fake's state, written or read under its mutex.
template <class T, class V>
void setLocked(std::mutex& mu, T& field, V&& value) {
  // Takes the mutex itself, so it must not be called with mu_ held: std::mutex is not recursive.
  // Setters that change two fields lock once by hand instead, so a request cannot see one new
  // value beside an old one.
  std::lock_guard<std::mutex> l(mu);
  field = std::forward<V>(value);
}

// Returns a copy, made before the lock is released, so the caller can use it while handlers and
// setters go on.
template <class T>
T getLocked(std::mutex& mu, const T& field) {
  std::lock_guard<std::mutex> l(mu);
  return field;
}

}  // namespace

// Targets arrive by value so that empty addresses can be filled in. Cloud and bridge then lead to
// cloud_, and the main engine to its own server; addresses given by the test are kept.
FakeCloud::FakeCloud(FakeGateItem gate, PropertyTargets targets) : gate_(std::move(gate)) {
  if (targets.cloudBaseUrl.empty()) targets.cloudBaseUrl = cloud_.BaseUrl();
  if (targets.bridgeUrl.empty()) targets.bridgeUrl = cloud_.BaseUrl();
  if (targets.mainEngineBaseUrl.empty()) targets.mainEngineBaseUrl = mainEngine_.BaseUrl();
  if (targets.uiBaseUrl.empty()) targets.uiBaseUrl = "http://127.0.0.1:9";
  if (targets.webserverBaseUrl.empty()) targets.webserverBaseUrl = "127.0.0.1:0";
  properties_ = DefaultProperties(targets);

  const std::string lprData = DefaultLprData();
  // The entry and exit checks start with the same answer but hold separate copies, so changing one
  // leaves the other alone.
  json lpr = {{"transaction_id", "TRX-0001"}, {"plate_number", "B1234CD"}, {"lpr_data", lprData},
              {"lpr_detected", 1},            {"is_member", 0},            {"is_membership", 0},
              {"image", images()}};
  ops_[kCheckLprIn].body = envelope(200, "Success", lpr);
  ops_[kCheckLprOut].body = envelope(200, "Success", lpr);
  ops_[kGateIn].body = envelope(200, "Success",
                                {{"ticket_id", "TICKET-0001"},
                                 {"plate_number", "B1234CD"},
                                 {"card_balance_status", 1},
                                 {"in_date", "2025-03-01 07:15:02"},
                                 {"image", images()}});
  ops_[kCancelGateIn].body = envelope(200, "Success", {{"transaction_id", "TRX-0001"}});
  ops_[kMemberLock].body = envelope(200, "Success", nullptr);
  // Amounts are text, with decimals ("5000.00") or without ("0"), and out_date has a fraction of a
  // second that in_date lacks, so a client meets both forms.
  ops_[kCheckParkingRates].body = envelope(200, "Success",
                                           {{"transaction_id", "TRX-0001"},
                                            {"plate_number", "B1234CD"},
                                            {"in_date", "2025-03-01 07:15:02"},
                                            {"out_date", "2025-03-01 09:20:05.250"},
                                            {"parking_rate", "5000.00"},
                                            {"amount_fine", "0"},
                                            {"ewallet_balance", "0"},
                                            {"ewallet_name", ""},
                                            {"qris_value", ""},
                                            {"member_name", ""},
                                            {"image", images()}});
  ops_[kGateOut].body = envelope(200, "Success", {{"transaction_id", "TRX-0001"}});
  ops_[kGenerateQris].body =
      envelope(200, "Success", {{"qris_value", "00020101021226670016ID.CO.QRIS.WWW0118FAKE0001520454995802ID6304ABCD"}});
  // Stays PENDING with code 402 however often it is asked, until the test changes the answer.
  ops_[kCheckXenditStatus].body = envelope(402, "PENDING", {{"transaction_id", "TRX-0001"}});
  ops_[kAskHelp].body = envelope(200, "Success", nullptr);
  ops_[kTracking].body = envelope(200, "Success", nullptr);
  ops_[kGateResponseIn].body = envelope(200, "Success", nullptr);
  ops_[kGateResponseOut].body = envelope(200, "Success", nullptr);
  // The gate log has a form of its own: a boolean status and no code, so it does not go through
  // envelope().
  ops_[kGateLog].body = {{"status", true}, {"message", "ok"}};

  features_ = json::array();
  for (const auto& code : FeatureCodes())
    features_.push_back({{"code", code}, {"name", code}, {"enabled", true}, {"feature_active", true}});

  // Comes after ops_ is filled, because one handler is registered for each path found there. Paths
  // added later get theirs in op().
  installHandlers();
  installPackageHandler();
}

// Stops both servers before the state that their handlers use is destroyed.
FakeCloud::~FakeCloud() {
  cloud_.Stop();
  mainEngine_.Stop();
}

void FakeCloud::installHandlers() {
  cloud_.On("POST", kLogin, [this](const RecordedRequest& r) { return login(r); });
  cloud_.On("GET", kGateList, [this](const RecordedRequest& r) { return gateList(r); });
  // Copied under the lock, then registered without it. Each handler keeps its own path and looks
  // the operation up at every request, so later changes to the answer need no new registration.
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [path, _] : ops_) paths.push_back(path);
  }
  for (const auto& path : paths)
    cloud_.On("POST", path, [this, path](const RecordedRequest& r) { return operation(path, r); });
}

void FakeCloud::installPackageHandler() {
  std::string path;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The path contains the gate id, so SetGateItem has to run this again. packageCheck describes
    // the current gate whichever path led to it.
    packagePath_ = "/api/v1/main-engine/location-package/" + gate_.gateId + "/manless";
    path = packagePath_;
  }
  mainEngine_.On("GET", path, [this](const RecordedRequest&) { return packageCheck(); });
}

std::string FakeCloud::PackagePath() const { return getLocked(mu_, packagePath_); }

// Credentials count once either one is set, and then both must match: with only a username set,
// the password must be empty. A refusal is HTTP 200 with code 401 in the body, unlike the one in
// operation(), which is HTTP 401.
Reply FakeCloud::login(const RecordedRequest& req) {
  std::lock_guard<std::mutex> l(mu_);
  bool ok = loginOk_;
  if (!username_.empty() || !password_.empty())
    ok = ok && req.FormValue("username") == username_ && req.FormValue("password") == password_;
  if (!ok) return Reply{200, refusal(loginMessage_).dump()};
  return Reply{200, json{{"code", 200}, {"status", 1}, {"message", "Login success"}, {"token", token_}}.dump()};
}

Reply FakeCloud::gateList(const RecordedRequest& req) {
  std::lock_guard<std::mutex> l(mu_);
  json list = json::array();
  for (const auto& it : itemsBefore_) list.push_back(it);
  // The gate is listed only for its own location, compared as text: for location 7, "7" matches
  // and "07" does not. Items added by the test are sent for any location.
  if (queryValue(req.query, "location_id") == std::to_string(gate_.locationId))
    list.push_back(gateItem(gate_, properties_));
  for (const auto& it : itemsAfter_) list.push_back(it);
  json body = {{"status", listStatus_}, {"message", listMessage_}, {"data", {{"gate_list", list}}}};
  return Reply{200, body.dump()};
}

// The gate log is answered without a token even when tokens are required. The check uses the
// current token_, so after SetToken a caller with the old one is refused.
Reply FakeCloud::operation(const std::string& path, const RecordedRequest& req) {
  std::lock_guard<std::mutex> l(mu_);
  if (requireToken_ && path != kGateLog && req.Header("Authorization") != "Bearer " + token_)
    return Reply{401, refusal("Unauthorized").dump()};
  const Op& o = ops_[path];
  // A raw body takes precedence over the JSON one.
  Reply reply{o.http, o.raw.empty() ? o.body.dump() : o.raw};
  // The delay is handed over with the reply; nothing sleeps here while mu_ is held.
  reply.delay = o.delay;
  return reply;
}

Reply FakeCloud::packageCheck() const {
  std::lock_guard<std::mutex> l(mu_);
  json body = {{"status", 1},
               {"code", 200},
               {"message", "success"},
               {"data",
                {{"location_id", gate_.locationId},
                 {"location_name", gate_.locationName},
                 {"gate_id", gate_.gateId},
                 {"package", package_},
                 {"features", features_},
                 {"client_properties", {{"kivo_logo", kivoLogo_}}}}}};
  return Reply{200, body.dump()};
}

// Caller holds mu_ and must finish with the returned reference before releasing it, as handlers
// read the same entry.
FakeCloud::Op& FakeCloud::op(const std::string& path) {
  auto it = ops_.find(path);
  if (it == ops_.end()) {
    // A path the fake does not know yet (for example a gate response of
    // another gate type) gets its own handler.
    it = ops_.emplace(path, Op{200, envelope(200, "Success", nullptr), "", {}}).first;
    std::string p = path;
    cloud_.On("POST", p, [this, p](const RecordedRequest& r) { return operation(p, r); });
  }
  return it->second;
}

// The message appears in refusals only, including those for wrong credentials; a successful login
// has a fixed text.
void FakeCloud::SetLoginSuccess(bool ok, std::string message) {
  std::lock_guard<std::mutex> l(mu_);
  loginOk_ = ok;
  loginMessage_ = std::move(message);
}

void FakeCloud::SetToken(std::string token) { setLocked(mu_, token_, std::move(token)); }

std::string FakeCloud::Token() const { return getLocked(mu_, token_); }

void FakeCloud::SetCredentials(std::string username, std::string password) {
  std::lock_guard<std::mutex> l(mu_);
  username_ = std::move(username);
  password_ = std::move(password);
}

void FakeCloud::SetRequireToken(bool on) { setLocked(mu_, requireToken_, on); }

FakeGateItem FakeCloud::Gate() const { return getLocked(mu_, gate_); }

// setLocked has released mu_ by the time installPackageHandler locks it again; holding it across
// both calls would deadlock.
void FakeCloud::SetGateItem(FakeGateItem item) {
  setLocked(mu_, gate_, std::move(item));
  installPackageHandler();
}

// Changes only these two fields: the gates are still listed, even with a status that reports a
// failure.
void FakeCloud::SetGateListStatus(int64_t status, std::string message) {
  std::lock_guard<std::mutex> l(mu_);
  listStatus_ = status;
  listMessage_ = std::move(message);
}

void FakeCloud::SetProperty(const std::string& key, const std::string& value) { SetPropertyJson(key, value); }

// Takes values that are not text too, such as a number or null, to try parameters of the wrong
// type.
void FakeCloud::SetPropertyJson(const std::string& key, nlohmann::json value) {
  std::lock_guard<std::mutex> l(mu_);
  properties_[key] = std::move(value);
}

void FakeCloud::RemoveProperty(const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  properties_.erase(key);
}

// Replaces every parameter, required ones included. The new value should be an object: on an
// array, for example, json throws when SetProperty or RemoveProperty later uses a key.
void FakeCloud::SetProperties(nlohmann::json list) { setLocked(mu_, properties_, std::move(list)); }

nlohmann::json FakeCloud::Properties() const { return getLocked(mu_, properties_); }

nlohmann::json FakeCloud::GateItemJson() const {
  std::lock_guard<std::mutex> l(mu_);
  return gateItem(gate_, properties_);
}

// Extra items go before or after the gate's own, so a test can show that the gate is not picked by
// its position.
void FakeCloud::AddGateItem(nlohmann::json item, bool first) {
  std::lock_guard<std::mutex> l(mu_);
  (first ? itemsBefore_ : itemsAfter_).push_back(std::move(item));
}

void FakeCloud::SetAnswer(const std::string& path, int64_t code, nlohmann::json data, std::string message,
                          int httpStatus) {
  std::lock_guard<std::mutex> l(mu_);
  Op& o = op(path);
  o.body = envelope(code, message, std::move(data));
  // Without this, an earlier SetRawBody would go on hiding the new body. A delay set before is
  // kept.
  o.raw.clear();
  o.http = httpStatus;
}

// Changes the code inside the JSON, not the HTTP status: after SetCode(path, 402) the HTTP status
// is what it was. Has no visible effect while a raw body is set.
void FakeCloud::SetCode(const std::string& path, int64_t code) {
  std::lock_guard<std::mutex> l(mu_);
  op(path).body["code"] = code;
}

void FakeCloud::SetMessage(const std::string& path, std::string message) {
  std::lock_guard<std::mutex> l(mu_);
  op(path).body["message"] = std::move(message);
}

void FakeCloud::SetData(const std::string& path, const std::string& key, nlohmann::json value) {
  std::lock_guard<std::mutex> l(mu_);
  Op& o = op(path);
  // An answer made without data has no such key; operator[] then adds it as null, which is turned
  // into an object here so the field can be stored.
  if (!o.body["data"].is_object()) o.body["data"] = json::object();
  o.body["data"][key] = std::move(value);
}

void FakeCloud::RemoveData(const std::string& path, const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  Op& o = op(path);
  // contains() comes first because operator[] would add a null "data" to an answer that had none.
  if (o.body.contains("data") && o.body["data"].is_object()) o.body["data"].erase(key);
}

void FakeCloud::SetHttpStatus(const std::string& path, int status) {
  std::lock_guard<std::mutex> l(mu_);
  op(path).http = status;
}

void FakeCloud::SetDelay(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> l(mu_);
  op(path).delay = delay;
}

// An empty body brings the JSON answer back, since operation() uses raw only when it is not empty.
// The JSON is kept meanwhile, and SetCode and SetData still edit it.
void FakeCloud::SetRawBody(const std::string& path, std::string body, int httpStatus) {
  std::lock_guard<std::mutex> l(mu_);
  Op& o = op(path);
  o.raw = std::move(body);
  o.http = httpStatus;
}

// Gives the JSON answer even while a raw body hides it. An unknown path returns null and, unlike
// in op(), is not added.
nlohmann::json FakeCloud::AnswerBody(const std::string& path) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = ops_.find(path);
  return it == ops_.end() ? json() : it->second.body;
}

// Changes the entry in place if the code is listed, otherwise appends one that uses the code as
// its name as well.
void FakeCloud::SetFeature(const std::string& code, bool enabled, bool featureActive) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& f : features_) {
    if (f["code"] == code) {
      f["enabled"] = enabled;
      f["feature_active"] = featureActive;
      return;
    }
  }
  features_.push_back({{"code", code}, {"name", code}, {"enabled", enabled}, {"feature_active", featureActive}});
}

// Takes the entry out of the list, which is not the same as SetFeature with false: that one still
// sends the code. An unknown code changes nothing.
void FakeCloud::RemoveFeature(const std::string& code) {
  std::lock_guard<std::mutex> l(mu_);
  json kept = json::array();
  for (auto& f : features_)
    if (f["code"] != code) kept.push_back(f);
  features_ = std::move(kept);
}

void FakeCloud::SetPackage(std::string package) { setLocked(mu_, package_, std::move(package)); }

void FakeCloud::SetKivoLogo(std::string url) { setLocked(mu_, kivoLogo_, std::move(url)); }

// Runs the handler's own function, so it matches what the controller gets. packageCheck locks mu_,
// so it must not be held here.
nlohmann::json FakeCloud::PackageAnswer() const {
  return json::parse(packageCheck().body);
}

}  // namespace manless::testing
