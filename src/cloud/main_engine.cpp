/*
 * Asks the main-engine service for a gate's package and features and turns the answer into a
 * PackageCheckResult. A check runs straight through: the gate id is escaped into the URL,
 * cloud::Send does the exchange, the body is decoded into a flat PackageAnswer, and that is logged
 * before its fields are handed over. A build, transport or decode failure logs one line and
 * returns at once with only err set. The HTTP status and the answer's own code are logged but do
 * not decide the outcome.
 */
#include "cloud/main_engine.h"

#include "cloud/client.h"
#include "cloud/json_decode.h"
#include "cloud/request.h"
#include "foundation/strings.h"
#include "foundation/timeutil.h"

namespace manless {

using cloudjson::AsBool;
using cloudjson::AsInt;
using cloudjson::AsText;
using cloudjson::Json;
using cloudjson::Kind;

namespace {

// The answer flattened: the members of "data" and the logo from "client_properties" sit beside the
// envelope's own fields. Whatever the answer omits keeps the zero or empty value given here.
struct PackageAnswer {
  int64_t Status = 0;
  int64_t Code = 0;
  std::string Message;
  int64_t LocationId = 0;
  std::string LocationName;
  std::string GateId;
  std::string Package;
  std::vector<Feature> Features;
  std::string KivoLogo;

  // Text for the log line. The braces follow the nesting of the JSON, so status 1, code 200,
  // message OK, location 7 Mall, gate G1, package P and no features or logo read {1 200 OK {7 Mall
  // G1 P [] {}}}.
  std::string String() const {
    std::string features = "[";
    for (size_t i = 0; i < Features.size(); ++i) {
      const Feature& f = Features[i];
      if (i) features += ' ';
      features += Sprintf("{%s %s %t %t}", f.Code, f.Name, f.Enabled, f.FeatureActive);
    }
    features += "]";
    return Sprintf("{%d %d %s {%d %s %s %s %s {%s}}}", Status, Code, Message, LocationId, LocationName, GateId,
                   Package, features, KivoLogo);
  }
};

// Works one object level at a time. The pointers in f, d, fe and cp point into doc, so values are
// copied to `out` before doc goes away. An error may leave `out` half filled; the caller must then
// drop it.
Error decodePackageAnswer(const std::string& body, PackageAnswer& out) {
  Json doc;
  if (auto err = cloudjson::Parse(body, doc)) return err;
  std::vector<const Json*> f;
  if (auto err = cloudjson::DecodeFields(
          doc, "Response",
          {{"status", Kind::Int}, {"code", Kind::Int}, {"message", Kind::Text}, {"data", Kind::Object}}, f))
    return err;
  // The indexes follow the order of the field list above, so a field added or moved there must be
  // matched here.
  out.Status = AsInt(f[0]);
  out.Code = AsInt(f[1]);
  out.Message = AsText(f[2]);
  // An answer without "data" still counts as decoded; location, gate and package stay empty.
  if (!f[3]) return std::nullopt;
  std::vector<const Json*> d;
  if (auto err = cloudjson::DecodeFields(*f[3], "Data",
                                         {{"location_id", Kind::Int},
                                          {"location_name", Kind::Text},
                                          {"gate_id", Kind::Text},
                                          {"package", Kind::Text},
                                          {"features", Kind::Array},
                                          {"client_properties", Kind::Object}},
                                         d))
    return err;
  out.LocationId = AsInt(d[0]);
  out.LocationName = AsText(d[1]);
  out.GateId = AsText(d[2]);
  out.Package = AsText(d[3]);
  if (d[4]) {
    // An element of the wrong type fails the whole answer, while a null element becomes a feature
    // with empty texts and both flags false.
    for (const Json& item : *d[4]) {
      std::vector<const Json*> fe;
      if (auto err = cloudjson::DecodeFields(item, "Feature",
                                             {{"code", Kind::Text},
                                              {"name", Kind::Text},
                                              {"enabled", Kind::Bool},
                                              {"feature_active", Kind::Bool}},
                                             fe))
        return err;
      out.Features.push_back(Feature{AsText(fe[0]), AsText(fe[1]), AsBool(fe[2]), AsBool(fe[3])});
    }
  }
  if (d[5]) {
    std::vector<const Json*> cp;
    if (auto err = cloudjson::DecodeFields(*d[5], "ClientProperties", {{"kivo_logo", Kind::Text}}, cp)) return err;
    out.KivoLogo = AsText(cp[0]);
  }
  return std::nullopt;
}

// One URL path segment: unreserved bytes as they are, everything else
// (blank, '/', '?', '#', '%', non-ASCII) as %XX, so a gate id reaches the
// service whole and cannot change the path.
std::string pathSegment(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  // The unsigned type matters: a byte such as 0xC3 held in a signed char would be negative and
  // index outside kHex.
  for (unsigned char c : in) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first: '/' is 0x2F, so the indexes are 2 and 15 and the output is %2F.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// A negative timeout is passed on as 0 seconds, so both end at the client's minimum.
ApiMainEngine::ApiMainEngine(std::string baseUrl, int64_t timeoutSeconds)
    : baseUrl_(std::move(baseUrl)),
      client_(std::chrono::seconds(timeoutSeconds > 0 ? timeoutSeconds : 0)),
      log_(ClientLog()) {}

std::shared_ptr<ApiMainEngine> NewApiMainEngine(const std::string& baseUrl, int64_t timeoutSeconds) {
  InitClientLog();
  return std::make_shared<ApiMainEngine>(baseUrl, timeoutSeconds);
}

PackageCheckResult ApiMainEngine::MainEnginePackageCheck(const std::string& gateID) {
  PackageCheckResult r;
  // Taken before the request is built, so the logged latency covers sending and decoding.
  const int64_t startTs = GetTimestamp();
  const std::string start = GetTimeStr();

  HttpRequest req;
  req.method = "GET";
  req.url = baseUrl_ + "/api/v1/main-engine/location-package/" + pathSegment(gateID) + "/manless";
  req.headers = {{"Content-Type", "application/json"}};
  cloud::Sent sent = cloud::Send(client_, req);
  // Send sets err with both failure kinds, which is why it can be dereferenced here and below.
  if (sent.failure == cloud::Failure::Build) {
    log_->Errorf("main engine package check request failed: %s", LogSafe(*sent.err));
    r.err = sent.err;
    return r;
  }
  if (sent.failure == cloud::Failure::Transport) {
    log_->Errorf("main engine package check failed: %s", LogSafe(*sent.err));
    r.err = sent.err;
    return r;
  }
  PackageAnswer answer;
  if (auto err = decodePackageAnswer(sent.response.body, answer)) {
    log_->Errorf("main engine package check failed: %s", LogSafe(*err));
    r.err = err;
    return r;
  }
  log_->Info("main engine package check status status code: ", sent.response.status);
  log_->Info("main engine package check status err code ", answer.Code);
  log_->Infof("main engine package check status response: %v", LogSafe(answer.String()));
  cloud::LogTiming(log_, "main engine package check status start: ", start,
                   "main engine package check status finish: ", "main engine package check status latency: %d ms",
                   startTs);
  log_->Infof("main engine package check status: %s", LogSafe(answer.Message));

  // This is the id the service sent back; it is not compared with gateID here.
  r.gateIDResp = answer.GateId;
  r.pkg = answer.Package;
  // The move comes after answer.String() has been logged, since it empties the list that text is
  // made from.
  r.features = std::move(answer.Features);
  r.kivoLogoUrl = answer.KivoLogo;
  return r;
}

}  // namespace manless
