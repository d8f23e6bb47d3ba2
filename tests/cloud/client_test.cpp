// Login, token renewal and the request conventions shared by every operation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cloud_test_util.h"
#include "foundation/strings.h"

namespace manless::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the cloud client against a FakeCloud that records requests and gives the answers each case
// sets up. Making a client already performs the first login, so a case that needs a certain token
// or login answer sets it before that. A LogTail shows only lines written after its own
// construction and is therefore made just before the step it watches. An Error that tests true
// means failure.
TEST(Login, SendsCredentialsFormAndStoresToken) {
  FakeCloud cloud;
  cloud.SetToken("tok-A");
  LogTail log;
  auto client = ClientFor(cloud);

  auto logins = cloud.peer().RequestsTo(FakeCloud::kLogin);
  ASSERT_EQ(logins.size(), 1u);
  const auto& r = logins[0];
  EXPECT_EQ(r.method, "POST");
  // Fields are sorted by name. The password "s3cret pass&word" shows the escaping: the space
  // becomes + and the & becomes %26, since a bare & would start a new field.
  EXPECT_EQ(r.body, "password=s3cret+pass%26word&source=MANLESS&username=gate-user");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.headers.count("authorization"), 0u);
  EXPECT_EQ(client->Token(), "tok-A");
  EXPECT_TRUE(LinesInOrder(log, {{"INFO", "Cloud API login success"}, {"INFO", "API created"}}));
  EXPECT_THAT(log.All(), Not(HasSubstr("s3cret")));
}

TEST(Login, RefusedLoginKeepsOldTokenAndReturnsMessage) {
  FakeCloud cloud;
  cloud.SetToken("tok-A");
  auto client = ClientFor(cloud);
  ASSERT_EQ(client->Token(), "tok-A");

  cloud.SetLoginSuccess(false, "wrong password");
  // The refused answer is set up with a different token, so storing it by mistake would be
  // noticed.
  cloud.SetToken("tok-B");
  LogTail log;
  Error err = client->Login();
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "wrong password");
  EXPECT_EQ(client->Token(), "tok-A");
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Login failed: wrong password"}}));
}

TEST(Login, BooleanStatusFailsDecoding) {
  FakeCloud cloud;
  // Replaces the normal login answer: status is the JSON value true where the client expects the
  // number 1.
  cloud.peer().On("POST", FakeCloud::kLogin, Reply{200, R"({"status":true,"token":"tok-X"})"});
  LogTail log;
  auto client = ClientFor(cloud);
  EXPECT_EQ(client->Token(), "");
  Error err = client->Login();
  ASSERT_TRUE(err);
  EXPECT_THAT(*err, HasSubstr("status"));
  // The first three lines come from construction, where the failed login is logged at two levels
  // of the client; the last comes from the direct Login call.
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Login failed: *"},
                                 {"ERROR", "Renew token error: *"},
                                 {"INFO", "API created"},
                                 {"ERROR", "Login failed: *"}}));
}

// The body alone decides: status 1 with a token counts as a login even under HTTP 500.
TEST(Login, HttpStatusIsNotExamined) {
  FakeCloud cloud;
  cloud.peer().On("POST", FakeCloud::kLogin, Reply{500, R"({"status":1,"token":"tok-500"})"});
  auto client = ClientFor(cloud);
  EXPECT_EQ(client->Token(), "tok-500");
}

TEST(Login, FirstLoginFailureDoesNotFailConstructionAndRequestsCarryAnEmptyBearer) {
  FakeCloud cloud;
  ApiClientConfig config = ConfigFor(cloud);
  config.BaseUrl = ClosedUrl();
  LogTail log;
  // The gate must come up without its cloud, so a refused connection still yields a usable client
  // with an empty token.
  auto client = NewApiClient(config);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Token(), "");
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Login failed"}, {"ERROR", "Renew token error: *"}, {"INFO", "API created"}},
                           true));

  client->SetBaseUrl(cloud.BaseUrl());
  EXPECT_FALSE(client->MemberLock("TRX-1", "2025-03-01 07:15:02", "G01"));
  auto reqs = cloud.peer().RequestsTo(FakeCloud::kMemberLock);
  ASSERT_EQ(reqs.size(), 1u);
  // With an empty token the header is "Bearer" and a space, which may be lost in transport;
  // trimming makes the check independent of it.
  EXPECT_EQ(TrimSpace(reqs[0].Header("Authorization")), "Bearer");
}

