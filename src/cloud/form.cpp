#include "cloud/form.h"

#include <algorithm>

namespace manless::cloud {

void Form::Add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }

std::string Form::Encode() const {
  auto sorted = pairs_;
  // std::string compares bytes as unsigned, which is the byte order we need.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += FormEscape(k);
    out += '=';
    out += FormEscape(v);
  }
  return out;
}

std::string FormEscape(std::string_view in) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size() + in.size() / 2);
  for (unsigned char c : in) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace manless::cloud
