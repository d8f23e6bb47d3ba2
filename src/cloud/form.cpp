#include "cloud/form.h"

#include <algorithm>

#include "foundation/strings.h"

namespace manless::cloud {

void Form::Add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }

std::string Form::Encode() const {
  auto sorted = pairs_;
  // std::string compares bytes as unsigned, which is the byte order we need.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace manless::cloud
