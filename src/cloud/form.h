// Form bodies of the cloud requests (application/x-www-form-urlencoded).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace manless::cloud {

class Form {
 public:
  // Adds a pair; a key added twice is sent twice.
  void Add(std::string key, std::string value);
  // Keys in ascending byte order (pairs of one key in the order added), each
  // key and value escaped with QueryEscape, "key=value" pairs joined by "&".
  std::string Encode() const;
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace manless::cloud
