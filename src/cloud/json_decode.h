// Decoding of cloud answers. Object keys match field names without regard to
// letter case, unknown keys are ignored, a missing key or null leaves the field
// at zero, and a value whose JSON type does not fit its field fails the whole
// decoding. Also the "%v" text of decoded values used in the answer log lines.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace manless::cloudjson {

using Json = nlohmann::json;

enum class Kind { Int, Float, Text, Bool, Object, Array };

struct Field {
  std::string_view key;  // lower-case field name
  Kind kind;
};

// Parses a whole answer body; the error text says what is wrong.
Error Parse(const std::string& body, Json& out);

// Matches the keys of `value` to `fields` (case-insensitive) and checks their
// types. out[i] points at the value of fields[i], or is null when the key is
// missing or null. A null `value` decodes to all-missing, like an empty object.
Error DecodeFields(const Json& value, std::string_view typeName, std::initializer_list<Field> fields,
                   std::vector<const Json*>& out);

// Typed reads of a checked field (the zero value when missing).
int64_t AsInt(const Json* v);
double AsFloat(const Json* v);
std::string AsText(const Json* v);
bool AsBool(const Json* v);

// The default text form of a decoded value: texts bare, numbers in their
// shortest form, objects as map[k:v ...] with sorted keys, arrays as [a b].
std::string ValueText(const Json& v);

// The JSON type name of a value for error texts ("number", "text", ...).
std::string TypeName(const Json& v);

// Values inside an answer's "data" object, looked up by exact key. A key that
// is missing or null counts as absent (nullptr).
const Json* DataValue(const Json& data, std::string_view key);

enum class DataKind { Text, Number, Image };
struct DataField {
  std::string_view key;
  DataKind kind;
};
// Checks the types of the "data" values an operation reads: a present value of
// another type is an error (the operation then fails as undecodable). An
// image must be an object whose "license_plate", "vehicle" and "face" are texts.
Error CheckDataTypes(const Json& data, std::initializer_list<DataField> fields);

// Text of a present text value, empty otherwise.
std::string DataText(const Json& data, std::string_view key);

struct Images {
  std::string licensePlate, vehicle, face;
};
Images DataImages(const Json& data);

}  // namespace manless::cloudjson
