/*
 * Turns the JSON text of an answer into typed records and prints some of them back as one line of
 * text. Each decoder clears its output, parses into a local document, has DecodeFields look up and
 * type-check the listed fields, and copies the values out through the As* readers. DecodeFields
 * returns pointers in the order of the field list, so a list and the indexes used after it must
 * change together. Those pointers lead into the local document, which is why values are copied
 * before the decoder returns.
 */
#include "cloud/envelope.h"

#include "foundation/format.h"

namespace manless::cloud {

using cloudjson::AsBool;
using cloudjson::AsFloat;
using cloudjson::AsInt;
using cloudjson::AsText;
using cloudjson::Json;
using cloudjson::Kind;

namespace {
// ValueText prints null as "<nil>"; here null and an empty object both give "map[]".
std::string mapText(const Json& data) { return data.is_null() ? "map[]" : cloudjson::ValueText(data); }
}  // namespace

// With Code 200, Status 1, Message "ok", an empty Token and null Data this gives "{200 1 ok
// map[]}": an empty text still keeps its separating space.
std::string ApiClientResponse::String() const {
  return Sprintf("{%d %d %s %s %s}", Code, Status, Message, Token, mapText(Data));
}

std::string Response::String() const {
  // The flag decides, not the token's content, so an empty token still leaves a space before the
  // closing brace.
  if (WithToken) return Sprintf("{%d %d %s %s}", Code, Status, Message, Token);
  return Sprintf("{%d %d %s}", Code, Status, Message);
}

std::string ResponseWithData::String() const {
  return Sprintf("{%s %d %d %s}", mapText(Data), Code, Status, Message);
}

Error DecodeApiClientResponse(const std::string& body, ApiClientResponse& out) {
  // Clearing first means a failed call cannot leave values of an earlier answer in out.
  out = {};
  Json doc;
  if (auto err = cloudjson::Parse(body, doc)) return err;
  std::vector<const Json*> f;
  if (auto err = cloudjson::DecodeFields(doc, "ApiClientResponse",
                                         {{"code", Kind::Int},
                                          {"status", Kind::Int},
                                          {"message", Kind::Text},
                                          {"token", Kind::Text},
                                          {"data", Kind::Object}},
                                         f))
    return err;
  out.Code = AsInt(f[0]);
  out.Status = AsInt(f[1]);
  out.Message = AsText(f[2]);
  out.Token = AsText(f[3]);
  // f[4] is null when "data" is absent or null, and out.Data then stays null.
  if (f[4]) out.Data = *f[4];
  return std::nullopt;
}

Error DecodeResponse(const std::string& body, bool withToken, Response& out) {
  out = {};
  // Set after the reset and before parsing, so the chosen form is kept even when decoding fails.
  out.WithToken = withToken;
  Json doc;
  if (auto err = cloudjson::Parse(body, doc)) return err;
  std::vector<const Json*> f;
  // In the short form a "token" key counts as unknown and is skipped, so a number there fails only
  // when withToken is set. The short list also gives f just three entries, so f[3] may be read
  // only in the long form.
  Error err = withToken ? cloudjson::DecodeFields(doc, "Response",
                                                  {{"code", Kind::Int},
                                                   {"status", Kind::Int},
                                                   {"message", Kind::Text},
                                                   {"token", Kind::Text}},
                                                  f)
                        : cloudjson::DecodeFields(
                              doc, "Response", {{"code", Kind::Int}, {"status", Kind::Int}, {"message", Kind::Text}}, f);
  if (err) return err;
  out.Code = AsInt(f[0]);
  out.Status = AsInt(f[1]);
  out.Message = AsText(f[2]);
  if (withToken) out.Token = AsText(f[3]);
  return std::nullopt;
}

Error DecodeResponseWithData(const std::string& body, ResponseWithData& out) {
  out = {};
  Json doc;
  if (auto err = cloudjson::Parse(body, doc)) return err;
  std::vector<const Json*> f;
  if (auto err = cloudjson::DecodeFields(
          doc, "Response",
          {{"data", Kind::Object}, {"code", Kind::Int}, {"status", Kind::Int}, {"message", Kind::Text}}, f))
    return err;
  // "data" comes first in this list, so code, status and message sit one index later than in the
  // other two envelopes.
  if (f[0]) out.Data = *f[0];
  out.Code = AsInt(f[1]);
  out.Status = AsInt(f[2]);
  out.Message = AsText(f[3]);
  return std::nullopt;
}

// "detected" must be an integer, so 1.0 or true fails the record, while "confidence" takes 1 as
// well as 0.97.
Error DecodeLPRData(const std::string& text, LPRData& out) {
  out = {};
  Json doc;
  if (auto err = cloudjson::Parse(text, doc)) return err;
  std::vector<const Json*> f;
  if (auto err = cloudjson::DecodeFields(doc, "LPRData",
                                         {{"detected", Kind::Int},
                                          {"plate_number", Kind::Text},
                                          {"confidence", Kind::Float},
                                          {"camera_vehicle_value", Kind::Text},
                                          {"camera_vehicle_type", Kind::Text},
                                          {"camera_license_subtype", Kind::Text},
                                          {"camera_face_value", Kind::Text},
                                          {"transaction_id", Kind::Text},
                                          {"date", Kind::Text}},
                                         f))
    return err;
  out.Detected = AsInt(f[0]);
  out.PlateNumber = AsText(f[1]);
  out.Confidence = AsFloat(f[2]);
  out.CameraVehicleValue = AsText(f[3]);
  out.CameraVehicleType = AsText(f[4]);
  out.CameraLicenseSubtype = AsText(f[5]);
  out.CameraFaceValue = AsText(f[6]);
  out.TransactionId = AsText(f[7]);
  out.Date = AsText(f[8]);
  return std::nullopt;
}

Error DecodeGateListResponse(const std::string& body, GateListResponse& out) {
  out = {};
  Json doc;
  if (auto err = cloudjson::Parse(body, doc)) return err;
  std::vector<const Json*> f;
  if (auto err = cloudjson::DecodeFields(
          doc, "GateListResponse", {{"status", Kind::Int}, {"message", Kind::Text}, {"data", Kind::Object}}, f))
    return err;
  out.Status = AsInt(f[0]);
  out.Message = AsText(f[1]);
  // An answer without "data", or without "gate_list" inside it, is a success with an empty list.
  if (!f[2]) return std::nullopt;
  std::vector<const Json*> d;
  if (auto err = cloudjson::DecodeFields(*f[2], "GateListData", {{"gate_list", Kind::Array}}, d)) return err;
  if (!d[0]) return std::nullopt;
  // One gate with a wrong type fails the call, and out then still holds the status, the message
  // and the gates read before it. A null entry passes DecodeFields and adds a gate with default
  // values.
  for (const Json& item : *d[0]) {
    std::vector<const Json*> g;
    if (auto err = cloudjson::DecodeFields(item, "GateListItem",
                                           {{"id", Kind::Int},
                                            {"gate_id", Kind::Text},
                                            {"name", Kind::Text},
                                            {"type", Kind::Text},
                                            {"vehicle_type", Kind::Text},
                                            {"has_gate_response", Kind::Int},
                                            {"location_id", Kind::Int},
                                            {"location_name", Kind::Text},
                                            {"property_list", Kind::Object}},
                                           g))
      return err;
    GateListItem it;
    it.Id = AsInt(g[0]);
    it.GateId = AsText(g[1]);
    it.Name = AsText(g[2]);
    it.Type = AsText(g[3]);
    it.VehicleType = AsText(g[4]);
    it.HasGateResponse = AsInt(g[5]);
    it.LocationId = AsInt(g[6]);
    it.LocationName = AsText(g[7]);
    // Only the object itself is type-checked; the values inside are copied unchecked.
    if (g[8]) it.PropertyList = *g[8];
    out.GateList.push_back(std::move(it));
  }
  return std::nullopt;
}

Error DecodeBridgeResponse(const std::string& body, BridgeResponse& out) {
  out = {};
  Json doc;
  if (auto err = cloudjson::Parse(body, doc)) return err;
  std::vector<const Json*> f;
  if (auto err = cloudjson::DecodeFields(doc, "BridgeResponse", {{"status", Kind::Bool}, {"message", Kind::Text}}, f))
    return err;
  // "status" is a JSON boolean in this answer, so 1 or "true" fails the decoding.
  out.Status = AsBool(f[0]);
  out.Message = AsText(f[1]);
  return std::nullopt;
}

}  // namespace manless::cloud
