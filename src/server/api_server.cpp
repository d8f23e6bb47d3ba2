/*
 * Answers the gate's local control API: it takes HTTP requests, matches them to a fixed route
 * table, and turns JSON bodies into calls on the callbacks that the rest of the program has set. A
 * request passes from dispatch through findRoute and admit (host, key, content type) to a handler,
 * which decodes the body into a small record, calls its callback and writes the answer. Most
 * failures travel in the JSON body under HTTP 200, and each route has an error shape that refuse
 * reproduces for requests stopped before their handler. Listen binds and then blocks until Stop,
 * or until serving ends by itself; both share the listening state under stateMu_, which
 * WaitListening watches. The key and the callbacks are read while requests are served, so they
 * belong in place before Listen.
 */
#include "server/api_server.h"

#include <httplib.h>

#include <charconv>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <map>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "foundation/format.h"
#include "foundation/strings.h"
#include "foundation/version.h"
#include "server/api_http_server.h"
#include "server/json_fields.h"

namespace manless {

using nlohmann::json;
using nlohmann::ordered_json;
using server_detail::ApiHttpServer;
using server_detail::FieldReader;

namespace {

// Stands in the change_log field of a successful OTA answer, where kChangeLog would be misleading:
// that text goes with kVersion, the build still running until the restart.
constexpr const char* kOtaChangeLog = "restart service to load the change log";

// "%v" of a record: field values in declaration order between braces.
std::string record(std::initializer_list<FmtArg> fields) {
  // A space goes in front of every field but the first, so three fields always give two separators
  // and a field with empty text still keeps its place in the log line.
  std::string s = "{";
  bool first = true;
  for (const auto& f : fields) {
    if (!first) s += ' ';
    first = false;
    s += f.ToString();
  }
  s += '}';
  return s;
}

// JSON answers go out as HTTP 200 whatever their status says. Texts from
// callbacks (log extracts in particular) may hold invalid UTF-8: it is replaced
// rather than failing the answer.
void sendJSON(httplib::Response& res, const ordered_json& body) {
  // Callers that need another HTTP status have to set it after this call, as refuse does; a status
  // set before it is overwritten here.
  res.status = 200;
  // Moved, not copied: a log extract may be a megabyte.
  res.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  res.set_header("Content-Type", "application/json");
}

// The usual answer of the simple routes. A callback's error text becomes the message with status
// false, and ordered_json keeps the keys in the order written, status first.
void sendPlain(httplib::Response& res, bool ok, const std::string& message) {
  sendJSON(res, ordered_json{{"status", ok}, {"message", message}});
}

void sendText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

// A body that failed to decode: the HTTP status of the plain-text answer and
// the error text.
struct BodyError {
  // Used by the routes that answer decode errors as plain text. The JSON-shaped routes take only
  // the text and choose their own code.
  int status;
  std::string text;
};

bool isJsonType(const httplib::Request& req) {
  // Parameters after the semicolon are cut off and case is ignored, so "Application/JSON;
  // charset=utf-8" becomes "application/json". Without a semicolon find gives npos and substr
  // keeps the whole value. A missing header gives an empty string, which does not match.
  std::string ct = req.get_header_value("Content-Type");
  ct = ToLower(TrimSpace(ct.substr(0, ct.find(';'))));
  return ct == "application/json";
}

// Only JSON bodies are decoded. A request that acts must say so (checked
// before its route runs); the logger's query, which changes nothing, may
// leave the type out.
bool acceptsContentType(const httplib::Request& req) {
  // A header that is present but blank counts as left out. For a POST on a route that is not open,
  // admit has already demanded the JSON type, so this leniency matters for a GET with a body.
  if (!req.has_header("Content-Type") || TrimSpace(req.get_header_value("Content-Type")).empty()) return true;
  return isJsonType(req);
}

// Compares a key sent by a client with the configured one; the time taken
// depends on the configured key's length only, never on how much matched.
bool sameKey(std::string_view given, std::string_view key) {
  // A length mismatch puts a 1 in diff, and later steps only OR bits in, so nothing can clear it:
  // "abcd" against the key "abc" fails although its first three bytes match. volatile keeps the
  // compiler from dropping the accumulation or leaving the loop early.
  volatile unsigned char diff = given.size() == key.size() ? 0 : 1;
  for (size_t i = 0; i < key.size(); ++i) {
    // A key that is too short is padded with zero bytes, so the loop runs over the full configured
    // length without reading past the end of what was sent.
    const auto g = static_cast<unsigned char>(i < given.size() ? given[i] : 0);
    diff = static_cast<unsigned char>(diff | (g ^ static_cast<unsigned char>(key[i])));
  }
  return diff == 0;
}

// The key a request carries: "X-Api-Key: <key>" or "Authorization: Bearer <key>".
std::string sentKey(const httplib::Request& req) {
  // X-Api-Key wins whenever it is present, even when blank; Authorization is then not looked at.
  if (req.has_header("X-Api-Key")) return TrimSpace(req.get_header_value("X-Api-Key"));
  const std::string auth = TrimSpace(req.get_header_value("Authorization"));
  constexpr std::string_view kBearer = "bearer ";
  // The scheme is matched without regard to case and needs something after it: "Bearer abc" has 10
  // characters against the prefix's 7 and yields "abc", while "Bearer " is trimmed to 6 characters
  // and yields no key.
  if (auth.size() > kBearer.size() && ToLower(auth.substr(0, kBearer.size())) == kBearer) {
    return TrimSpace(auth.substr(kBearer.size()));
  }
  // An empty result stands for "no key sent". It cannot pass for a configured key, because admit
  // compares only when that key is not empty and sameKey then sees different lengths.
  return "";
}

// A web page that has a name of its own resolve to the gate (DNS rebinding)
// reaches it with that name in Host. Callers on the LAN use the gate's
// address, "localhost" or its host name; any other name is refused. A request
// without Host (HTTP/1.0) comes from no browser.
bool hostAllowed(const std::string& header, const std::vector<std::string>& ownNames) {
  std::string host = ToLower(TrimSpace(header));
  if (host.empty()) return true;
  // IPv6 addresses come in brackets because they contain colons themselves. For "[::1]:8080" the
  // closing bracket is at index 4, so the three characters "::1" are checked; any well-formed IPv6
  // address is accepted.
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return false;
    in6_addr a6{};
    return ::inet_pton(AF_INET6, host.substr(1, close - 1).c_str(), &a6) == 1;
  }
  // The port is dropped before the comparison, and so is the final dot of a fully qualified name:
  // "gate.local.:8080" is compared as "gate.local". This has to follow the bracket case, since
  // cutting at the first colon would destroy an IPv6 address.
  host = host.substr(0, host.find(':'));
  if (!host.empty() && host.back() == '.') host.pop_back();
  in_addr a4{};
  // Any literal IPv4 address is accepted, not just one of this machine's own: a literal address
  // involves no name that someone could point at the gate.
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return true;
  if (host == "localhost") return true;
  for (const auto& own : ownNames) {
    // The ".local" form is accepted beside the bare name, which is how a host is called over
    // multicast DNS. Both sides are lower case here, as ownHostNames lowers its entries.
    if (host == own || host == own + ".local") return true;
  }
  return false;
}

// Lists the names hostAllowed accepts as the gate's own. The constructor calls it once, so a host
// name changed later is not noticed by a running ApiServer. If gethostname fails the list stays
// empty, and callers are left with addresses and "localhost".
std::vector<std::string> ownHostNames() {
  std::vector<std::string> names;
  // The buffer is zeroed and gethostname is told of one byte less than its size, so the text ends
  // in a null even where a long name is cut without one.
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') {
    std::string name = ToLower(buf);
    names.push_back(name);
    const size_t dot = name.find('.');
    // A full name also adds its first label: "gate1.lan" gives "gate1.lan" and "gate1". The check
    // for dot > 0 keeps an empty name out of the list.
    if (dot != std::string::npos && dot > 0) names.push_back(name.substr(0, dot));
  }
  return names;
}

