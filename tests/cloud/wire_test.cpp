// Pure helpers of the cloud client: form encoding, answer decoding, backend
// numbers and times.
#include <gtest/gtest.h>

#include "foundation/strings.h"

#include "cloud/cloud_time.h"
#include "cloud/envelope.h"
#include "cloud/form.h"

namespace manless {
namespace {

// Keys are added out of order and sorted by byte value, which puts the capital Z before every
// lower-case letter. The repeated type must survive, since help requests send it twice.
TEST(Form, KeysSortedValuesEscapedRepeatsKept) {
  cloud::Form f;
  f.Add("source", "MANLESS");
  f.Add("gate_id", "G01");
  f.Add("type", "help");
  f.Add("date", "2025-03-01 07:15:02.5");
  f.Add("type", "help");
  f.Add("Zeta", "upper case sorts first");
  EXPECT_EQ(f.Encode(),
            "Zeta=upper+case+sorts+first&date=2025-03-01+07%3A15%3A02.5&gate_id=G01&source=MANLESS&type=help&type=help");
}

// Letters, digits and the four marks - _ . ~ pass through, a space becomes +, and other bytes
// become % with two upper-case hex digits.
TEST(Form, EscapesEverythingButUnreservedBytes) {
  EXPECT_EQ(QueryEscape("A-z_0.9~"), "A-z_0.9~");
  // A literal plus must become %2B, because a bare + already stands for a space.
  EXPECT_EQ(QueryEscape("a b&c=d+e/f?g%h"), "a+b%26c%3Dd%2Be%2Ff%3Fg%25h");
  EXPECT_EQ(QueryEscape("{\"x\":1}"), "%7B%22x%22%3A1%7D");
  // Escaping works on bytes, not characters: the two bytes of one UTF-8 letter give %C3%A9. Bytes
  // above 0x7F must not be widened as negative numbers.
  EXPECT_EQ(QueryEscape("\xC3\xA9\n"), "%C3%A9%0A");
  EXPECT_EQ(QueryEscape(""), "");
}

TEST(Form, RepeatedKeysKeepTheirOrderAmongEqualKeys) {
  cloud::Form f;
  f.Add("b", "2");
  f.Add("a", "first");
  f.Add("a", "second");
  EXPECT_EQ(f.Encode(), "a=first&a=second&b=2");
}

TEST(Envelope, KeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
  cloud::ApiClientResponse r;
  ASSERT_FALSE(cloud::DecodeApiClientResponse(
      R"({"CODE":200,"Status":1,"mEssage":"ok","token":"t","extra":[1,2],"data":{"b":"x","a":7500.5,"n":null}})", r));
  EXPECT_EQ(r.Code, 200);
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Message, "ok");
  EXPECT_EQ(r.Token, "t");
  // The fields print as code, status, message, token and data. Data keys come out sorted, so b, a,
  // n in the body reads a, b, n here, and a null shows as <nil>.
  EXPECT_EQ(r.String(), "{200 1 ok t map[a:7500.5 b:x n:<nil>]}");
}

TEST(Envelope, MissingKeysAndNullsLeaveZeros) {
  cloud::ApiClientResponse r;
  ASSERT_FALSE(cloud::DecodeApiClientResponse(R"({"code":null,"data":null})", r));
  EXPECT_EQ(r.Code, 0);
  EXPECT_TRUE(r.Data.is_null());
  // The three spaces are the separators around an empty message and an empty token. Null data
  // prints as an empty map.
  EXPECT_EQ(r.String(), "{0 0   map[]}");
}

TEST(Envelope, WrongTypesAndBadBodiesFailDecoding) {
  cloud::ApiClientResponse r;
  // No value is converted: a boolean is no status, "200" and 200.5 are no codes, and data must be
  // an object. An empty body and one cut off before its closing brace fail as well.
  for (const char* body : {R"({"status":true})", R"({"code":"200"})", R"({"code":200.5})", R"({"data":[1]})",
                           R"({"data":"x"})", R"({"message":5})", R"([1,2])", "<html>oops</html>", "",
                           R"({"code":200)"}) {
    SCOPED_TRACE(body);
    Error err = cloud::DecodeApiClientResponse(body, r);
    ASSERT_TRUE(err);
    EXPECT_GT(err->size(), 3u);  // never mistaken for a backend code
  }
}

// The flag decides whether the token is printed after the message. The form with data prints the
// data first, and its missing status reads as 0.
TEST(Envelope, ResponseForms) {
  cloud::Response r;
  ASSERT_FALSE(cloud::DecodeResponse(R"({"code":500,"status":0,"message":"busy","token":"x"})", false, r));
  EXPECT_EQ(r.String(), "{500 0 busy}");
  ASSERT_FALSE(cloud::DecodeResponse(R"({"code":500,"status":0,"message":"busy","token":"x"})", true, r));
  EXPECT_EQ(r.String(), "{500 0 busy x}");
  cloud::ResponseWithData d;
  ASSERT_FALSE(cloud::DecodeResponseWithData(R"({"code":404,"message":"paid","data":{"transaction_id":"T1"}})", d));
  EXPECT_EQ(d.String(), "{map[transaction_id:T1] 404 0 paid}");
}

TEST(Envelope, DeepNestingIsLoggedShortOrRefused) {
  // Puts the given number of nested arrays under data.x, so nested(2) gives
  // {"code":200,"data":{"x":[[]]}}.
  auto nested = [](int levels) {
    std::string body = R"({"code":200,"data":{"x":)";
    body += std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']');
    return body + "}}";
  };
  cloud::ApiClientResponse r;
  ASSERT_FALSE(cloud::DecodeApiClientResponse(nested(100), r));
  std::string text = r.String();
  EXPECT_NE(text.find("..."), std::string::npos);
  // The 100 bracket pairs alone would take 200 characters, so a shorter text proves that the inner
  // levels were left out.
  EXPECT_LT(text.size(), 200u);

