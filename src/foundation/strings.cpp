/*
 * Text helpers for URL queries, amounts of money, UTF-8 checks and log output. They share no state
 * and work on bytes. The query functions build on each other: TrimTicketIDFromURL cuts the query
 * out of a URL, ParseQuery splits it into pairs, and QueryUnescape decodes each key and value.
 */
#include "foundation/strings.h"

#include <algorithm>
#include <cctype>

namespace manless {

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Decodes '+' to a blank and "%41" to 4 * 16 + 1 = 65, 'A'. On false, out holds only what was
// decoded before the broken escape, so callers must drop it.
bool QueryUnescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both hex digits must lie inside the input: "%4" has size 2, and 0 + 2 >= 2 rejects it
      // before in[i + 2] is read.
      if (i + 2 >= in.size()) return false;
      int h = hexValue(in[i + 1]), l = hexValue(in[i + 2]);
      if (h < 0 || l < 0) return false;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

std::string QueryEscape(std::string_view in) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size() * 3 / 2);
  for (unsigned char c : in) {
    // Plain ASCII ranges: the process locale must not change the wire form.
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

// Keeps order and duplicates: "a=1&&b&a=2" gives ("a", "1"), ("b", "") and ("a", "2"). A pair with
// a broken escape is left out without affecting the others.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first '=' separates, so "k=a=b" yields the value "a=b". With no '=', eq is npos and
    // substr takes the whole pair as the key.
    auto eq = pair.find('=');
    std::string key, value;
    if (!QueryUnescape(pair.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !QueryUnescape(pair.substr(eq + 1), value)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::pair<std::string, bool> TrimTicketIDFromURL(const std::string& raw) {
  // A URL with control characters or a broken escape does not parse.
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return {raw, false};
  auto q = raw.find('?');
  if (q == std::string::npos) return {raw, false};
  std::string_view query(raw);
  query.remove_prefix(q + 1);
  // The fragment is cut off before parsing, or "?ticket_id=7#top" would give "7#top" instead of
  // "7".
  auto hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);
  for (const auto& [key, value] : ParseQuery(query)) {
    if (key != "ticket_id") continue;
    // Only the first value counts.
    if (value.empty()) return {raw, false};
    return {value, true};
  }
  return {raw, false};
}

// Recurses on all but the last three characters: "1234567" becomes "1234" plus ".567", then "1"
// plus ".234", giving "1.234.567".
std::string insertCommas(const std::string& amountStr) {
  if (amountStr.size() <= 3) return amountStr;
  return insertCommas(amountStr.substr(0, amountStr.size() - 3)) + "." +
         amountStr.substr(amountStr.size() - 3);
}

std::string formatRupiah(int64_t amount) { return "Rp " + insertCommas(std::to_string(amount)); }

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end of the text
    // is rejected without reading past it.
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts at 0x2, grows to 0x82 and ends as
      // 0x20AC.
      cp = cp << 6 | (cc & 0x3F);
    }
    // Rejects what the lead byte alone cannot show: values written in more bytes than needed,
    // surrogates, and anything above 0x10FFFF. Two-byte overlong forms are already excluded by
    // starting at 0xC2.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string LogSafe(std::string_view text, size_t cap) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), cap) + 16);
  size_t taken = 0;
  // The cap is on the output and tested before each input byte, so an escape of four characters
  // can overshoot it by up to three but is never cut in half.
  for (; taken < text.size() && out.size() < cap; ++taken) {
    const auto c = static_cast<unsigned char>(text[taken]);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  if (taken < text.size()) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace manless