// Fills a record from the request body; Rec needs a Decode(FieldReader&) member. An empty result
// means success. On failure the record may be partly filled, so callers must answer and return
// without using it.
template <typename Rec>
std::optional<BodyError> decodeBody(const httplib::Request& req, Rec& rec) {
  if (!acceptsContentType(req)) return BodyError{422, "Unprocessable Entity"};
  json obj;
  // Bodies that do not parse and fields that do not decode both give 500 with the reader's text,
  // while a wrong content type gives 422.
  if (auto e = server_detail::ParseJsonObject(req.body, obj)) return BodyError{500, *e};
  FieldReader r(obj);
  rec.Decode(r);
  // Decode returns nothing: errors gather in the reader, so this check after it is the only place
  // where a bad field is noticed.
  if (r.Failure()) return BodyError{500, *r.Failure()};
  return std::nullopt;
}

// Decimal amount written as a string, truncated toward zero; anything that is
// not a finite number within range counts as 0.
int64_t parseAmount(const std::string& text) {
  std::string_view s = text;
  // from_chars does not accept a leading plus sign, so one is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "15,000" stops at the comma, leaves ptr short of the end and
  // gives 0. The finite check is needed because from_chars also reads "inf" and "nan". An exponent
  // is accepted, so "1e3" gives 1000.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return 0;
  // Truncation drops the fraction without rounding: "15000.75" gives 15000 and "-12.9" gives -12.
  double t = std::trunc(v);
  // The bounds are 2^63 and -2^63. The upper test uses >= because the largest int64_t has no exact
  // double and would round up to 2^63, and converting an out-of-range double to an integer is
  // undefined behaviour. The lower bound itself fits and is allowed.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return 0;
  return static_cast<int64_t>(t);
}

// ---- request records ----

struct ImageRecord {
  std::string LicensePlate, Vehicle, Face;
  void Decode(FieldReader& r) {
    r.String("license_plate", LicensePlate);
    r.String("vehicle", Vehicle);
    r.String("face", Face);
  }
  // Gives the nested braces inside the outer record's text, so an image appears in the log as one
  // field of its parent.
  std::string Text() const { return record({LicensePlate, Vehicle, Face}); }
};

// Reads the nested "image" object with a reader of its own. When there is no such object, the
// image keeps its empty strings and the request still counts as valid as far as this step goes.
void decodeImage(FieldReader& r, ImageRecord& image) {
  if (const json* o = r.Object("image")) {
    FieldReader n(*o, "image");
    image.Decode(n);
    // The nested reader's failure must be carried to the outer one, because decodeBody asks only
    // the outer reader; without this a bad field inside the image would go unnoticed.
    r.Merge(n.Failure());
  }
}

// The request records follow one pattern: Decode names the JSON keys and Text gives the log form.
// A new field has to be added to the member list, to Decode and to Text, and also to the handler
// that passes it on.
struct SetStateBody {
  std::string State, Reason, PlateNumber, InDate, OutDate, MemberName;
  ImageRecord Image;
  void Decode(FieldReader& r) {
    r.String("state", State);
    r.String("reason", Reason);
    r.String("plate_number", PlateNumber);
    r.String("in_date", InDate);
    r.String("out_date", OutDate);
    r.String("member_name", MemberName);
    decodeImage(r, Image);
  }
  std::string Text() const {
    return record({State, Reason, PlateNumber, InDate, OutDate, MemberName, Image.Text()});
  }
};

struct SetLprBody {
  std::string TransactionID, PlateNumber, LprData;
  // These flags arrive as JSON numbers, not booleans. They stay numbers here so that the log shows
  // what was sent; setLprStateHandler turns them into booleans.
  double LprDetected = 0, IsMember = 0, IsMembership = 0;
  void Decode(FieldReader& r) {
    r.String("transaction_id", TransactionID);
    r.String("plate_number", PlateNumber);
    r.String("lpr_data", LprData);
    r.Number("lpr_detected", LprDetected);
    r.Number("is_member", IsMember);
    r.Number("is_membership", IsMembership);
  }
  std::string Text() const {
    return record({TransactionID, PlateNumber, LprData, LprDetected, IsMember, IsMembership});
  }
};

struct SetNfcBody {
  int64_t Status = 0;
  std::string Raw, CardType, CardNumber;
  void Decode(FieldReader& r) {
    r.Int("status", Status);
    r.String("raw", Raw);
    r.String("card_type", CardType);
    r.String("card_number", CardNumber);
  }
  std::string Text() const { return record({Status, Raw, CardType, CardNumber}); }
};

struct NfcStatusBody {
  int64_t Status = 0;
  void Decode(FieldReader& r) { r.Int("status", Status); }
};

// The amounts are decoded as strings and kept that way for the log; setParkingRateHandler converts
// them with parseAmount, so an unreadable amount becomes 0 rather than a decode error.
struct ParkingRateBody {
  std::string TransactionID, TicketID, ParkingRate, AmountFine, QrisValue, InDate, OutDate,
      PlateNumber, LprData;
  ImageRecord Image;
  bool GenerateQris = false;
  void Decode(FieldReader& r) {
    r.String("transaction_id", TransactionID);
    r.String("ticket_id", TicketID);
    r.String("parking_rate", ParkingRate);
    r.String("amount_fine", AmountFine);
    r.String("qris_value", QrisValue);
    r.String("in_date", InDate);
    r.String("out_date", OutDate);
    r.String("plate_number", PlateNumber);
    r.String("lpr_data", LprData);
    decodeImage(r, Image);
    r.Bool("generate_qris", GenerateQris);
  }
  std::string Text() const {
    return record({TransactionID, TicketID, ParkingRate, AmountFine, QrisValue, InDate, OutDate,
                   PlateNumber, LprData, Image.Text(), GenerateQris});
  }
};