  // Nesting this deep must come back as an ordinary error instead of using up the stack.
  Error err = cloud::DecodeApiClientResponse(nested(100000), r);
  ASSERT_TRUE(err);
  EXPECT_GT(err->size(), 3u);
  // Brackets inside texts do not count.
  EXPECT_FALSE(cloud::DecodeApiClientResponse(R"({"message":")" + std::string(1000, '[') + R"("})", r));
}

// The fraction is dropped toward zero, so -3.9 gives -3, and text that isn't wholly a number gives
// 0: "12a" is not 12. The last case is 2^53 + 1, which a double can't hold, so going through one
// would lose the final digit.
TEST(Amount, IntegerPartOnly) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {{"7500", 7500},   {"7500.75", 7500},  {"5000.00", 5000}, {"-3.9", -3},    {"7500.", 7500},    {".5", 0},
               {"1e3", 1000},    {"abc", 0},         {"", 0},           {"12a", 0},
               {"9007199254740993.5", 9007199254740993}};
  for (const auto& c : cases) EXPECT_EQ(ParseAmount(c.text), c.want) << c.text;
}

TEST(Decimal, SignedIntegersOnly) {
  int64_t v = 0;
  EXPECT_TRUE(ParseDecimal("17", v));
  EXPECT_EQ(v, 17);
  EXPECT_TRUE(ParseDecimal("+5", v));
  EXPECT_EQ(v, 5);
  // The lowest value has no positive counterpart in 64 bits, so it can't be read as a positive
  // number and then negated. The same digits without the sign are refused below.
  EXPECT_TRUE(ParseDecimal("-9223372036854775808", v));
  EXPECT_EQ(v, INT64_MIN);
  for (const char* bad : {"", " 17", "17 ", "1.0", "0x10", "9223372036854775808", "+", "--1"})
    EXPECT_FALSE(ParseDecimal(bad, v)) << bad;
}

TEST(CloudTime, ReadsWithAndWithoutFraction) {
  CloudTime t;
  ASSERT_TRUE(ParseCloudTime("2025-03-01 07:15:02", t));
  EXPECT_EQ(FormatCloudTime(t), "2025-03-01 07:15:02");
  ASSERT_TRUE(ParseCloudTime("2025-03-01 07:15:02.250", t));
  EXPECT_EQ(FormatCloudTime(t), "2025-03-01 07:15:02.25");
  ASSERT_TRUE(ParseCloudTime("2025-01-01 10:00:00.5", t));
  EXPECT_EQ(FormatCloudTime(t), "2025-01-01 10:00:00.5");
  // Fractions are kept to milliseconds, so nine digits shrink to three. The date also shows that a
  // leap day is accepted in a leap year.
  ASSERT_TRUE(ParseCloudTime("2024-02-29 23:59:59.123456789", t));
  EXPECT_EQ(FormatCloudTime(t), "2024-02-29 23:59:59.123");
}

TEST(CloudTime, MalformedGivesZeroTime) {
  // The date must exist in the calendar, hour 24 is refused, and a dot needs digits after it. A T
  // separator or a zone suffix is not accepted either.
  for (const char* bad : {"", "2025-03-01", "2025-13-01 00:00:00", "2025-02-30 00:00:00", "2025-03-01T07:15:02",
                          "2025-03-01 24:00:00", "2025-03-01 07:15:02.", "2025-03-01 07:15:02Z", "01-03-2025 07:15:02"}) {
    CloudTime t;
    EXPECT_FALSE(ParseCloudTime(bad, t)) << bad;
    EXPECT_TRUE(IsZeroCloudTime(CloudTimeOrZero(bad))) << bad;
  }
  EXPECT_EQ(FormatCloudTime(ZeroCloudTime()), "0001-01-01 00:00:00");
}

}  // namespace
}  // namespace manless
