// The payment journal on the disk: what survives a crash at any byte, and
// what compaction keeps.
#include "payment/payment_journal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "test_files.h"

namespace manless {
namespace {

namespace fs = std::filesystem;
using manless::testing::LogCapture;
using manless::testing::ReadFile;
using manless::testing::TempDir;

DeductContext context(const std::string& trx) {
  return DeductContext{.cycle = 3, .trxId = trx, .ticketId = "T", .plate = "B1234CD", .inDateLocal = "in",
                       .outDate = "out", .price = 5000, .fine = 0};
}

class JournalTest : public ::testing::Test {
 protected:
  // A new journal on the same path plays the restart: it knows only what reached the file. The
  // first call in a test finds no file, which Load accepts as an empty journal.
  std::shared_ptr<PaymentJournal> reload() {
    auto j = std::make_shared<PaymentJournal>(path_, log_.log());
    EXPECT_FALSE(j->Load());
    return j;
  }
  // Runs the two records of a successful deduction in their order, Begin before the card is
  // charged and Outcome after it, and returns the id that later steps refer to.
  uint64_t debit(PaymentJournal& j, const std::string& trx, const std::string& settlement) {
    auto [id, err] = j.Begin(context(trx), "6032984012345678", 5000, "2026-12-18 07:00:00", 1);
    EXPECT_FALSE(err);
    EXPECT_FALSE(j.Outcome(id, DeductOutcome::Debited, "BCA FLAZZ Card", settlement, 95000));
    return id;
  }
  TempDir dir_;
  LogCapture log_{"PAYMENT"};
  std::string path_ = dir_.path() + "/payment_journal.jsonl";
};

TEST_F(JournalTest, EntriesComeBackAfterARestartWithTheirSteps) {
  auto j = reload();
  const uint64_t id = debit(*j, "TRX-1", "05aa");
  ASSERT_FALSE(j->Step(id, "settled"));
  ASSERT_FALSE(j->Step(id, "reported", "TRX-OUT-1"));
  // Gets no Outcome, as if the process had ended during the deduction. After the restart it must
  // come back as unresolved with its amount.
  auto [open, err] = j->Begin(context("TRX-2"), "6032984011118888", 7000, "2026-12-18 07:01:00", 2);
  ASSERT_FALSE(err);

  auto again = reload();
  auto e = again->Find(id);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->outcome, DeductOutcome::Debited);
  EXPECT_EQ(e->ctx.trxId, "TRX-1");
  EXPECT_EQ(e->ctx.plate, "B1234CD");
  EXPECT_EQ(e->settlement, "05aa");
  EXPECT_TRUE(e->Has("settled"));
  EXPECT_EQ(e->reportedId, "TRX-OUT-1");
  // Looked up by the settlement text and not by the id.
  EXPECT_TRUE(again->Accepted("05aa"));
  auto o = again->Find(open);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->Unresolved());
  EXPECT_EQ(o->amount, 7000u);
  // Ids are never handed out twice.
  auto [next, err2] = again->Begin(context("TRX-3"), "x", 1, "", 3);
  ASSERT_FALSE(err2);
  // The new journal must continue above the highest id in the file, even though that entry never
  // got an outcome.
  EXPECT_GT(next, open);
}

TEST_F(JournalTest, LastLineCutShortByACrashIsDropped) {
  auto j = reload();
  const uint64_t id = debit(*j, "TRX-1", "05aa");
  const std::string whole = ReadFile(path_);
  // Every length of a torn step line: the entry stays as it was.
  const std::string step = R"({"id":1,"rec":"step","step":"settled"})";
  // Runs from one byte up to all but the closing brace, so no round holds a complete record.
  for (size_t cut = 1; cut < step.size(); ++cut) {
    // Opening the stream truncates the file, so each round starts from the whole lines plus a new
    // torn tail and loses the step added in the round before.
    std::ofstream(path_, std::ios::binary) << whole << step.substr(0, cut);
    auto again = reload();
    auto e = again->Find(id);
    ASSERT_TRUE(e) << cut;
    EXPECT_FALSE(e->Has("settled")) << cut;
    // The torn bytes are cut off, so the next line starts clean.
    EXPECT_EQ(ReadFile(path_), whole) << cut;
    // If the torn bytes had stayed, this step would be joined to them on one line and be lost at
    // the next load.
    ASSERT_FALSE(again->Step(id, "settled"));
    EXPECT_TRUE(reload()->Find(id)->Has("settled")) << cut;
  }
}