struct LoggerBody {
  std::string DateSince, HourSince, DateUntil, HourUntil, Tag;
  void Decode(FieldReader& r) {
    r.String("date_since", DateSince);
    r.String("hour_since", HourSince);
    r.String("date_until", DateUntil);
    r.String("hour_until", HourUntil);
    r.String("tag", Tag);
  }
  std::string Text() const { return record({DateSince, HourSince, DateUntil, HourUntil, Tag}); }
};

struct ResetBody {
  std::string GateID;
  void Decode(FieldReader& r) { r.String("gate_id", GateID); }
  std::string Text() const { return record({GateID}); }
};

struct LockStateBody {
  std::string State;
  void Decode(FieldReader& r) { r.String("state", State); }
  std::string Text() const { return record({State}); }
};

struct OtaBody {
  std::string OtaUrl;
  void Decode(FieldReader& r) { r.String("ota_url", OtaUrl); }
  std::string Text() const { return record({OtaUrl}); }
};

struct CvLoopEventBody {
  std::string LoopStatus, LoopType;
  void Decode(FieldReader& r) {
    r.String("loop_status", LoopStatus);
    r.String("loop_type", LoopType);
  }
  std::string Text() const { return record({LoopStatus, LoopType}); }
};

struct CvLoopStateBody {
  bool Loop1State = false, Loop2State = false;
  void Decode(FieldReader& r) {
    r.Bool("loop1_state", Loop1State);
    r.Bool("loop2_state", Loop2State);
  }
  std::string Text() const { return record({Loop1State, Loop2State}); }
};

// Has a JSON form for the log instead of Text. The "data" object is decoded by its own function,
// whose error is merged into the reader like that of the nested image.
struct UpdatePropertyBody {
  std::string Type;
  int64_t LocationID = 0;
  GatePropertyUpdate Data;
  void Decode(FieldReader& r) {
    r.String("type", Type);
    r.Int("location_id", LocationID);
    if (const json* o = r.Object("data")) r.Merge(DecodeGatePropertyUpdate(*o, Data));
  }
  // Built again from the decoded fields, not copied from the body, so a top-level key that Decode
  // does not know will not show up. Invalid UTF-8 is replaced because dump would otherwise throw,
  // and a log line must not fail the request.
  std::string JSON() const {
    ordered_json j{{"type", Type}, {"location_id", LocationID}, {"data", EncodeGatePropertyUpdate(Data)}};
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
  }
};

struct VehicleLockBody {
  bool IsLock = false;
  void Decode(FieldReader& r) { r.Bool("is_lock", IsLock); }
  std::string Text() const { return record({IsLock}); }
};

struct SignalingBody {
  std::string Sdp;
  void Decode(FieldReader& r) { r.String("sdp", Sdp); }
  std::string Text() const { return record({Sdp}); }
};

// A path quoted back in an answer keeps only its start.
std::string clip(const std::string& text) {
  // Counted in bytes: a path of 250 bytes is returned as 203, the first 200 and three dots. This
  // keeps a long path from filling an answer or a log line.
  constexpr size_t kMax = 200;
  return text.size() > kMax ? text.substr(0, kMax) + "..." : text;
}

