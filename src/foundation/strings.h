// Small text helpers shared by several components.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace manless {

// The "ticket_id" query value of a ticket URL, and true; otherwise the text
// unchanged and false (a plain ticket id passes through).
std::pair<std::string, bool> TrimTicketIDFromURL(const std::string& raw);

// "Rp " and the digits with "." before every group of three from the right.
std::string formatRupiah(int64_t amount);
std::string insertCommas(const std::string& amountStr);

// Percent-decoding of a URL query component ('+' is a blank). False when an
// escape is malformed.
bool QueryUnescape(std::string_view in, std::string& out);
// The key/value pairs of a query or form body, in order ("a=1&b" gives
// {a,1},{b,""}). A pair whose key or value has a malformed escape is dropped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);
// Form encoding of one value: unreserved bytes as they are, ' ' as '+', the
// rest as %XX.
std::string QueryEscape(std::string_view in);

std::string TrimSpace(std::string_view s);

// How much outside text one log line carries.
inline constexpr size_t kLogSafeCap = 4096;
// Text from outside (peer answers, API bodies and fields, SDPs, parse errors)
// made safe for one log line: line breaks, tabs and other control bytes are
// escaped ("\n", "\r", "\t", "\xNN"), so a peer cannot forge a log line, and
// the text is cut at `cap` bytes with "...(N bytes)" telling its full length,
// so a peer cannot fill the disk.
std::string LogSafe(std::string_view text, size_t cap = kLogSafeCap);
std::string ToLower(std::string_view s);
// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates
// or code points past U+10FFFF.
bool IsValidUtf8(std::string_view s);

}  // namespace manless
