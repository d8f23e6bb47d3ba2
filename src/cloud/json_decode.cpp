/*
 * Parses JSON text and gives checked access to its values, with failures of parsing and type
 * checks returned as Error. Envelopes go through Parse, DecodeFields and the As* readers, which
 * rely on the types DecodeFields has checked. The free-form "data" object goes through
 * CheckDataTypes and then DataText or DataImages. Envelope keys match in any letter case, "data"
 * keys only exactly. Both paths hand out pointers into the parsed document, which must outlive
 * them.
 */
#include "cloud/json_decode.h"

#include <limits>

#include "foundation/format.h"
#include "foundation/strings.h"

namespace manless::cloudjson {

namespace {

// Answers nest a few levels; refusing deep nesting up front keeps the
// recursive copy and print of a hostile body from exhausting the stack.
constexpr int kMaxNesting = 128;

// Scans the bytes once without recursion, so the check itself cannot run out of stack. It counts
// brackets open at the same time: "[][]" has depth 1, 128 open levels pass and the 129th is
// refused.
bool tooDeep(const std::string& body) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : body) {
    // Brackets inside strings do not nest. An escaped quote must not end the string, or the text
    // after it would be counted as structure.
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      // A stray closing bracket can take depth below zero; this does no harm, as the parser
      // rejects the body at that bracket.
      --depth;
    }
  }
  return false;
}

}  // namespace

namespace {
// The parser quotes the text it last read, which for a runaway string is most
// of the body: the error keeps only the start of it.
std::string clipParseError(std::string text) {
  // A message of 1000 bytes is cut to 200 plus "...", 203 in all.
  constexpr size_t kMax = 200;
  if (text.size() > kMax) text = text.substr(0, kMax) + "...";
  return text;
}
}  // namespace

Error Parse(const std::string& body, Json& out) {
  // Must come before parsing, since a parsed value is later copied and printed by recursion.
  if (tooDeep(body)) return Err("invalid JSON: nesting deeper than " + std::to_string(kMaxNesting) + " levels");
  try {
    // parse throws before the assignment happens, so out keeps its old value on failure.
    out = Json::parse(body);
  } catch (const Json::exception& e) {
    // An empty or blank body gets its own message instead of the parser's.
    if (TrimSpace(body).empty()) return Err("unexpected end of JSON input");
    return Err("invalid JSON: " + clipParseError(e.what()));
  }
  return std::nullopt;
}

std::string TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

namespace {

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Int: return "int";
    case Kind::Float: return "float64";
    case Kind::Text: return "string";
    case Kind::Bool: return "bool";
    case Kind::Object: return "object";
    case Kind::Array: return "array";
  }
  return "";
}

bool fits(const Json& v, Kind k) {
  switch (k) {
    case Kind::Int:
      // is_number_integer() is also true for unsigned values, so those are excluded here and
      // range-checked below. The parser stores 200 as unsigned and -1 as signed.
      // 9223372036854775807 still fits, one more does not, and 1.0 is a float and fails.
      if (v.is_number_integer() && !v.is_number_unsigned()) return true;
      // An unsigned value fits while it is within the signed range.
      return v.is_number_unsigned() &&
             v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    case Kind::Float: return v.is_number();
    case Kind::Text: return v.is_string();
    case Kind::Bool: return v.is_boolean();
    case Kind::Object: return v.is_object();
    case Kind::Array: return v.is_array();
  }
  return false;
}

}  // namespace

// Looks up the listed fields in one object; out[i] belongs to the i-th field and is null when that
// field is absent or null. Unknown keys are skipped, and the first wrong type ends the search with
// an error.
Error DecodeFields(const Json& value, std::string_view typeName, std::initializer_list<Field> fields,
                   std::vector<const Json*>& out) {
  // Sized before any return, so callers can index out even when value is null, which counts as an
  // object without fields.
  out.assign(fields.size(), nullptr);
  if (value.is_null()) return std::nullopt;
  if (!value.is_object())
    return Err(Sprintf("json: cannot unmarshal %s into value of type %s", TypeName(value), typeName));
  for (auto it = value.begin(); it != value.end(); ++it) {
    // Only the JSON key is lowered, so the listed keys must be lower case already. Keys differing
    // in case hit the same field and the last in byte order wins: {"code":1,"Code":2} gives 1.
    std::string key = ToLower(it.key());
    size_t i = 0;
    for (const Field& f : fields) {
      if (key == f.key) {
        const Json& v = it.value();
        if (v.is_null()) {
          // A null also clears an earlier match: {"Code":5,"code":null} ends as absent.
          out[i] = nullptr;
        } else if (!fits(v, f.kind)) {
          std::string what = TypeName(v);
          // Integer errors quote the value, as in "cannot unmarshal number 1.5 into field
          // Response.code of type int".
          if (v.is_number() && f.kind == Kind::Int) what = "number " + v.dump();
          return Err(Sprintf("json: cannot unmarshal %s into field %s.%s of type %s", what, typeName,
                             std::string(f.key), kindName(f.kind)));
        } else {
          out[i] = &v;
        }
        break;
      }
      ++i;
    }
  }
  return std::nullopt;
}