// Route paths are matched without regard to letter case or one trailing
// slash, and always with a leading slash.
std::string normalisePath(std::string_view raw) {
  // "API/v1/Gate/Ping/" becomes "/api/v1/gate/ping". Only one trailing slash goes, so "/x//"
  // becomes "/x/" and is a different path from "/x". The size check keeps "/" from turning into an
  // empty string.
  std::string p = ToLower(raw);
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// normalisePath(raw) == want, for a `want` already normalised, without
// building the normalised text.
bool samePath(std::string_view raw, std::string_view want) {
  // The slashes are trimmed from the view in the same order as normalisePath treats them, first
  // the leading one and then one trailing, so that "", "/" and "//" all come out equal to "/". A
  // change to one function has to be made in the other.
  if (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  // `want` must start with a slash: on an empty view remove_prefix would be undefined behaviour.
  // For "/API/v1/gate/ping/" both sides are 16 characters long by now, and the loop lowers only
  // the client's.
  want.remove_prefix(1);
  if (raw.size() != want.size()) return false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

}  // namespace

// ---- ApiServer ----

// One route: its handler, the shape of its error answers, whether it answers
// without key and host checks, and the body it takes at most.
struct ApiServer::Route {
  // Selects the error body refuse builds. It should match what the route's own handler sends, so
  // that a client parses the same keys whether the request was stopped early or failed in the
  // handler.
  enum class Envelope { Text, Plain, Rollback, IsRollbackable, Coded, Signaling, ManlessVersion };
  const char* method;
  const char* path;
  void (ApiServer::*handler)(const Req&, Res&);
  Envelope envelope;
  // An open route skips everything in admit, including the content type check. In the table rows
  // the two last members may be left out, but a row that sets bodyLimit must spell out `open`
  // before it.
  bool open = false;
  size_t bodyLimit = ApiServerLimits::kDefaultBody;
};

namespace {

using Envelope = ApiServer::Route::Envelope;

}  // namespace

// Finds a route by method and path, or returns nullptr. The pointer refers to a static array and
// stays valid for the life of the program. The tables are built once, on the first call, and only
// read afterwards, so the poller and the workers may look up at the same time without a lock.
const ApiServer::Route* ApiServer::findRoute(std::string_view method, std::string_view rawPath) {
  using E = Route::Envelope;
  // The paths may be written loosely, since they are normalised when the map is built; a row
  // without its leading slash still matches. Two rows with the same method and normalised path
  // would leave only the later one reachable.
  static const Route routes[] = {
      {"POST", "/api/v1/gate/set_state", &ApiServer::setGateStateHandler, E::Text},
      {"POST", "/api/v1/gate/set_lpr", &ApiServer::setLprStateHandler, E::Text},
      {"POST", "/api/v1/gate/set_nfc", &ApiServer::SetNFCHandler, E::Text},
      {"POST", "/api/v1/gate/set_nfc_status", &ApiServer::updateNFCStatus, E::Text},
      {"POST", "/api/v1/gate/set_parking_rate", &ApiServer::setParkingRateHandler, E::Text},
      {"GET", "/api/v1/gate/logger", &ApiServer::getLoggerHandler, E::Text},
      {"POST", "/api/v1/gate/reset_transaction", &ApiServer::ResetTransaction, E::Text},
      {"GET", "/api/v1/gate/ping", &ApiServer::pingManlessHandler, E::Plain, true},
      {"POST", "/api/v1/gate/set_lock_state", &ApiServer::setLockGateState, E::Text},
      {"POST", "/api/v1/gate/restart_service", &ApiServer::setRestartServiceState, E::Plain},
      {"GET", "/api/v1/gate/get_gate_state", &ApiServer::getGateStateHandler, E::Plain},
      {"GET", "/api/v1/gate/version", &ApiServer::getFirmwareVersion, E::Plain, true},
      {"POST", "/api/v1/gate/ota", &ApiServer::firmwareUpdate, E::Text},
      {"GET", "/api/v1/gate/is-rollbackable", &ApiServer::isRollbackable, E::IsRollbackable},
      {"POST", "/api/v1/gate/rollback", &ApiServer::rollback, E::Rollback},
      {"POST", "/api/v1/gate/cv_loop_event", &ApiServer::cvLoopEvent, E::Plain},
      {"POST", "/api/v1/gate/cv_loop_state", &ApiServer::cvLoopState, E::Plain},
      {"POST", "/api/v1/gate/update-property", &ApiServer::updateProperty, E::Coded},
      {"POST", "api/v1/gate/check-vehicle-lock", &ApiServer::vehicleLockCheck, E::Coded},
      // The only large body: a base64 SDP offer.
      {"POST", "/api/v1/intercom/signaling", &ApiServer::intercomEventHandler, E::Signaling, false,
       ApiServerLimits::kMaxBody},
      {"GET", "/api/v1/gate/manless-version", &ApiServer::getManlessVersion, E::ManlessVersion},
  };
  static const auto table = [] {
    std::map<std::pair<std::string, std::string>, const Route*> t;
    // `r` has to be a reference here: the map stores its address, and the address of a loop copy
    // would dangle.
    for (const auto& r : routes) t[{r.method, normalisePath(r.path)}] = &r;
    return t;
  }();
  // HEAD has no rows of its own and uses those of GET. Other methods are compared exactly as
  // given.
  const std::string m = method == "HEAD" ? std::string("GET") : std::string(method);
  auto it = table.find({m, normalisePath(rawPath)});
  return it == table.end() ? nullptr : it->second;
}

// Gives the limit asked for before a body is read. Unknown paths get the default limit too, so a
// request of ordinary size to a wrong path still reaches dispatch and is told 404 or 405.
size_t ApiServer::BodyLimit(std::string_view method, std::string_view path) {
  const Route* route = findRoute(method, path);
  return route ? route->bodyLimit : ApiServerLimits::kDefaultBody;
}

ApiServer::ApiServer(Logger logger, ApiServerLimits limits, Executor& executor)
    : log_(std::move(logger)), ownNames_(ownHostNames()), http_(std::make_unique<ApiHttpServer>(limits, executor)) {
  // The lambda captures `this` and runs on the server's threads, so the object must outlive all
  // request handling; the destructor ensures that by calling Stop first.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  // Every method lands in one dispatcher, which matches the normalised path.
  http_->Get(".*", handler);
  // A method without a catch-all handler here would be answered by the library itself and never
  // reach dispatch with its 404 and 405 texts.
  http_->Post(".*", handler);
  http_->Put(".*", handler);
  http_->Patch(".*", handler);
  http_->Delete(".*", handler);
  http_->Options(".*", handler);
  // Ping answers a constant and touches nothing: the poller may answer it
  // without a hand-over. The path is matched as dispatch matches it.
  http_->SetQuickRoutes([](std::string_view method, std::string_view path) {
    // This sees the path as sent. A percent-encoded spelling of ping is not recognised here and
    // takes the normal way, where the library decodes the path and dispatch finds the route.
    return (method == "GET" || method == "HEAD") && samePath(path, "/api/v1/gate/ping");
  });
  http_->SetBodyPolicy(&ApiServer::BodyLimit, [this](std::string_view method, std::string_view path, Res& res) {
    const Route* route = findRoute(method, path);
    const size_t limit = route ? route->bodyLimit : ApiServerLimits::kDefaultBody;
    log_->Warnf("request refused: body larger than %d bytes: %s %s", static_cast<int64_t>(limit),
                LogSafe(std::string(method)), LogSafe(clip(std::string(path))));
    // An unknown path or a Text route gets a real 413. The other routes get their JSON shape under
    // HTTP 200, in which refuse puts code 400, or 500 for signaling. The request has not passed
    // admit at this point, and no handler runs for it.
    if (!route || route->envelope == Envelope::Text) return sendText(res, 413, "Payload Too Large");
    refuse(route, res, 200, Sprintf("request body too large: at most %d bytes", static_cast<int64_t>(limit)));
  });
}

// Stopping before the members go away is essential: Halt waits for requests in progress, whose
// handlers use this object's log, key and callbacks.
ApiServer::~ApiServer() { Stop(); }

std::shared_ptr<ApiServer> NewApiServer(Logger logger, ApiServerLimits limits, Executor& executor) {
  return std::make_shared<ApiServer>(std::move(logger), limits, executor);
}

// An empty key turns the key check off in admit. No lock is taken here while admit reads the key
// during requests, so it must be set before Listen.
void ApiServer::SetApiKey(std::string key) { apiKey_ = std::move(key); }

std::string ApiListenAddress(const std::string& base, const std::optional<std::string>& host) {
  std::string h = TrimSpace(host.value_or(""));
  if (h.empty()) return base;
  // The last colon is the one before the port, even where an IPv6 host has more of them. If base
  // has no colon the port is left empty, and Listen later rejects the result as a bad port.
  const size_t colon = base.rfind(':');
  const std::string port = colon == std::string::npos ? "" : base.substr(colon + 1);
  // A colon in the host is taken to mean IPv6, so "::1" becomes "[::1]" and the port can still be
  // told apart. The host must therefore be given without a port of its own.
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  return h + ":" + port;
}

// Writes the error answer for a request that never reaches its handler. A null route is treated as
// Text, which is why the later cases may use `route` without a check.
void ApiServer::refuse(const Route* route, Res& res, int httpStatus, const std::string& text) {
  // JSON error answers keep their route's shape; a status other than 200
  // also stands in the `code` of the routes that have one.
  const int code = httpStatus == 200 ? 400 : httpStatus;
  // Status 200 with a Coded route gives code 400, while 403 gives code 403 in both places.
  // Signaling differs: 200 becomes code 500 with the same "Internal Server Error: " prefix that
  // intercomEventHandler puts before a decode error.
  ordered_json body;
  switch (route ? route->envelope : Envelope::Text) {
    case Envelope::Text:
      return sendText(res, httpStatus, text);
    case Envelope::Plain:
      body = ordered_json{{"status", false}, {"message", text}};
      break;
    case Envelope::Rollback:
    case Envelope::IsRollbackable:
      // The keys repeat those of the isRollbackable and rollback answers, including their
      // different spelling of the last one; they need to change together.
      body = ordered_json{{"status", false},
                          {"message", text},
                          {"data",
                           {{"version", kVersion},
                            {"change_log", kChangeLog},
                            {"rollback_version", kPreviousVersion},
                            {route->envelope == Envelope::Rollback ? "rolback_change_log" : "rollback_change_log",
                             kPreviousChangeLog}}}};
      break;
    case Envelope::Coded:
      body = ordered_json{{"status", false}, {"code", code}, {"message", text}};
      break;
    case Envelope::Signaling:
      body = ordered_json{{"sdp", ""},
                          {"code", httpStatus == 200 ? 500 : httpStatus},
                          {"message", httpStatus == 200 ? "Internal Server Error: " + text : text}};
      break;
    case Envelope::ManlessVersion:
      // All data keys are sent with empty values, the same set as in getManlessVersion, so a
      // client can read them without testing whether they exist.
      body = ordered_json{{"status", false},
                          {"code", code},
                          {"message", text},
                          {"data",
                           {{"gate", ""},
                            {"location", ""},
                            {"manless_version", ""},
                            {"ota_manless_version", ""},
                            {"fe_version", ""},
                            {"ota_fe_version", ""}}}};
      break;
  }
  sendJSON(res, body);
  // This must come after sendJSON, which sets 200 itself.
  res.status = httpStatus;
}

// Decides whether a matched request may run its handler. On false the answer has already been
// written and the caller only has to return. The checks go host, key, content type, and the first
// that fails decides the answer.
bool ApiServer::admit(const Route& route, const std::string& method, const Req& req, Res& res) {
  if (route.open) return true;
  // Without a name in ownNames_ only addresses, "localhost" and requests lacking a Host header
  // pass this check.
  if (!hostAllowed(req.get_header_value("Host"), ownNames_)) {
    log_->Warnf("request refused: host %s is not this gate: %s %s", LogSafe(clip(req.get_header_value("Host"))),
                LogSafe(method), LogSafe(clip(req.path)));
    refuse(&route, res, 403, route.envelope == Envelope::Text ? "Forbidden" : "host not allowed");
    return false;
  }
  if (!apiKey_.empty() && !sameKey(sentKey(req), apiKey_)) {
    // The key sent is never logged: it may be a near miss of the real one.
    log_->Warnf("request refused: missing or wrong API key: %s %s from %s", LogSafe(method),
                LogSafe(clip(req.path)), LogSafe(req.remote_addr));
    refuse(&route, res, 401, route.envelope == Envelope::Text ? "Unauthorized" : "missing or wrong API key");
    return false;
  }
  // Every POST acts. Browsers send other types across sites without asking
  // (a form, or a fetch without CORS), but never this one.
  if (method == "POST" && !isJsonType(req)) {
    log_->Warnf("request refused: Content-Type %s is not application/json: %s %s",
                LogSafe(clip(req.get_header_value("Content-Type"))), LogSafe(method), LogSafe(clip(req.path)));
    // Text routes get the same 422 and wording as decodeBody gives for a wrong type; for the
    // others the refusal is an ordinary JSON error under HTTP 200.
    if (route.envelope == Envelope::Text) {
      refuse(&route, res, 422, "Unprocessable Entity");
    } else {
      refuse(&route, res, 200, "Content-Type must be application/json");
    }
    return false;
  }
  return true;
}

// Entry point for every request the library hands over: it settles the method, finds the route,
// applies admit and then runs the handler.
void ApiServer::dispatch(const Req& req, Res& res) {
  std::string method = req.method;
  // The marker says the request was a GET whose body had to be read, so the method it now carries
  // is not the one to route by. The logger query depends on this, because it is a GET with its
  // dates in the body.
  if (req.has_header(ApiHttpServer::kGetWithBodyHeader)) method = "GET";
  if (method == "HEAD") method = "GET";
  const Route* route = findRoute(method, req.path);
  if (!route) {
    bool otherMethod = false;
    // Tells a wrong method from a wrong path: PUT on the ping path finds the GET row and gives
    // 405, while GET on "/nope" finds neither and gives 404 with "Cannot GET /nope". The table has
    // rows for these two methods only.
    for (const char* m : {"GET", "POST"}) otherMethod = otherMethod || findRoute(m, req.path);
    if (otherMethod) {
      sendText(res, 405, "Method Not Allowed");
    } else {
      sendText(res, 404, "Cannot " + method + " " + clip(req.path));
    }
    return;
  }
  if (!admit(*route, method, req, res)) return;
  // Callbacks report errors as values; anything thrown past them is answered
  // here rather than by the library.
  try {
    (this->*(route->handler))(req, res);
  } catch (const std::exception& e) {
    log_->Errorf("request %s %s failed: %s", LogSafe(method), LogSafe(req.path), LogSafe(e.what()));
    // An exception is answered as plain text with 500 on every route, whatever its envelope.
    sendText(res, 500, e.what());
  } catch (...) {
    log_->Errorf("request %s %s failed", LogSafe(method), LogSafe(req.path));
    sendText(res, 500, "Internal Server Error");
  }
}

// Binds to "host:port" and serves until Stop is called or the server ends by itself, so it needs a
// thread of its own. It returns an error for a bad address or a failed bind, and nothing after
// serving or when Stop came first.
Error ApiServer::Listen(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Err("invalid listen address \"" + address + "\": missing port");
  std::string host = address.substr(0, colon);
  std::string portText = address.substr(colon + 1);
  // "[::1]:8080" splits at its last colon into "[::1]" and "8080", and the brackets are then
  // removed for Bind. ":8080" leaves the host empty, which means all IPv4 interfaces.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  int port = -1;
  auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole port text must be a number from 0 to 65535: "80x" leaves ptr short of the end, "-5"
  // parses but is below 0, and "99999" is too large. Port 0 is let through, and port_ then takes
  // the number that Bind reports.
  if (portText.empty() || ec != std::errc() || ptr != portText.data() + portText.size() || port < 0 ||
      port > 65535) {
    return Err("invalid listen address \"" + address + "\": bad port");
  }

  {
    // The lock is held across the stopped_ check and Bind, so that Stop cannot fall between them.
    // Either Stop came first and nothing is bound, or it waits for Bind to finish and then halts a
    // bound server.
    std::unique_lock<std::mutex> lock(stateMu_);
    if (stopped_) return std::nullopt;
    int bound = http_->Bind(host, port);
    if (bound <= 0) {
      // Marks the end and wakes the waiters, so WaitListening returns false at once on a failed
      // bind instead of using up its timeout.
      listenState_ = ListenState::Ended;
      stateCv_.notify_all();
      return Err("cannot listen on " + address);
    }
    port_ = bound;
    listenState_ = ListenState::Bound;
  }
  stateCv_.notify_all();

  // Blocks here for the whole serving time. The lock has to be free by now, or Stop could not set
  // stopped_ and would never reach the Halt that ends this call.
  http_->Serve();

  {
    std::lock_guard<std::mutex> lock(stateMu_);
    listenState_ = ListenState::Ended;
    port_ = 0;
  }
  stateCv_.notify_all();
  return std::nullopt;
}

// May be called more than once, and before Listen. stopped_ is never set back, so a later Listen
// on the same object returns without binding.
void ApiServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    stopped_ = true;
  }
  // Called without the lock because Halt waits for requests in progress; holding stateMu_
  // meanwhile would hold up WaitListening and Listen's last step. stopped_ is set first so that a
  // Listen starting now sees it.
  http_->Halt();
  stateCv_.notify_all();
}

