// Answer envelopes of the cloud backend. Every answer body is one JSON object;
// Decode* fill an envelope by the rules of cloudjson (case-insensitive keys,
// wrong types fail the whole decoding). String() is the "%v" text of the
// decoded record: its field values in declaration order inside braces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/json_decode.h"
#include "foundation/error.h"

namespace manless::cloud {

// Answer of the login and of most operations.
struct ApiClientResponse {
  int64_t Code = 0;
  int64_t Status = 0;
  std::string Message;
  std::string Token;
  cloudjson::Json Data;  // an object, or null when the answer has none

  std::string String() const;
};
Error DecodeApiClientResponse(const std::string& body, ApiClientResponse& out);

// Answer without data (ask help, member lock, tracking, gate response).
// Only the ask-help answer reads "token"; WithToken marks that form.
struct Response {
  int64_t Code = 0;
  int64_t Status = 0;
  std::string Message;
  std::string Token;
  bool WithToken = false;

  std::string String() const;
};
Error DecodeResponse(const std::string& body, bool withToken, Response& out);

// Answer with data, fields in the order data, code, status, message.
struct ResponseWithData {
  cloudjson::Json Data;
  int64_t Code = 0;
  int64_t Status = 0;
  std::string Message;

  std::string String() const;
};
Error DecodeResponseWithData(const std::string& body, ResponseWithData& out);

// The plate-recognition record sent as a JSON text in "lpr_data".
struct LPRData {
  int64_t Detected = 0;
  std::string PlateNumber;
  double Confidence = 0;
  std::string CameraVehicleValue;
  std::string CameraVehicleType;
  std::string CameraLicenseSubtype;
  std::string CameraFaceValue;
  std::string TransactionId;
  std::string Date;
};
Error DecodeLPRData(const std::string& text, LPRData& out);

// One gate of the gate list. PropertyList keeps the raw values: texts,
// nulls (absent) or values of other types, judged key by key.
struct GateListItem {
  int64_t Id = 0;
  std::string GateId;
  std::string Name;
  std::string Type;
  std::string VehicleType;
  int64_t HasGateResponse = 0;
  int64_t LocationId = 0;
  std::string LocationName;
  cloudjson::Json PropertyList;  // object or null
};

struct GateListResponse {
  int64_t Status = 0;
  std::string Message;
  std::vector<GateListItem> GateList;
};
Error DecodeGateListResponse(const std::string& body, GateListResponse& out);

// Answer of the log bridge.
struct BridgeResponse {
  bool Status = false;
  std::string Message;
};
Error DecodeBridgeResponse(const std::string& body, BridgeResponse& out);

}  // namespace manless::cloud