TEST_F(JournalTest, CompactionKeepsWhatIsOpenAndTheAcceptedRecords) {
  auto j = reload();
  const uint64_t done = debit(*j, "TRX-1", "05aa");
  // With all these steps recorded the entry is finished, and compaction may drop it.
  for (const char* step : {"settled", "pending", "reported", "closed", "passed"}) ASSERT_FALSE(j->Step(done, step));
  const uint64_t open = debit(*j, "TRX-2", "05bb");
  ASSERT_FALSE(j->Step(open, "settled"));
  auto [refused, err] = j->Begin(context("TRX-3"), "x", 1, "", 3);
  ASSERT_FALSE(err);
  ASSERT_FALSE(j->Outcome(refused, DeductOutcome::Refused));

  ASSERT_FALSE(j->Compact());
  auto again = reload();
  EXPECT_FALSE(again->Find(done));
  ASSERT_TRUE(again->Find(open));
  EXPECT_TRUE(again->Find(open)->Has("settled"));
  // The entry itself is gone, but its settlement must still be known as accepted.
  EXPECT_TRUE(again->Accepted("05aa"));
  EXPECT_TRUE(again->Accepted("05bb"));
  // Only TRX-2 is left: the first entry is finished, and a refused one needs no further steps.
  ASSERT_EQ(again->Pending().size(), 1u);
  auto [next, err2] = again->Begin(context("TRX-4"), "x", 1, "", 4);
  ASSERT_FALSE(err2);
  // The refused entry had the highest id and is no longer pending, so compaction has to preserve
  // how far the ids have got.
  EXPECT_GT(next, refused);
}

TEST_F(JournalTest, StaysBoundedAndLeftoversOfAnInterruptedCompactionGo) {
  auto j = reload();
  // Each round makes four records, so 300 rounds would leave about 1200 lines. Compact is not
  // called here, so staying below 400 means that the journal compacts itself along the way.
  for (int i = 0; i < 300; ++i) {
    const uint64_t id = debit(*j, "TRX-" + std::to_string(i), "05" + std::to_string(i));
    for (const char* step : {"closed", "passed"}) ASSERT_FALSE(j->Step(id, step));
  }
  size_t lines = 0;
  for (char c : ReadFile(path_)) lines += c == '\n';
  EXPECT_LT(lines, 400u);
  EXPECT_TRUE(j->Accepted("05299"));

  // A half-written compaction must be removed on loading and not be taken for the journal.
  std::ofstream(path_ + ".compact") << "half";
  auto again = reload();
  EXPECT_FALSE(fs::exists(path_ + ".compact"));
  EXPECT_TRUE(again->Accepted("05299"));
}

TEST_F(JournalTest, NoRecordMeansNoDeduction) {
  // The folder does not exist, so loading finds nothing and succeeds, but Begin cannot write its
  // record. It must return an error and keep no pending entry.
  PaymentJournal j(dir_.path() + "/missing/payment_journal.jsonl", log_.log());
  ASSERT_FALSE(j.Load());
  auto [id, err] = j.Begin(context("TRX-1"), "x", 1, "", 1);
  EXPECT_TRUE(err);
  EXPECT_TRUE(j.Pending().empty());
}

}  // namespace
}  // namespace manless

namespace manless {
namespace {

#ifdef MANLESS_FAULT_INJECTION_TEST
// EXPECT_EXIT runs the block in a child process, so neither the variable nor the kill reaches the
// test runner. With "2" the first point is passed and the second ends the process. Reaching
// exit(0) would fail the test.
TEST(PaymentKillPoints, TheChosenSyncPointEndsTheProcess) {
  EXPECT_EXIT(
      {
        ::setenv("MANLESS_KILL_AT", "2", 1);
        InstallFaultInjection();
        PaymentSyncPoint("first");
        PaymentSyncPoint("second");
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
}
#endif

}  // namespace
}  // namespace manless