// Returns true only while the server is bound and not stopped. False covers the timeout, a failed
// bind, a stop and a server that has already ended; in all but the first it returns without
// waiting out the time.
bool ApiServer::WaitListening(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(stateMu_);
  stateCv_.wait_for(lock, timeout, [&] { return listenState_ != ListenState::Idle || stopped_; });
  return listenState_ == ListenState::Bound && !stopped_;
}

// ---- routes of the common pattern ----

void ApiServer::setGateStateHandler(const Req& req, Res& res) {
  // The common pattern of the routes below: decode or answer the error, log the request, run the
  // callback if one is set, then answer. An unset callback counts as success here. A callback's
  // error is answered under HTTP 200 with status false.
  SetStateBody r;
  if (auto e = decodeBody(req, r)) return sendText(res, e->status, e->text);
  log_->Infof("Gate State: %v", LogSafe(r.Text()));
  if (onSetGateStateHandler) {
    // GateID is left empty because this body carries no such field. Designated initialisers must
    // follow the order in which the target struct declares its members, so moving a line here can
    // break the build.
    if (auto err = onSetGateStateHandler({.GateID = "",
                                          .State = r.State,
                                          .Reason = r.Reason,
                                          .PlateNumber = r.PlateNumber,
                                          .InDate = r.InDate,
                                          .OutDate = r.OutDate,
                                          .MemberName = r.MemberName,
                                          .PlateImage = r.Image.LicensePlate,
                                          .VehicleImage = r.Image.Vehicle,
                                          .FaceImage = r.Image.Face})) {
      log_->Error(LogSafe(r.State) + " gate failed");
      return sendPlain(res, false, *err);
    }
  }
  log_->Info(LogSafe(r.State) + " gate success");
  sendPlain(res, true, "success");
}

