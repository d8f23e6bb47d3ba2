#include "intercom/base64.h"

#include <openssl/evp.h>

#include <vector>

namespace manless {

std::string Base64Encode(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string in;
  in.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') in.push_back(c);
  auto isAlpha = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  // Checked character by character first, so the error names the first bad byte.
  size_t pad = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '=') {
      // Padding only closes the last group of four, as "x===" never does.
      const size_t inGroup = i % 4;
      if (inGroup < 2 || i + (4 - inGroup) != in.size() || (inGroup == 2 && in[i + 1] != '=')) {
        return {"", Err("illegal base64 data at input byte " + std::to_string(i))};
      }
      pad = 4 - inGroup;
      break;
    }
    if (!isAlpha(c)) return {"", Err("illegal base64 data at input byte " + std::to_string(i))};
  }
  if (in.size() % 4 != 0) {
    return {"", Err("illegal base64 data at input byte " + std::to_string(in.size() - in.size() % 4))};
  }
  std::vector<unsigned char> out(in.size() / 4 * 3 + 1);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0) return {"", Err("illegal base64 data")};
  return {std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n) - pad), {}};
}

}  // namespace manless
