/*
 * Parses a request body and reads typed members from it, reporting malformed input as an Error
 * instead of an exception. The typed readers of FieldReader fetch their value through find and
 * call fail on a wrong type. The first failure stays in err_ and makes find return null from then
 * on, so a caller can read its fields in a row and ask Failure once at the end.
 */
#include "server/json_fields.h"

#include <limits>

namespace manless::server_detail {

using nlohmann::json;

Error ParseJsonObject(const std::string& body, json& out) {
  try {
    out = json::parse(body);
  } catch (const json::exception& e) {
    // The parser quotes what it last read, which for a runaway value is most
    // of the body: the answer and the log keep only the start of it.
    constexpr size_t kMax = 200;
    std::string text = e.what();
    if (text.size() > kMax) text = text.substr(0, kMax) + "...";
    return Err(text);
  }
  if (!out.is_object()) return Err("request body is not a JSON object");
  return std::nullopt;
}

// Only a reference to the object is kept, so it has to outlive the reader.
FieldReader::FieldReader(const json& object, std::string where)
    : obj_(object), where_(std::move(where)) {}

const json* FieldReader::find(const char* key) const {
  if (err_) return nullptr;  // report only the first failure
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

// With where_ "data", a number under "ads_width" gives: cannot decode "data.ads_width": expected a
// string, got number.
void FieldReader::fail(const char* key, const char* expected, const json& got) {
  std::string name = where_.empty() ? key : where_ + "." + key;
  err_ = Err("cannot decode \"" + name + "\": expected " + expected + ", got " + got.type_name());
}

void FieldReader::Merge(const Error& nested) {
  if (!err_ && nested) err_ = nested;
}

void FieldReader::String(const char* key, std::string& out) {
  const json* v = find(key);
  if (!v) return;
  if (!v->is_string()) return fail(key, "a string", *v);
  out = v->get<std::string>();
}

void FieldReader::OptString(const char* key, std::optional<std::string>& out) {
  const json* v = find(key);
  if (!v) return;
  if (!v->is_string()) return fail(key, "a string", *v);
  out = v->get<std::string>();
}

void FieldReader::Int(const char* key, int64_t& out) {
  const json* v = find(key);
  if (!v) return;
  // The parser stores non-negative integers as unsigned, so they are tested first:
  // 9223372036854775808 is one above the int64_t maximum and is refused instead of wrapping to a
  // negative number.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return fail(key, "a 64-bit integer", *v);
    out = static_cast<int64_t>(u);
    return;
  }
  if (!v->is_number_integer()) return fail(key, "an integer", *v);
  out = v->get<int64_t>();
}

void FieldReader::Number(const char* key, double& out) {
  const json* v = find(key);
  if (!v) return;
  if (!v->is_number()) return fail(key, "a number", *v);
  out = v->get<double>();
}

void FieldReader::Bool(const char* key, bool& out) {
  const json* v = find(key);
  if (!v) return;
  if (!v->is_boolean()) return fail(key, "a boolean", *v);
  out = v->get<bool>();
}

const json* FieldReader::Object(const char* key) {
  const json* v = find(key);
  if (!v) return nullptr;
  if (!v->is_object()) {
    fail(key, "an object", *v);
    return nullptr;
  }
  return v;
}

}  // namespace manless::server_detail