// Expects a pointer checked as Kind::Int. That check keeps unsigned values within the signed
// range, so the cast cannot wrap; null gives 0.
int64_t AsInt(const Json* v) {
  if (!v) return 0;
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  return v->get<int64_t>();
}
double AsFloat(const Json* v) { return v ? v->get<double>() : 0.0; }
std::string AsText(const Json* v) { return v ? v->get<std::string>() : std::string(); }
bool AsBool(const Json* v) { return v ? v->get<bool>() : false; }

namespace {

// Deeper nesting than any answer needs is cut short rather than followed.
constexpr int kMaxDepth = 32;

std::string valueText(const Json& v, int depth) {
  // The outermost value has depth 0, so a container at depth 33 prints as "..." while plain values
  // there are still printed.
  if (depth > kMaxDepth && (v.is_array() || v.is_object())) return "...";
  switch (v.type()) {
    case Json::value_t::null: return "<nil>";
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    // Numbers are read as 64-bit floats, as the answer maps hold them.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    // Integers above 2^53 can lose their last digits in this text: 9007199254740993 is read as
    // 9007199254740992. AsInt is not affected.
    case Json::value_t::number_float: return FormatFloat(v.get<double>());
    case Json::value_t::string: return v.get<std::string>();
    // Items are joined by spaces and texts are not quoted: ["a","b"] gives "[a b]".
    case Json::value_t::array: {
      std::string s = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) s += ' ';
        first = false;
        s += valueText(e, depth + 1);
      }
      return s + "]";
    }
    case Json::value_t::object: {
      // The object's keys are already in byte order.
      std::string s = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) s += ' ';
        first = false;
        s += it.key() + ":" + valueText(it.value(), depth + 1);
      }
      return s + "]";
    }
    default: return "";
  }
}

}  // namespace

std::string ValueText(const Json& v) { return valueText(v, 0); }

// Data that is no object, a missing key and a null value all give nullptr, so callers need one
// test for "no value".
const Json* DataValue(const Json& data, std::string_view key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(std::string(key));
  if (it == data.end() || it->is_null()) return nullptr;
  return &*it;
}

namespace {
const char* dataKindName(DataKind k) {
  switch (k) {
    case DataKind::Text: return "string";
    case DataKind::Number: return "number";
    case DataKind::Image: return "object";
  }
  return "";
}
}  // namespace

Error CheckDataTypes(const Json& data, std::initializer_list<DataField> fields) {
  for (const DataField& f : fields) {
    const Json* v = DataValue(data, f.key);
    if (!v) continue;
    bool ok = false;
    switch (f.kind) {
      case DataKind::Text: ok = v->is_string(); break;
      case DataKind::Number: ok = v->is_number(); break;
      case DataKind::Image: {
        // Leaves ok false, so the general error below reports the wrong type.
        if (!v->is_object()) break;
        ok = true;
        for (const char* sub : {"license_plate", "vehicle", "face"}) {
          const Json* s = DataValue(*v, sub);
          // Image parts are optional, but one that is present must be a text: {"face":5} fails
          // with the name "image.face".
          if (s && !s->is_string())
            return Err(Sprintf("json: cannot unmarshal %s into data value %s.%s of type string",
                               TypeName(*s), std::string(f.key), sub));
        }
        break;
      }
    }
    if (!ok)
      return Err(Sprintf("json: cannot unmarshal %s into data value %s of type %s", TypeName(*v),
                         std::string(f.key), dataKindName(f.kind)));
  }
  return std::nullopt;
}

// A wrong type reads as empty text, just like an absent one; callers that must refuse it run
// CheckDataTypes first.
std::string DataText(const Json& data, std::string_view key) {
  const Json* v = DataValue(data, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

Images DataImages(const Json& data) {
  Images img;
  const Json* v = DataValue(data, "image");
  if (!v || !v->is_object()) return img;
  img.licensePlate = DataText(*v, "license_plate");
  img.vehicle = DataText(*v, "vehicle");
  img.face = DataText(*v, "face");
  return img;
}

}  // namespace manless::cloudjson
