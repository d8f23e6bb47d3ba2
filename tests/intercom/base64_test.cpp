#include "intercom/base64.h"

#include <gtest/gtest.h>

#include <vector>

namespace manless {
namespace {

TEST(Base64, StandardAlphabetWithPaddingRoundTripsAndRejectsAnythingElse) {
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10 v=0\r\n", 9)}) {
    auto [back, err] = Base64Decode(Base64Encode(s));
    EXPECT_FALSE(err) << err;
    EXPECT_EQ(back, s);
  }
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64Decode("YW\r\nI=").value, "ab");  // line breaks are skipped
  struct Case {
    const char* in;
    const char* err;
  } bad[] = {
      {"YWI", "illegal base64 data at input byte 0"},     // short group
      {"YW=I", "illegal base64 data at input byte 2"},    // padding inside a group
      {"YWI=YWI=", "illegal base64 data at input byte 3"},  // padding before the end
      {"Y===", "illegal base64 data at input byte 1"},
      {"YW-_", "illegal base64 data at input byte 2"},    // URL alphabet
      {"YWJjZA", "illegal base64 data at input byte 4"},  // padding missing
  };
  for (const auto& c : bad) EXPECT_EQ(Base64Decode(c.in).err, c.err) << c.in;
}

}  // namespace
}  // namespace manless
