// The reader client against the simulated reader on a pseudo-terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "card_reader_sim.h"
#include "manual_clock.h"
#include "payment/reader.h"
#include "test_files.h"

namespace manless::paymentreader {
namespace {

using namespace std::chrono_literals;
using manless::testing::CardReaderSim;
using manless::testing::LogCapture;
using Fault = CardReaderSim::Fault;

// Written in upper case, while Hex() gives lower case, so the log test has to search for both
// spellings.
const std::string kKey = "00112233445566778899AABBCCDDEEFF";
// Answer wait for tests that leave an answer out (the real one is 10 s); long
// enough for an answer that does come on a busy machine.
constexpr auto kShortTimeout = 2s;

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { open(SystemClock()); }

  // Replaces the fixture's reader with one on the given clock. SetUp uses the system clock, and a
  // test that needs to control time calls this again with its own.
  void open(Clock& clock) {
    // Let go of the old reader before the new one opens the same pseudo-terminal; two of them
    // would take bytes from each other.
    reader_.reset();
    auto [r, err] = Reader::NewReader(sim_.Path(), [this](const Error& e) { onError(e); }, clock);
    ASSERT_FALSE(err) << err;
    reader_ = r;
    reader_->SetLogger(log_.log());
  }

  // Handed to the reader as its error callback. It dereferences e, so it must be called with an
  // error that is set. errors_ is only touched under mu_, which lets a test poll errorCount()
  // while the reader is reporting.
  void onError(const Error& e) {
    std::lock_guard l(mu_);
    errors_.push_back(*e);
  }
  size_t errorCount() {
    std::lock_guard l(mu_);
    return errors_.size();
  }

  CardReaderSim sim_;
  LogCapture log_{"STI"};
  std::shared_ptr<Reader> reader_;
  std::mutex mu_;
  std::vector<std::string> errors_;
};

TEST_F(ReaderTest, InitializeSendsTheKeyLearnsIdsAndNeverLogsTheKey) {
  sim_.SetKey(kKey);
  sim_.SetIds("0123456789abcdef", "fedcba98");
  ASSERT_FALSE(reader_->Initialize(kKey));
  EXPECT_EQ(reader_->GetMID(), "0123456789abcdef");
  EXPECT_EQ(reader_->GetTID(), "fedcba98");

  auto init = sim_.CommandsWithCode("ef0101");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(Hex(init[0].data), "00112233445566778899aabbccddeeff");

  // 0x0013 is 19: three command bytes and the 16 bytes of the key. The expected prefix stops where
  // the key would begin.
  ASSERT_TRUE(log_.HasPrefix("Send: 020013ef0101"));
  for (const auto& line : log_.Lines()) {
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    EXPECT_EQ(line.find("00112233445566778899aabbccddeeff"), std::string::npos) << line;
  }
}

TEST_F(ReaderTest, InitializeRejections) {
  sim_.SetKey(kKey);
  // This key is valid hexadecimal, so it does reach the reader. The exchange itself succeeds
  // (resp=0) and the refusal is in the status.
  EXPECT_EQ(reader_->Initialize("ffffffff"), "initializing response error (resp=0, status=011003)");
  EXPECT_EQ(reader_->GetMID(), "");

  // Not hexadecimal: refused before anything is sent.
  sim_.ClearCommands();
  EXPECT_TRUE(reader_->Initialize("0011zz"));
  // A valid command sent afterwards serves as a marker. If the malformed key had caused any
  // traffic, its command would stand before ef0104 in the list.
  ASSERT_FALSE(reader_->CancelDeductCorrection());
  auto cmds = sim_.Commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].code, "ef0104");
}

TEST_F(ReaderTest, CancelDeductCorrectionFrameIsExact) {
  ASSERT_FALSE(reader_->CancelDeductCorrection());
  auto cmds = sim_.Commands();
  ASSERT_EQ(cmds.size(), 1u);
  // Compares the complete frame as it arrived, so a wrong length or LRC shows up here and not just
  // a wrong command code.
  EXPECT_EQ(cmds[0].frame, (Bytes{0x02, 0x00, 0x03, 0xEF, 0x01, 0x04, 0xE9}));
}

