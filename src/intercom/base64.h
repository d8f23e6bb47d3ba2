// Standard base64 (RFC 4648 alphabet, with padding) of the signalling texts.
#pragma once

#include <string>
#include <string_view>

#include "foundation/error.h"

namespace manless {

std::string Base64Encode(std::string_view data);
// Strict: the length is a multiple of 4, only the alphabet, '=' only as the
// final one or two characters. Line breaks are skipped.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace manless