void ApiServer::setLprStateHandler(const Req& req, Res& res) {
  SetLprBody r;
  if (auto e = decodeBody(req, r)) return sendText(res, e->status, e->text);
  log_->Infof("set LPR: %v", LogSafe(r.Text()));
  if (onSetLprStateHandler) {
    // Any number above zero counts as true: 1 and 0.5 do, while 0 and negative numbers do not.
    if (auto err = onSetLprStateHandler({.TransactionID = r.TransactionID,
                                         .PlateNumber = r.PlateNumber,
                                         .LprData = r.LprData,
                                         .LprDetected = r.LprDetected > 0,
                                         .IsMember = r.IsMember > 0,
                                         .IsMembership = r.IsMembership > 0})) {
      log_->Error("set LPR failed");
      return sendPlain(res, false, *err);
    }
  }
  log_->Info("set LPR success");
  sendPlain(res, true, "success");
}

void ApiServer::SetNFCHandler(const Req& req, Res& res) {
  SetNfcBody r;
  if (auto e = decodeBody(req, r)) return sendText(res, e->status, e->text);
  log_->Infof("set NFC: %v", LogSafe(r.Text()));
  if (onSetNFCHandler) {
    if (auto err = onSetNFCHandler(
            {.Status = r.Status, .Raw = r.Raw, .CardType = r.CardType, .CardNumber = r.CardNumber})) {
      log_->Error("set NFC failed");
      return sendPlain(res, false, *err);
    }
  }
  log_->Info("set NFC success");
  sendPlain(res, true, "success");
}

void ApiServer::updateNFCStatus(const Req& req, Res& res) {
  NfcStatusBody r;
  if (auto e = decodeBody(req, r)) return sendText(res, e->status, e->text);
  if (onUpdateNFCStatusHandler) {
    if (auto err = onUpdateNFCStatusHandler({.Status = r.Status})) {
      log_->Info("update NFC Status Failed");
      return sendPlain(res, false, *err);
    }
  }
  sendPlain(res, true, "success");
}

void ApiServer::setParkingRateHandler(const Req& req, Res& res) {
  ParkingRateBody r;
  if (auto e = decodeBody(req, r)) return sendText(res, e->status, e->text);
  log_->Infof("set parking rate: %v", LogSafe(r.Text()));
  if (onSetParkingRateHandler) {
    // The amounts lose their fraction here, and text that is not a number becomes 0, so the
    // callback cannot tell an amount of "0" from an unreadable one.
    if (auto err = onSetParkingRateHandler({.ParkingRate = parseAmount(r.ParkingRate),
                                            .Fine = parseAmount(r.AmountFine),
                                            .QrisValue = r.QrisValue,
                                            .InDate = r.InDate,
                                            .OutDate = r.OutDate,
                                            .PlateNumber = r.PlateNumber,
                                            .LprData = r.LprData,
                                            .PlateImage = r.Image.LicensePlate,
                                            .VehicleImage = r.Image.Vehicle,
                                            .FaceImage = r.Image.Face,
                                            .TransactionID = r.TransactionID,
                                            .TicketID = r.TicketID,
                                            .GenerateQris = r.GenerateQris})) {
      log_->Error("set parking rate failed");
      return sendPlain(res, false, *err);
    }
  }
  log_->Info("set parking rate success");
  sendPlain(res, true, "success");
}