TEST_F(ReaderTest, CheckBalanceSendsDateAndWaitAndReadsTheCard) {
  sim_.SetCard(CardReaderSim::Card{2, "6032984099887766", 123456});
  reader_->SetWaitTimeout(1);
  const auto before = std::chrono::system_clock::now();
  auto [card, err] = reader_->CheckBalance();
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(card.Type.String(), "MANDIRI eMoney Card");
  EXPECT_EQ(card.Number, "6032984099887766");
  EXPECT_EQ(card.Balance, 123456u);

  auto cmds = sim_.CommandsWithCode("ef0102");
  ASSERT_EQ(cmds.size(), 1u);
  // Seven bytes of packed date and a two-byte wait time.
  ASSERT_EQ(cmds[0].data.size(), 9u);
  auto [sent, dateErr] = ParseDateTime(cmds[0].data.data());
  ASSERT_FALSE(dateErr);
  // The date on the wire has whole seconds, so it can lie up to a second before the time taken
  // above. That is why the absolute difference is compared, with some room.
  EXPECT_LE(std::chrono::abs(sent - before), 2s);
  EXPECT_EQ(cmds[0].data[7], 0x00);
  // The wait time is big-endian: SetWaitTimeout(1) is sent as 00 01.
  EXPECT_EQ(cmds[0].data[8], 0x01);

  // With no card the reader still answers; the missing card is reported as status 011002 and not
  // as a read timeout.
  sim_.SetCard(std::nullopt);
  EXPECT_EQ(reader_->CheckBalance().err, "check balance error (resp=0, status=011002)");
}

struct LineCase {
  const char* name;
  Fault fault;
  const char* err;  // nullptr: the card is read
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }


// ReaderTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would add a second Test base.
class ReaderLine : public ReaderTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ReaderLine, DamagedAnswers) {
  sim_.SetFault(GetParam().fault);
  auto [card, err] = reader_->CheckBalance();
  if (!GetParam().err) {
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(card.Number, CardReaderSim::Card{}.number);
    EXPECT_EQ(card.Balance, CardReaderSim::Card{}.balance);
  } else {
    EXPECT_EQ(err, GetParam().err);
  }
  // Whatever happened, the receiver is in step for the next command.
  auto [again, againErr] = reader_->CheckBalance();
  // The fault is not cleared before this second check, so the test also relies on the simulator
  // using it up on the first answer.
  EXPECT_FALSE(againErr) << againErr;
  EXPECT_EQ(again.Number, CardReaderSim::Card{}.number);
}

