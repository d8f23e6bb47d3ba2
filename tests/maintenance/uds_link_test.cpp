/*
 * Checks the client that exchanges JSON commands with a companion process over a Unix socket.
 * Single exchanges are compared text for text and field for field, including answers that are not
 * the expected JSON and a companion that never answers. The rest covers CsvStateWait, which polls
 * until the companion is idle. That wait sleeps on a manual clock, so it runs on a second thread
 * while the test moves the clock forward.
 */
#include "maintenance/uds_link.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "fake_companion.h"
#include "maintenance_fixture.h"

namespace manless {
namespace {

using namespace std::chrono_literals;
using testing::FakeCompanion;

class UdsLinkTest : public testing::MaintenanceTest {
 protected:
  std::string socketPath() const { return Rooted("/tmp/manless_uds/uds.sock"); }
  // The link is returned as a temporary and built in place at the caller, so the class need not be
  // movable. The timeout applies to an exchange and does not run on the manual clock.
  UdsLink link(std::chrono::milliseconds timeout = 200ms) { return UdsLink(logs_.log(), clock_, socketPath(), timeout); }

  // Runs CsvStateWait on its own thread, advancing the manual clock by each
  // pause it waits for; returns the clock time it took.
  std::chrono::milliseconds runCsvStateWait(UdsLink& uds) {
    auto start = clock_.Now();
    auto done = std::async(std::launch::async, [&] { uds.CsvStateWait(); });
    // CsvStateWait would sleep for ever on a clock nobody moves. The zero wait only asks whether
    // the thread has finished, so the loop stops advancing as soon as it has, and the clock time
    // is an exact multiple of the pause.
    testing::DriveClock(clock_, {"uds.csv_retry"}, UdsLink::kCsvRetryPause,
                        [&] { return done.wait_for(0ms) == std::future_status::ready; });
    done.wait();
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - start);
  }
};

TEST_F(UdsLinkTest, NoPathMeansTheBoardSocket) {
  EXPECT_EQ(UdsLink(logs_.log(), clock_).SocketPath(), "/tmp/manless_uds/uds.sock");
}

// The request is compared as text, so key order and the presence of the unused csv_state field are
// part of what the companion receives.
TEST_F(UdsLinkTest, PingSendsItsRequestAndReadsTheAnswer) {
  FakeCompanion companion(socketPath());
  companion.SetVersion("2.3.4");
  UdsLink uds = link();
  auto [answer, err] = uds.cmd("ping", "out", 0, 0);
  ASSERT_EQ(err, std::nullopt);
  EXPECT_EQ(companion.Requests(),
            std::vector<std::string>{
                R"({"command":"ping","data":{"gate_type":"out","hour":0,"minutes":0,"csv_state":""}})"});
  EXPECT_TRUE(answer.status);
  EXPECT_EQ(answer.data.version, "2.3.4");
  EXPECT_EQ(answer.data.state, "idle");
  EXPECT_EQ(answer.data.gate_type, "out");
}

TEST_F(UdsLinkTest, CsvStateIsSetAndRead) {
  FakeCompanion companion(socketPath());
  UdsLink uds = link();
  auto [set, err] = uds.SetGetCsvState("busy");
  ASSERT_EQ(err, std::nullopt);
  EXPECT_EQ(companion.CsvState(), "busy");
  EXPECT_EQ(companion.Requests().back(),
            R"({"command":"csv","data":{"gate_type":"","hour":0,"minutes":0,"csv_state":"busy"}})");
  // An empty state asks instead of setting: the companion still says "busy" from the call before.
  auto [asked, err2] = uds.SetGetCsvState("");
  ASSERT_EQ(err2, std::nullopt);
  EXPECT_EQ(asked.data.csv_state, "busy");
}

TEST_F(UdsLinkTest, AnswerThatIsNotTheExpectedJsonGivesEmptyFields) {
  FakeCompanion companion(socketPath());
  UdsLink uds = link();
  // Broken JSON, a list instead of an object, and fields of the wrong type. The exchange itself
  // worked, so there is no error and callers must judge by status and data, which stay at their
  // empty values.
  for (std::string raw : {"garbage", "[1,2]", R"({"status":"yes","data":{"state":7}})"}) {
    companion.SetRawAnswer(raw);
    auto [answer, err] = uds.cmd("ping", "in", 0, 0);
    EXPECT_EQ(err, std::nullopt) << raw;
    EXPECT_FALSE(answer.status) << raw;
    EXPECT_EQ(answer.data.state, "") << raw;
  }
}

TEST_F(UdsLinkTest, CompanionThatNeverAnswersEndsTheExchangeWithAnError) {
  FakeCompanion companion(socketPath());
  companion.SetSilent(true);
  UdsLink uds = link(100ms);
  auto [answer, err] = uds.SetGetCsvState("");
  EXPECT_EQ(err, "read unix: i/o timeout");
}

TEST_F(UdsLinkTest, CsvStateWaitWithoutCompanionGivesUpAfterFourErrors) {
  UdsLink uds = link();
  // Four failed tries have three pauses between them: 3 * 250 ms = 750 ms. The fourth error ends
  // the wait without another pause.
  EXPECT_EQ(runCsvStateWait(uds), 750ms);
  const std::string error =
      "CSV R/W error: dial unix " + socketPath() + ": connect: No such file or directory";
  EXPECT_EQ(logs_.Messages(), (std::vector<std::string>{error, "Waiting CSV R/W state to be idle...", error,
                                                        "Waiting CSV R/W state to be idle...", error,
                                                        "Waiting CSV R/W state to be idle...", error,
                                                        "CSV R/W maximum retry reached, aborting"}));
}

TEST_F(UdsLinkTest, CsvStateWaitWithSilentCompanionAlsoGivesUp) {
  FakeCompanion companion(socketPath());
  companion.SetSilent(true);
  UdsLink uds = link(50ms);
  // The same 750 ms as without a companion: the four read timeouts of 50 ms pass in real time and
  // do not show on the manual clock.
  EXPECT_EQ(runCsvStateWait(uds), 750ms);
  EXPECT_EQ(logs_.Count("CSV R/W error: read unix: i/o timeout"), 4);
  EXPECT_TRUE(logs_.Has("CSV R/W maximum retry reached, aborting"));
}

TEST_F(UdsLinkTest, CsvStateWaitPollsABusyCompanionUntilIdle) {
  FakeCompanion companion(socketPath());
  companion.SetCsvState("busy");
  // Five busy answers and then an idle one make six requests and five pauses, 1250 ms. Busy
  // answers do not count towards the limit of four errors, or the wait would have ended earlier.
  companion.AnswerIdleAfter(5);
  UdsLink uds = link();
  EXPECT_EQ(runCsvStateWait(uds), 5 * 250ms);
  EXPECT_EQ(logs_.Count("Waiting CSV R/W state to be idle..."), 5);
  EXPECT_EQ(logs_.Messages().back(), "CSV R/W state is idle, continue the process");
  EXPECT_EQ(companion.Requests().size(), 6u);
}

TEST_F(UdsLinkTest, CsvStateWaitEndsForACompanionThatStaysBusyOrAnswersJunk) {
  struct Case {
    const char* name;
    // Each answer arrives without a transport error, so the error limit does not apply and only
    // the overall time limit can end the wait.
    std::function<void(FakeCompanion&)> setup;
  } cases[] = {
      {"busy for ever", [](FakeCompanion& c) { c.SetCsvState("busy"); }},
      {"not JSON", [](FakeCompanion& c) { c.SetRawAnswer("garbage"); }},
      {"no state", [](FakeCompanion& c) { c.SetRawAnswer(R"({"status":true,"data":{}})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCompanion companion(socketPath());
    c.setup(companion);
    UdsLink uds = link();
    // Written by the other thread; it may be read only after done.wait().
    UdsLink::CsvWait result{};
    auto start = clock_.Now();
    auto done = std::async(std::launch::async, [&] { result = uds.CsvStateWait(); });
    testing::DriveClock(clock_, {"uds.csv_retry"}, UdsLink::kCsvRetryPause,
                        [&] { return done.wait_for(0ms) == std::future_status::ready; });
    done.wait();
    EXPECT_EQ(result, UdsLink::CsvWait::TimedOut);
    // Measured from this round's start, as the clock runs on from case to case. With 250 ms
    // pauses, the 10 s named in the log are 40 pauses.
    EXPECT_EQ(clock_.Now() - start, UdsLink::kCsvWaitLimit);
    EXPECT_TRUE(logs_.Has("CSV R/W state not idle after 10 s, going on without the companion"));
  }
}

}  // namespace
}  // namespace manless