// Serves a GET that may carry a JSON body. Without a callback the answer is a success with empty
// data.
void ApiServer::getLoggerHandler(const Req& req, Res& res) {
  LoggerBody r;
  if (auto e = decodeBody(req, r)) return sendText(res, e->status, e->text);
  log_->Infof("get logger: %v", LogSafe(r.Text()));
  std::string text;
  if (onGetLogHandler) {
    auto [logText, err] = onGetLogHandler({.DateSince = r.DateSince,
                                           .HourSince = r.HourSince,
                                           .DateUntil = r.DateUntil,
                                           .HourUntil = r.HourUntil,
                                           .Tag = r.Tag});
    if (err) {
      log_->Error("get logger Failed");
      return sendPlain(res, false, *err);
    }
    // Moved on from the callback's result into the answer, as a log extract may be large; sendJSON
    // then replaces any bytes that are not valid UTF-8.
    text = std::move(logText);
  }
  log_->Info("get logger success");
  sendJSON(res, ordered_json{{"status", true}, {"message", "success"}, {"data", std::move(text)}});
}

void ApiServer::ResetTransaction(const Req& req, Res& res) {
  ResetBody r;
  if (auto e = decodeBody(req, r)) return sendText(res, e->status, e->text);
  log_->Infof("reset transaction: %v", LogSafe(r.Text()));
  if (onResetTransactionHandler) {
    if (auto err = onResetTransactionHandler({.GateID = r.GateID})) {
      log_->Error("reset member transaction failed");
      return sendPlain(res, false, *err);
    }
  }
  log_->Info("reset member transaction success");
  sendPlain(res, true, "success");
}

// The poller and a worker may both run this, and the language guarantees that the static text is
// built only once even if they arrive together. Nothing is logged, and no callback is involved.
void ApiServer::pingManlessHandler(const Req&, Res& res) {
  // Monitors call it often; its answer never changes.
  static const std::string body = ordered_json{{"status", true}, {"message", "success"}}.dump();
  res.status = 200;
  res.set_content(body, "application/json");
}

void ApiServer::setLockGateState(const Req& req, Res& res) {
  LockStateBody r;
  if (auto e = decodeBody(req, r)) return sendText(res, e->status, e->text);
  log_->Infof("set Manless Lock State request: %v", LogSafe(r.Text()));
  // The callback gets a pointer to this local string and may fill it during the call; it must not
  // keep the pointer, which dies with the handler. Text left here adds a "note" key to a
  // successful answer, and on an error it is dropped.
  std::string note;
  if (onSetLockGate) {
    if (auto err = onSetLockGate({.State = r.State, .Note = &note})) {
      log_->Error("Set Manless Lock State Failed");
      return sendPlain(res, false, *err);
    }
  }
  log_->Info("set Manless Lock State success");
  if (!note.empty()) return sendJSON(res, ordered_json{{"status", true}, {"message", "success"}, {"note", note}});
  sendPlain(res, true, "success");
}

void ApiServer::setRestartServiceState(const Req&, Res& res) {
  log_->Info("set manless restart service");
  // The answer is sent only after this handler returns. A callback that ended the process on the
  // spot would leave the client without one, so the restart itself has to happen later.
  if (onRestartService) {
    if (auto err = onRestartService()) {
      log_->Info("set manless restart failed");
      return sendPlain(res, false, *err);
    }
  }
  log_->Info("set manless restart success");
  sendPlain(res, true, "success");
}

void ApiServer::getGateStateHandler(const Req&, Res& res) {
  log_->Info("get Gate State Request");
  // Without a callback the defaults of GateStateInfo go out as a successful answer.
  GateStateInfo state;
  if (onGetStateHandler) {
    auto [info, err] = onGetStateHandler();
    if (err) {
      log_->Error("Get Gate State failed");
      return sendPlain(res, false, *err);
    }
    state = std::move(info);
  }
  log_->Info("get Gate State success");
  sendJSON(res, ordered_json{
                    {"status", true}, {"message", "success"}, {"position", state.Position}, {"state", state.LockState}});
}

// ---- firmware routes ----

void ApiServer::getFirmwareVersion(const Req&, Res& res) {
  sendJSON(res, ordered_json{{"status", true},
                             {"message", "success"},
                             {"data", {{"version", kVersion}, {"change_log", kChangeLog}}}});
}

// On success the answer carries the version the callback reports for the new firmware, not
// kVersion, which remains that of the running process. Without a callback the version is empty.
void ApiServer::firmwareUpdate(const Req& req, Res& res) {
  OtaBody r;
  if (auto e = decodeBody(req, r)) return sendText(res, e->status, e->text);
  log_->Infof("OTA firmware update request: %v", LogSafe(r.Text()));
  std::string version;
  if (onFirmwareUpdateHandler) {
    auto [newVersion, err] = onFirmwareUpdateHandler({.OtaURL = r.OtaUrl});
    if (err) {
      log_->Error("OTA firmware update failed: " + LogSafe(*err));
      return sendPlain(res, false, *err);
    }
    version = std::move(newVersion);
  }
  log_->Info("OTA firmware update success");
  sendJSON(res, ordered_json{{"status", true},
                             {"message", "success"},
                             {"data", {{"version", version}, {"change_log", kOtaChangeLog}}}});
}

// Here status false is a normal result and not a failure: it says that no rollback is possible,
// which is also the answer when no callback is set. Both results carry the same data.
void ApiServer::isRollbackable(const Req&, Res& res) {
  bool rollbackable = false;
  if (onIsRollbackableHandler) rollbackable = onIsRollbackableHandler().value;
  sendJSON(res, ordered_json{{"status", rollbackable},
                             {"message", rollbackable ? "the manless firmware is rollbackable"
                                                      : "the manless firmware is NOT rollbackable, you "
                                                        "have to rollback manually"},
                             {"data",
                              {{"version", kVersion},
                               {"change_log", kChangeLog},
                               {"rollback_version", kPreviousVersion},
                               {"rollback_change_log", kPreviousChangeLog}}}});
}

void ApiServer::rollback(const Req&, Res& res) {
  bool ok = false;
  std::string message;
  if (onRollbackHandler) {
    // Only the error part of the callback's result decides the outcome; the versions in the answer
    // come from constants and are the same on success and failure.
    Error err = onRollbackHandler().err;
    ok = !err;
    message = ok ? "rollback successed. restart the app to complete the process"
                 : Sprintf("rollback failed. the app version is not changed. error due to: %v", err);
  } else {
    message =
        "rollback failed. the app version is not changed. please check the firmware version to check "
        "the firmware version anf change logs";
  }
  // This route's answer spells the last key "rolback_change_log".
  sendJSON(res, ordered_json{{"status", ok},
                             {"message", message},
                             {"data",
                              {{"version", kVersion},
                               {"change_log", kChangeLog},
                               {"rollback_version", kPreviousVersion},
                               {"rolback_change_log", kPreviousChangeLog}}}});
}

// ---- computer-vision loop routes ----

