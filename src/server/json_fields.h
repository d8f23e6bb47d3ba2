// Typed reading of JSON request bodies: the routes decode into plain records,
// an absent or null member keeps its zero value and a member of the wrong
// kind makes the whole body fail to decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/error.h"

namespace manless::server_detail {

// Parses a request body that must be one JSON object.
Error ParseJsonObject(const std::string& body, nlohmann::json& out);

class FieldReader {
 public:
  // `where` names the enclosing member in error texts ("image" for image.face).
  explicit FieldReader(const nlohmann::json& object, std::string where = "");

  void String(const char* key, std::string& out);
  void OptString(const char* key, std::optional<std::string>& out);
  void Int(const char* key, int64_t& out);
  void Number(const char* key, double& out);
  void Bool(const char* key, bool& out);
  // The nested object under `key`, or nullptr when it is absent, null or of
  // the wrong kind (the last one records the error).
  const nlohmann::json* Object(const char* key);

  // Keeps the first failure of a nested reader.
  void Merge(const Error& nested);
  const Error& Failure() const { return err_; }

 private:
  const nlohmann::json* find(const char* key) const;
  void fail(const char* key, const char* expected, const nlohmann::json& got);

  const nlohmann::json& obj_;
  std::string where_;
  Error err_;
};

}  // namespace manless::server_detail