// Of these faults only the wrong LRC costs the answer. The others alter the length order, the
// timing or the bytes around a frame, and the card must still be read.
INSTANTIATE_TEST_SUITE_P(Faults, ReaderLine,
                         ::testing::Values(LineCase{"Whole", Fault::None, nullptr},
                                           LineCase{"LittleEndianLen", Fault::LittleEndianLen, nullptr},
                                           LineCase{"Split", Fault::Split, nullptr},
                                           LineCase{"Garbage", Fault::Garbage, nullptr},
                                           LineCase{"Oversize", Fault::Oversize, nullptr},
                                           LineCase{"BadLrc", Fault::BadLrc, "read timeout"}),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(ReaderTest, CorruptedAnswerIsLoggedWithItsLrc) {
  sim_.SetFault(Fault::BadLrc);
  const CardError err = reader_->CheckBalance().err;
  // The caller gets the same error as for a silent reader. The LRC mismatch can be seen only in
  // the log.
  EXPECT_EQ(err, "read timeout");
  EXPECT_TRUE(err.Is(CardError::Kind::ReadTimeout));
  EXPECT_TRUE(log_.HasPrefix("error: invalid LRC ("));
}

TEST_F(ReaderTest, StaleFrameIsNotTakenForTheAnswer) {
  // An answer nobody asked for, waiting before the command is sent.
  Bytes stale = {0x00, 0x00, 0x00, 0x05};
  for (int i = 0; i < 8; ++i) stale.push_back(0x99);
  PutBigEndian(stale, 1, 4);
  // The stale frame is well formed, with status 000000, card number 9999999999999999 and balance
  // 1. Its content gives no reason to reject it, so it must be dropped for having come before the
  // command.
  sim_.SendRaw(CardReaderSim::Frame(0, stale));
  auto [card, err] = reader_->CheckBalance();
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(card.Number, CardReaderSim::Card{}.number);
}

TEST_F(ReaderTest, BabblingLineIsSkippedWithFewLogLines) {
  // Sends 1,200 bytes of noise. When i is 2 the counter byte is itself a start byte, followed by
  // 7E 55, so the receiver must also get past a false start with a length of 32,341 or 21,886.
  for (int i = 0; i < 200; ++i) sim_.SendRaw({0xFF, 0x13, uint8_t(i), 0x7E, 0x55, 0x00});
  // Makes sure the receiver has already met the noise before the command goes out.
  ASSERT_TRUE(manless::testing::WaitUntil([&] { return log_.HasPrefix("Recv: discarded"); }));
  auto [card, err] = reader_->CheckBalance();
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(card.Number, CardReaderSim::Card{}.number);
  int noise = 0;
  // rfind with position 0 is a prefix test, and its result counts as 0 or 1. At most three such
  // lines may come from the 200 writes.
  for (const auto& m : log_.Messages()) noise += m.rfind("Recv: discarded", 0) == 0;
  EXPECT_GE(noise, 1);
  EXPECT_LE(noise, 3);
}

TEST_F(ReaderTest, NoAnswerTimesOutAfterTenSeconds) {
  ManualClock clock;
  open(clock);
  sim_.SetFault(Fault::Silence);
  // CheckBalance blocks on the manual clock, so it runs on another thread while this one moves the
  // time.
  auto fut = std::async(std::launch::async, [&] { return reader_->CheckBalance(); });
  // Two waits follow each other: the pause before the command, then the wait for the answer.
  // Awaiting each by name before advancing keeps the clock from moving before the reader has begun
  // to wait.
  ASSERT_TRUE(clock.AwaitWait("reader.command_delay")) << clock.Waits();
  clock.Advance(10ms);
  ASSERT_TRUE(clock.AwaitWait("reader.response", clock.Now() + 10s)) << clock.Waits();
  // Stops at 9.999 s. The 100 ms that follow are real time, in which a reader that gives up too
  // early would finish.
  clock.Advance(10s - 1ms);
  EXPECT_EQ(fut.wait_for(100ms), std::future_status::timeout) << "no answer before the ten seconds";
  clock.Advance(1ms);
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get().err, "read timeout");
  EXPECT_TRUE(log_.Has("error: read response timeout"));
}

TEST_F(ReaderTest, DeductionRecordAndRequest) {
  sim_.SetIds("0123456789abcdef", "fedcba98");
  sim_.SetTransactionLog("c0ffee");
  reader_->SetWaitTimeout(1);
  auto r = reader_->Deduct(15000);
  ASSERT_FALSE(r.err) << r.err;
  const auto card = CardReaderSim::Card{};
  EXPECT_EQ(r.trx.CardType.String(), "BCA FLAZZ Card");
  EXPECT_EQ(r.trx.CardNumber, card.number);
  EXPECT_EQ(r.trx.DeductAmount, 15000u);
  EXPECT_EQ(r.trx.RemainBalance, card.balance - 15000);
  EXPECT_EQ(r.trx.MID, "0123456789abcdef");
  EXPECT_EQ(r.trx.TID, "fedcba98");
  EXPECT_EQ(r.trx.TransactionLog, "c0ffee");
  EXPECT_EQ(r.trx.Raw, Hex(sim_.LastRecord()));
  // data keeps the status in front of the record, whereas trx.Raw holds the record alone.
  EXPECT_EQ(Hex(r.data), "000000" + Hex(sim_.LastRecord()));
  EXPECT_TRUE(log_.Has("Deduct successful"));

  auto cmds = sim_.CommandsWithCode("ef0103");
  ASSERT_EQ(cmds.size(), 1u);
  // Skipping the seven date bytes leaves the amount, 0x00003A98 = 15,000, and the wait time 00 01.
  EXPECT_EQ(Hex(Bytes(cmds[0].data.begin() + 7, cmds[0].data.end())), "00003a980001");
  EXPECT_EQ(sim_.GetCard()->balance, card.balance - 15000);
}