void ApiServer::cvLoopEvent(const Req& req, Res& res) {
  CvLoopEventBody r;
  // Unlike the Text routes, a decode error is answered as JSON under HTTP 200, with the status
  // from decodeBody left out. This matches the Plain envelope of the route.
  if (auto e = decodeBody(req, r)) return sendPlain(res, false, e->text);
  log_->Infof("cv as loop request: %v", LogSafe(r.Text()));
  // An unset callback is a refusal here, with status false and an empty message, whereas the
  // routes of the common pattern report success.
  if (!onCVLoopEventHandler) {
    log_->Warnf("cv as %s event is not implemented yet", LogSafe(r.LoopType));
    return sendPlain(res, false, "");
  }
  Error err = onCVLoopEventHandler({.LoopStatus = r.LoopStatus, .LoopType = r.LoopType});
  // One text serves both the log and the client; LogSafe is applied for the log only, so the
  // client gets the loop type and the error as they are.
  std::string message = err ? Sprintf("cv as %s event failed: %v", r.LoopType, err)
                            : Sprintf("cv as %s event success", r.LoopType);
  log_->Info(LogSafe(message));
  sendPlain(res, !err, message);
}

void ApiServer::cvLoopState(const Req& req, Res& res) {
  CvLoopStateBody r;
  if (auto e = decodeBody(req, r)) return sendPlain(res, false, e->text);
  log_->Infof("cv as loop request: %v", LogSafe(r.Text()));
  if (!onCVLoopStateHandler) {
    log_->Warn("cv as loop state is not implemented yet");
    return sendPlain(res, false, "");
  }
  // Both loop states go to the callback in one call. A successful answer does not repeat them.
  Error err = onCVLoopStateHandler({.Loop1State = r.Loop1State, .Loop2State = r.Loop2State});
  std::string message =
      err ? Sprintf("set cv loop state failed: %v", err) : std::string("set cv loop state success");
  log_->Info(LogSafe(message));
  sendPlain(res, !err, message);
}

// ---- coded routes ----

namespace {

// Body of the routes that carry a code. The code is part of the JSON only: sendJSON still sends
// HTTP 200 when it is 400 or 500.
ordered_json coded(bool ok, int code, const std::string& message) {
  return ordered_json{{"status", ok}, {"code", code}, {"message", message}};
}

}  // namespace

// The code tells the failures apart: 400 when the body does not decode or no callback is set, and
// 500 when the callback reports an error.
void ApiServer::updateProperty(const Req& req, Res& res) {
  UpdatePropertyBody r;
  if (auto e = decodeBody(req, r)) {
    log_->Errorf("update property failed: %s", LogSafe(e->text));
    return sendJSON(res, coded(false, 400, e->text));
  }
  log_->Infof("update property request: %s", LogSafe(r.JSON()));
  if (!onUpdatePropertyHandler) {
    log_->Info("Update property success");
    return sendJSON(res, coded(false, 400, "Update property not implemented"));
  }
  // The count of changed fields is not part of the answer.
  Error err = onUpdatePropertyHandler({.LocationID = r.LocationID, .Data = r.Data}).err;
  if (err) {
    log_->Error("update property failed");
    return sendJSON(res, coded(false, 500, Sprintf("update property failed: %s", err)));
  }
  log_->Info("Update property success");
  sendJSON(res, coded(true, 200, "Data berhasil disinkron"));
}

void ApiServer::vehicleLockCheck(const Req& req, Res& res) {
  VehicleLockBody r;
  if (auto e = decodeBody(req, r)) {
    log_->Info("Vehicle lock check failed");
    return sendJSON(res, coded(false, 400, e->text));
  }
  log_->Infof("vehicle lock check request: %v", LogSafe(r.Text()));
  // Without a callback the answer is code 0 with an empty message, which differs from the 400 of a
  // bad body and the 500 of a failed check.
  if (!onVehicleLockCheckHandler) {
    log_->Info("Vehicle lock check success");
    return sendJSON(res, coded(false, 0, ""));
  }
  if (Error err = onVehicleLockCheckHandler({.IsLocked = r.IsLock})) {
    log_->Info("Vehicle lock check failed");
    return sendJSON(res, coded(false, 500, Sprintf("vehicle lock check failed: %s", err)));
  }
  log_->Info("Vehicle lock check success");
  // The wording follows the is_lock value the client sent; the callback contributes only success
  // or an error.
  sendJSON(res, coded(true, 200, r.IsLock ? "Kendaraan terkunci" : "Kendaraan tidak terkunci"));
}

// Passes an SDP offer to the callback and returns the SDP it gives back. Each way out sends the
// same three keys, with an empty sdp on failure, so a client decides by the code inside the body.
void ApiServer::intercomEventHandler(const Req& req, Res& res) {
  auto answer = [&](const std::string& sdp, int code, const std::string& message) {
    sendJSON(res, ordered_json{{"sdp", sdp}, {"code", code}, {"message", message}});
  };
  SignalingBody r;
  if (auto e = decodeBody(req, r)) return answer("", 500, "Internal Server Error: " + e->text);
  log_->Infof("intercom event request: %v", LogSafe(r.Text()));
  // No callback gives code 0 and an empty message, as in vehicleLockCheck, and so stands apart
  // from code 500 for a body or callback that failed.
  if (!onIntercomEventHandler) return answer("", 0, "");
  auto [sdp, err] = onIntercomEventHandler({.SdpOffer = r.Sdp});
  if (err) return answer("", 500, Sprintf("Internal Server Error: %s", err));
  answer(sdp, 200, "Local Success Connect to Manless");
}

void ApiServer::getManlessVersion(const Req&, Res& res) {
  // Builds all three outcomes with the same keys. The failing ones pass a default
  // ManlessVersionInfo, so the data object is present even when there is nothing to report.
  auto answer = [&](bool ok, int code, const std::string& message, const ManlessVersionInfo& v) {
    sendJSON(res, ordered_json{{"status", ok},
                               {"code", code},
                               {"message", message},
                               {"data",
                                {{"gate", v.GateID},
                                 {"location", v.LocationName},
                                 {"manless_version", v.ManlessVersion},
                                 {"ota_manless_version", v.OtaManlessVersion},
                                 {"fe_version", v.FeVersion},
                                 {"ota_fe_version", v.OtaFeVersion}}}});
  };
  log_->Info("get manless version request");
  if (!onGetManlessVersionHandler) {
    log_->Info("get manless version success");
    return answer(false, 0, "", {});
  }
  auto [info, err] = onGetManlessVersionHandler();
  if (err) {
    log_->Error("get manless version failed");
    return answer(false, 500, Sprintf("get manless version failed: %s", err), {});
  }
  log_->Info("get manless version success");
  answer(true, 200, "get manless version success", info);
}

}  // namespace manless
