// What the cloud client does with what peers send it: answers too large to
// take, answer texts that try to forge log lines, a gate id that is no plain
// path segment, and a configured time-out that would mean no limit at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cloud/main_engine.h"
#include "cloud_test_util.h"

namespace manless::testing {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

class OutsideTextTest : public CloudClientTest {
 protected:
  static uintmax_t logSize() {
    std::error_code ec;
    auto n = std::filesystem::file_size(ClientLog()->Path() + "/" + ClientLog()->FileName(), ec);
    return ec ? 0 : n;
  }
};

constexpr const char* kForged = "[2025-03-01 07:15:02.041] [FATAL] [CLIENT ]: forged";

TEST_F(OutsideTextTest, AnswerTextCannotForgeALogLine) {
  cloud.SetMessage(FakeCloud::kAskHelp, std::string("ok\n") + kForged + "\r\nmore");
  LogTail log;
  EXPECT_FALSE(client->AskHelp({.GateID = "G01", .Type = "1", .Date = "2025-03-01 07:15:02"}));
  for (const auto& line : log.Lines()) {
    EXPECT_NE(line.level, "FATAL") << line.text;
    EXPECT_NE(line.text.rfind("forged", 0), 0u) << line.text;
  }
  // The text is still there, on its own line, with its breaks spelt out.
  EXPECT_TRUE(log.Contains(std::string("Ask Help response: {200 1 ok\\n") + kForged + "\\r\\nmore }")) << log.All();
}

TEST_F(OutsideTextTest, LoginRefusalTextIsLoggedOnOneLine) {
  cloud.SetLoginSuccess(false, std::string("denied\n") + kForged);
  LogTail log;
  Error err = client->Login();
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, std::string("denied\n") + kForged);  // the error itself is unchanged
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", std::string("Login failed: denied\\n") + kForged}})) << log.All();
  for (const auto& line : log.Lines()) EXPECT_NE(line.level, "FATAL") << line.text;
}

TEST_F(OutsideTextTest, AnswerOverTheCapIsRefusedAndLoggedBriefly) {
  std::string huge(HttpClient::kMaxResponseBytes + 3 * 1024 * 1024, 'A');
  cloud.SetRawBody(FakeCloud::kGateOut, R"({"code":200,"message":")" + huge + "\"}");
  const auto before = logSize();
  LogTail log;
  GateOutResult r = client->GateOut({.GateID = "G01", .TransactionID = "TRX-1", .Date = "d", .OutDate = "o"});
  ASSERT_TRUE(r.err);
  EXPECT_THAT(*r.err, HasSubstr(HttpClient::kTooLarge));
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Gate out failed: 911"}})) << log.All();
  EXPECT_LT(logSize() - before, 16u * 1024);
}

TEST_F(OutsideTextTest, LargeAnswerUnderTheCapIsLoggedCut) {
  std::string big(3 * 1024 * 1024, 'B');
  cloud.SetMessage(FakeCloud::kAskHelp, big);
  // Three megabytes take a while on a sanitizer build: the request's time
  // limit is not what this test is about.
  auto patient = ClientFor(cloud, /*timeout=*/60);
  const auto before = logSize();
  LogTail log;
  EXPECT_FALSE(patient->AskHelp({.GateID = "G01", .Type = "1", .Date = "2025-03-01 07:15:02"}));
  EXPECT_TRUE(log.Contains("Ask help success"));
  EXPECT_TRUE(log.Contains("bytes)")) << "the cut line tells the full length";
  EXPECT_LT(logSize() - before, 32u * 1024);
}

TEST_F(OutsideTextTest, NoTimeOutIsLoggedOnceAndBecomesTheFloor) {
  LogTail log;
  auto unlimited = ClientFor(cloud, /*timeout=*/0);
  EXPECT_TRUE(LinesInOrder(log, {{"WARN", "config timeout 0 s is no usable limit; cloud requests time out after 5 s"},
                                 {"INFO", "API created"}}))
      << log.All();
  EXPECT_EQ(HttpClient(std::chrono::milliseconds(0)).Timeout(), HttpClient::kMinTimeout);
  EXPECT_EQ(HttpClient(std::chrono::milliseconds(-3000)).Timeout(), HttpClient::kMinTimeout);
  // A usable setting is left alone and not mentioned.
  LogTail quiet;
  auto limited = ClientFor(cloud, 2);
  EXPECT_FALSE(quiet.Contains("no usable limit"));
}

TEST(MainEngineGateId, GateIdWithABlankReachesTheMainEngine) {
  EnsureClientLog();
  for (const std::string id : {"G 01", "G/01?x#y", "Gerbang%Utara"}) {
    SCOPED_TRACE(id);
    FakeGateItem item;
    item.gateId = id;
    FakeCloud cloud(item);
    auto engine = NewApiMainEngine(cloud.MainEngineUrl(), 2);
    PackageCheckResult r = engine->MainEnginePackageCheck(id);
    ASSERT_FALSE(r.err) << *r.err;
    EXPECT_EQ(r.gateIDResp, id);
    auto reqs = cloud.mainEngine().RequestsTo(cloud.PackagePath());
    ASSERT_EQ(reqs.size(), 1u);
  }
}

}  // namespace
}  // namespace manless::testing