struct StatusCase {
  std::string status;
  std::string err;
  bool withCard;  // the card type and number come back beside the error
  const char* logged;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.status; }


class DeductStatus : public ReaderTest, public ::testing::WithParamInterface<StatusCase> {};

// A status listed in the table is a definite refusal: it is returned as the error, nothing is
// debited, and the last transaction (ef0105) is not asked for.
TEST_P(DeductStatus, ReaderRefusals) {
  const auto& c = GetParam();
  sim_.SetDeductStatus(c.status);
  auto r = reader_->Deduct(15000);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(StatusOf(r.data), c.status);
  if (c.withCard) {
    EXPECT_EQ(r.trx.CardType.String(), "BCA FLAZZ Card");
    EXPECT_EQ(r.trx.CardNumber, CardReaderSim::Card{}.number);
  } else {
    // Compares the whole transaction, so no field may be filled in for these statuses.
    EXPECT_EQ(r.trx, Transaction{});
  }
  if (c.status == "011010") {
    // The answer carries 16,000 although 15,000 was asked for, so the amount must be taken from
    // the reader's data and not from the request.
    EXPECT_EQ(r.trx.DeductAmount, 16000u);
  }
  EXPECT_TRUE(log_.HasPrefix(c.logged)) << c.logged;
  EXPECT_EQ(sim_.Debits(), 0);
  EXPECT_TRUE(sim_.CommandsWithCode("ef0105").empty());
}

// 011008 is not in this table because it is not treated as a plain refusal; the next test covers
// it.
INSTANTIATE_TEST_SUITE_P(
    Table, DeductStatus,
    ::testing::Values(
        StatusCase{"011001", "011001", false, "general error, raw data: 011001"},
        StatusCase{"011002", "011002", false, "wait card timeout"},
        StatusCase{"011003", "011003", false, "reader initialization failed (incorrect key)"},
        StatusCase{"011004", "011004", true, "not enough card balance"},
        StatusCase{"011005", "011005", false, "reader found lost contact on card transaction"},
        StatusCase{"011006", "011006", false, "reader expected card from previous transaction"},
        StatusCase{"011007", "011007", false, "deduct interval less than n second"},
        StatusCase{"011009", "011009", false, "BNI Inactive Card"},
        StatusCase{"011010", "011010", true, "reader expected same deduct amount from previous transaction"}),
    [](const auto& tp) { return "S" + tp.param.status; });

TEST_F(ReaderTest, UndocumentedStatus) {
  // With a record the deduction counts as done.
  sim_.SetDeductStatus("011008", 1, true);
  auto done = reader_->Deduct(1000);
  EXPECT_FALSE(done.err) << done.err;
  EXPECT_EQ(done.trx.Raw, Hex(sim_.LastRecord()));
  EXPECT_EQ(sim_.Debits(), 1);
  EXPECT_TRUE(log_.HasPrefix("unhenlded error. Raw data from reader: 011008"));

  // Without a record it is looked up; a record found is the result...
  sim_.SetDeductStatus("011008");
  auto found = reader_->Deduct(1000);
  EXPECT_FALSE(found.err) << found.err;
  // No second debit was made, so the lookup returns the first record again and Deduct still
  // reports success. Whoever calls Deduct has to recognise a record it has seen before.
  EXPECT_EQ(found.trx, done.trx);  // the session tells an old record apart

  // ...and with nothing to show for a debit it is no payment.
  sim_.SetDeductStatus("011008");
  sim_.SetLastTransactionStatus("011001");
  auto none = reader_->Deduct(1000);
  // When the lookup fails as well, the error is the status of the deduction and not that of the
  // lookup.
  EXPECT_EQ(none.err, "011008");
  EXPECT_TRUE(none.err.IsStatus("011008"));
  EXPECT_EQ(none.trx, Transaction{});
  EXPECT_EQ(sim_.Debits(), 1);
}