TEST(Renewal, ZeroRateMeansExactlyOneLogin) {
  FakeCloud cloud;
  auto client = ClientFor(cloud, 2, 0);
  // The wait is expected to run out: a second login within 1.5 seconds would be a renewal.
  EXPECT_FALSE(cloud.peer().WaitForRequests(FakeCloud::kLogin, 2, 1500ms));
  EXPECT_EQ(cloud.LoginCount(), 1u);
}

TEST(Renewal, LogsInAgainEveryPeriodAndLogsFailures) {
  FakeCloud cloud;
  cloud.SetToken("tok-1");
  auto client = ClientFor(cloud, 2, 1);
  // Changed after the first login, so only a renewal can bring this token to the client.
  cloud.SetToken("tok-2");
  ASSERT_TRUE(cloud.peer().WaitForRequests(FakeCloud::kLogin, 2, 5s));
  // The token is stored right after the answer; wait for it without sleeping blindly.
  for (int i = 0; i < 100 && client->Token() != "tok-2"; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(client->Token(), "tok-2");

  LogTail log;
  cloud.SetLoginSuccess(false, "expired account");
  // Counted after the refusal is switched on, so the login waited for below is certain to be
  // refused.
  size_t before = cloud.LoginCount();
  ASSERT_TRUE(cloud.peer().WaitForRequests(FakeCloud::kLogin, before + 1, 5s));
  // The client logs after it has received the answer, so this polls for up to 2 seconds (100 times
  // 20 ms).
  for (int i = 0; i < 100 && !log.Contains("Renew token error: expired account"); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(LinesInOrder(log, {{"ERROR", "Login failed: expired account"},
                                 {"ERROR", "Renew token error: expired account"}}));
  EXPECT_EQ(client->Token(), "tok-2");
}

// The next renewal is 3600 periods away, so the destructor has to wake the waiting task; sitting
// out the wait would break the 2 second limit.
TEST(Renewal, DestroyingTheClientEndsTheTaskPromptly) {
  FakeCloud cloud;
  auto start = std::chrono::steady_clock::now();
  {
    auto client = ClientFor(cloud, 2, 3600);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Operations running while logins replace the token send one whole token.
TEST(Token, ParallelOperationsCarryOneWholeToken) {
  FakeCloud cloud;
  // Each token is one letter repeated 3000 times, so a torn or mixed value matches neither of
  // them.
  const std::string tokA(3000, 'A'), tokB(3000, 'B');
  std::atomic<int> n{0};
  cloud.peer().On("POST", FakeCloud::kLogin, [&](const RecordedRequest&) {
    // Logins alternate: calls 0, 2, 4 get tokA, the others tokB. The counter is atomic because the
    // handler may run on several threads.
    std::string tok = (n++ % 2 == 0) ? tokA : tokB;
    return Reply{200, nlohmann::json{{"status", 1}, {"token", tok}}.dump()};
  });
  auto client = ClientFor(cloud);

  std::atomic<bool> done{false};
  std::thread renewer([&] {
    while (!done) (void)client->Login();
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) (void)client->LifeCycleTracking(
            {.TrackingID = "T", .GateID = "G01", .TrackingCode = "C", .Order = "1", .Description = "d"});
    });
  // The workers are joined before done is set, so logins keep replacing the token for as long as
  // operations run.
  for (auto& t : workers) t.join();
  done = true;
  renewer.join();

  auto reqs = cloud.peer().RequestsTo(FakeCloud::kTracking);
  // 4 workers times 25 calls; no request may be lost.
  ASSERT_EQ(reqs.size(), 100u);
  for (const auto& r : reqs) {
    std::string auth = r.Header("Authorization");
    EXPECT_TRUE(auth == "Bearer " + tokA || auth == "Bearer " + tokB) << auth.substr(0, 20) << "... size "
                                                                      << auth.size();
  }
  // At least one login besides the one at construction, otherwise nothing was replaced.
  EXPECT_GE(n.load(), 2);
}

TEST(StandardCall, HeadersTokenAndSortedEscapedForm) {
  FakeCloud cloud;
  cloud.SetToken("tok-std");
  auto client = ClientFor(cloud);
  EXPECT_FALSE(client->MemberLock("TRX 1/2", "2025-03-01 07:15:02.5", "G01"));
  auto reqs = cloud.peer().RequestsTo(FakeCloud::kMemberLock);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-std");
  // The client adds source itself. Colons become %3A, the slash %2F and spaces +, while the dot
  // stays.
  EXPECT_EQ(reqs[0].body, "date=2025-03-01+07%3A15%3A02.5&gate_id=G01&source=MANLESS&transaction_id=TRX+1%2F2");
}

TEST(StandardCall, HttpStatusIsOnlyLoggedWhereTheOperationIgnoresIt) {
  FakeCloud cloud;
  // The 200 is the code inside the body, the last argument the HTTP status; the call succeeds on
  // the first and only logs the second.
  cloud.SetAnswer(FakeCloud::kAskHelp, 200, nullptr, "ok", 500);
  auto client = ClientFor(cloud);
  LogTail log;
  EXPECT_FALSE(client->AskHelp({.GateID = "G01", .Type = "1", .Date = "2025-03-01 07:15:02"}));
  EXPECT_TRUE(LinesInOrder(log, {{"INFO", "Ask Help Status Code: 500"}, {"INFO", "Ask help success"}}));
}

TEST(StandardCall, BaseUrlAndTrackingCodeAreReadPerRequest) {
  FakeCloud first, second;
  auto client = ClientFor(first);
  client->SetTrackingCode("TRK-7");
  client->CheckLPR({.GateID = "G01", .Type = "in", .VehicleType = "MOBIL", .Date = "2025-03-01 07:15:02"});
  ASSERT_EQ(first.peer().RequestsTo(FakeCloud::kCheckLprIn).size(), 1u);
  EXPECT_EQ(first.peer().RequestsTo(FakeCloud::kCheckLprIn)[0].FormValue("tracking_code"), "TRK-7");

  // The same client is pointed at another cloud; the first one's count must stay at 1 below.
  client->SetBaseUrl(second.BaseUrl());
  client->SetTrackingCode("");
  EXPECT_EQ(client->BaseUrl(), second.BaseUrl());
  client->CheckLPR({.GateID = "G01", .Type = "in", .VehicleType = "MOBIL", .Date = "2025-03-01 07:15:02"});
  auto reqs = second.peer().RequestsTo(FakeCloud::kCheckLprIn);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].FormValue("tracking_code"), "");
  EXPECT_EQ(first.peer().RequestsTo(FakeCloud::kCheckLprIn).size(), 1u);
}

TEST(StandardCall, TimeOutEndsTheCallAtTheClientTimeout) {
  FakeCloud cloud;
  cloud.SetDelay(FakeCloud::kMemberLock, 10s);
  auto client = ClientFor(cloud, 1);
  auto start = std::chrono::steady_clock::now();
  Error err = client->MemberLock("TRX-1", "2025-03-01 07:15:02", "G01");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_GT(err->size(), 3u);
  // The client's limit is 1 second. The lower bound leaves room for timer tolerance; the upper one
  // lies well under the cloud's 10 second delay, so the client must have given up by itself.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace manless::testing
