// Scanner reports for a code: the key and Shift of every character a ticket
// URL can hold, a release after each, Enter at the end.
#include <gtest/gtest.h>

#include "hid_keys.h"

namespace manless::bench {
namespace {

// Every press report's (modifier, key code), releases checked to be zeros.
std::vector<std::pair<int, int>> presses(const HidScan& scan) {
  std::vector<std::pair<int, int>> out;
  for (size_t i = 0; i < scan.reports.size(); ++i) {
    const HidReport& r = scan.reports[i];
    if (i % 2 == 1) {
      EXPECT_EQ(r, HidReport{}) << "report " << i << " should release every key";
      continue;
    }
    for (size_t b = 3; b < 8; ++b) EXPECT_EQ(r[b], 0) << "one key at a time";
    out.emplace_back(r[0], r[2]);
  }
  return out;
}

TEST(HidReportsFor, TypesEveryCharacterOfATicketCode) {
  struct Case {
    std::string text;
    std::vector<std::pair<int, int>> want;  // without the final Enter
  };
  const std::vector<Case> cases = {
      {"aZ", {{0, 4}, {2, 29}}},
      {"190", {{0, 30}, {0, 38}, {0, 39}}},
      {"!)", {{2, 30}, {2, 39}}},
      {"-_=+", {{0, 45}, {2, 45}, {0, 46}, {2, 46}}},
      {"https://x.id/?t=1&a", {{0, 11}, {0, 23}, {0, 23}, {0, 19}, {0, 22}, {2, 51}, {0, 56}, {0, 56}, {0, 27},
                               {0, 55}, {0, 12}, {0, 7},  {0, 56}, {2, 56}, {0, 23}, {0, 46}, {0, 30}, {2, 36},
                               {0, 4}}},
      {" .,;'", {{0, 44}, {0, 55}, {0, 54}, {0, 51}, {0, 52}}},
  };
  for (const auto& c : cases) {
    HidScan scan = HidReportsFor(c.text);
    ASSERT_TRUE(scan.error.empty()) << c.text << ": " << scan.error;
    auto got = presses(scan);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), (std::pair<int, int>{0, 40})) << c.text << " ends with Enter";
    got.pop_back();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(HidReportsFor, WithoutEnterOnlyTheCharacters) {
  EXPECT_EQ(HidReportsFor("ab", false).reports.size(), 4u);
}

TEST(HidReportsFor, ACharacterNoKeyTypesIsRefusedWhole) {
  for (const std::string text : {"caf\xc3\xa9", "a\tb", "a\nb"}) {
    HidScan scan = HidReportsFor(text);
    EXPECT_FALSE(scan.error.empty()) << text;
    EXPECT_TRUE(scan.reports.empty()) << text;
  }
}

}  // namespace
}  // namespace manless::bench