TEST_F(ReaderTest, LostAnswerIsLookedUpWithTheLastTransaction) {
  reader_->SetReadTimeout(kShortTimeout);
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"response code 2", [&] { sim_.SetDeductResponseCode(2); }},
      {"no answer", [&] { sim_.SetFault(Fault::Silence); }},
      {"corrupted answer", [&] { sim_.SetFault(Fault::BadLrc); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int debits = sim_.Debits();
    c.spoil();
    auto r = reader_->Deduct(2000);
    ASSERT_FALSE(r.err) << r.err;
    // Exactly one more debit per case: the lost answer is recovered by asking for the last
    // transaction, never by sending the deduction again.
    EXPECT_EQ(sim_.Debits(), debits + 1);
    EXPECT_EQ(r.trx.Raw, Hex(sim_.LastRecord()));
    EXPECT_EQ(r.trx.DeductAmount, 2000u);
  }
  // One log line for each of the three cases, which shows that none of the records came from a
  // direct answer.
  EXPECT_EQ(log_.Count("Retrieved deduct via fallback (GetLastTransaction)"), 3);
}

TEST_F(ReaderTest, LostAnswerAndFailedLookup) {
  reader_->SetReadTimeout(kShortTimeout);
  sim_.SetLastTransactionStatus("011001");
  sim_.SetDeductResponseCode(2);
  // A response code other than 0 becomes the error in hexadecimal, here "0x02". The lookup's own
  // failure goes to the log only, and the same holds for the timeout below.
  EXPECT_EQ(reader_->Deduct(2000).err, "0x02");
  sim_.SetFault(Fault::Silence);
  const CardError err = reader_->Deduct(2000).err;
  EXPECT_EQ(err, "read timeout");
  EXPECT_TRUE(err.Is(CardError::Kind::ReadTimeout));
  EXPECT_EQ(log_.Count("failed to get last transaction. Error: get last transaction error (resp=0, status=011001)"),
            2);
}

TEST_F(ReaderTest, UnreadableDateKeepsTheRawRecord) {
  sim_.SetBadRecordDate(true);
  auto r = reader_->Deduct(3000);
  ASSERT_FALSE(r.err) << r.err;
  // Unlike a record that was parsed, this Raw still begins with the status 000000. The parsed
  // fields stay empty, yet no error is returned, because the debit has been made.
  EXPECT_EQ(r.trx.Raw, "000000" + Hex(sim_.LastRecord()));
  EXPECT_EQ(r.trx.CardNumber, "");
  EXPECT_TRUE(log_.HasPrefix("error parsing time, raw data: 000000"));
  EXPECT_EQ(sim_.Debits(), 1);
}

TEST_F(ReaderTest, ClosedLineIsReportedAsReadError) {
  sim_.CloseLine();
  ASSERT_TRUE(manless::testing::WaitUntil([&] { return errorCount() >= 1; }));
  EXPECT_TRUE(log_.HasPrefix("Read serial error: "));
  // Later failed reads are reported again, paced rather than in a tight loop.
  ASSERT_TRUE(manless::testing::WaitUntil([&] { return errorCount() >= 2; }, 5000ms));
  // Fewer than ten reports by the time the second has been seen; a loop without a pause would pass
  // that number at once.
  EXPECT_LT(errorCount(), 10u);
}

TEST(ReaderOpen, MissingPortIsAnError) {
  int calls = 0;
  auto [r, err] = Reader::NewReader("/nonexistent/ttyUSB9", [&](const Error&) { ++calls; });
  EXPECT_EQ(r, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("/nonexistent/ttyUSB9"), std::string::npos);
  // A port that cannot be opened is reported through the return value alone. The callback is for
  // errors on a line that is already open.
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace manless::paymentreader
