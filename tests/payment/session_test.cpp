// The card payment session driven step by step against the simulated reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "card_reader_sim.h"
#include "manual_clock.h"
#include "payment/payment_journal.h"
#include "payment/session.h"
#include <filesystem>
#include "test_files.h"

namespace manless {
namespace {

using namespace std::chrono_literals;
using manless::testing::CardReaderSim;
using manless::testing::LogCapture;
using manless::testing::WaitUntil;
using Fault = CardReaderSim::Fault;

const std::string kKey = "a1a2a3a4a5a6a7a8";
const STIIcons kIcons{"http://icons/scanner.png", "http://icons/qris.png"};

// The defaulted comparison covers message, code and icon, so an alert with the right code but
// another text or icon does not match.
struct Alert {
  std::string message, code, icon;
  bool operator==(const Alert&) const = default;
};
struct Deducted {
  std::string type, number;
  uint32_t balance;
  std::string settlement;
  std::string err;  // "" for none
  bool operator==(const Deducted&) const = default;
};

// What the session handed to the rest of the gate.
struct Calls {
  // Guards every vector below. The session may call back from a thread other than the test's, so
  // both the callbacks and the readers take it.
  std::mutex mu;
  std::vector<Alert> alerts;
  std::vector<std::string> prompts;
  std::vector<std::string> serialErrors;
  std::vector<std::tuple<std::string, std::string, uint32_t>> reads;
  std::vector<Deducted> deducts;

  // Copies under the lock, so a test can look at the result while the session goes on adding. The
  // mutex is not recursive: a caller must not already hold mu, which is why the helpers below
  // leave the locking to this function.
  template <typename T>
  std::vector<T> copy(const std::vector<T>& v) {
    std::lock_guard l(mu);
    return v;
  }
  std::vector<std::string> deductErrors() {
    std::vector<std::string> out;
    for (const auto& d : copy(deducts)) out.push_back(d.err);
    return out;
  }
  bool hasAlertCode(const std::string& code) {
    for (const auto& a : copy(alerts)) {
      if (a.code == code) return true;
    }
    return false;
  }
};

// Starts a session whose callbacks record into calls. calls and lpr are captured by reference and
// the clock is passed as a pointer, so all of them must outlive the session. The default answer
// wait of 2 s keeps the tests with a silent reader short.
std::pair<std::shared_ptr<STI>, Error> start(const std::string& port, const std::string& key, Calls& calls,
                                             std::atomic<bool>& lpr, LogCapture& pay, LogCapture& sti,
                                             Clock& clock = SystemClock(), Clock::Duration readTimeout = 2s) {
  STIOptions options;
  options.clock = &clock;
  options.paymentLog = pay.log();
  options.stiLog = sti.log();
  options.icons = kIcons;
  options.readTimeout = readTimeout;
  return STI::Initialize(
      key, port,
      [&calls](const Error& e) {
        std::lock_guard l(calls.mu);
        calls.serialErrors.push_back(*e);
      },
      [&lpr] { return lpr.load(); },
      [&calls](const std::string& m, const std::string& c, const std::string& i) -> Error {
        std::lock_guard l(calls.mu);
        calls.alerts.push_back({m, c, i});
        // An empty Error tells the session that the alert was delivered.
        return {};
      },
      [&calls](const std::string& file) {
        std::lock_guard l(calls.mu);
        calls.prompts.push_back(file);
      },
      options);
}

class SessionTest : public ::testing::Test {
 protected:
  // The key and the ids must be in the simulator before start(), because initialisation already
  // uses them. The hooks read atomics, so a test can change vehicle, completion, plate or amount
  // while a step is running.
  void SetUp() override {
    sim_.SetKey(kKey);
    sim_.SetIds("1111222233334444", "55556666");
    auto [s, err] = start(sim_.Path(), kKey, calls_, lpr_, pay_, stiLog_);
    ASSERT_FALSE(err) << err;
    sti_ = s;
    sti_->SetLoopReader([this] { return loop1_.load(); });
    sti_->SetReadTransactionStatus([this] { return complete_.load(); });
    sti_->SetReadcardCallback([this](const std::string& t, const std::string& n, uint32_t b) {
      std::lock_guard l(calls_.mu);
      calls_.reads.emplace_back(t, n, b);
    });
    sti_->SetDeductCallback(
        [this](const std::string& t, const std::string& n, uint32_t b, const std::string& settlement, const Error& e) {
          std::lock_guard l(calls_.mu);
          calls_.deducts.push_back({t, n, b, settlement, e.value_or("")});
        });
    sti_->SetTempTransaction([this]() -> Result<uint32_t> {
      // With amountErr_ set the session gets an error in place of an amount; the 0 beside it is
      // not a fee.
      if (amountErr_) return {0, Err("temporary session is invalid")};
      return {amount_.load(), {}};
    });
    sti_->SetState(STIState::ReadCard);
    // Forgets the commands sent during initialisation, so the tests count only what their own
    // steps send.
    sim_.ClearCommands();
  }

  // One step in state "deduct".
  void deductStep() {
    // Set anew each time, since a successful deduction puts the session back to ReadCard. RunOnce
    // makes one step on the calling thread, so the outcome can be checked as soon as it returns.
    sti_->SetState(STIState::Deduct);
    sti_->RunOnce();
  }

  CardReaderSim sim_;
  LogCapture pay_{"PAYMENT"};
  LogCapture stiLog_{"STI"};
  Calls calls_;
  std::atomic<bool> lpr_{true};
  std::atomic<bool> loop1_{true};
  std::atomic<bool> complete_{false};
  std::atomic<uint32_t> amount_{15000};
  std::atomic<bool> amountErr_{false};
  // Declared last and therefore destroyed first: the fixture lets go of the session before the
  // flags, logs and recorded calls its callbacks refer to.
  std::shared_ptr<STI> sti_;
};

TEST_F(SessionTest, InitializationSetsUpTheReader) {
  EXPECT_EQ(sti_->GetMID(), "1111222233334444");
  EXPECT_EQ(sti_->GetTID(), "55556666");
  EXPECT_TRUE(pay_.Has("Reader initialized"));
  EXPECT_TRUE(pay_.Has("MID: 1111222233334444, TID: 55556666"));
  // The session asks the reader to wait briefly for a card.
  sti_->RunOnce();
  auto reads = sim_.CommandsWithCode("ef0102");
  ASSERT_EQ(reads.size(), 1u);
  // The low byte of the two-byte wait time, so the reader is asked to wait for 1.
  EXPECT_EQ(reads[0].data[8], 0x01);
}

// Both failures raise alert 717, but they differ in the rest. A missing port also gives a serial
// error and an icon. With the wrong key the line opens and the reader refuses, so there is no
// serial error and the icon is empty.
TEST(SessionInit, FailuresAlertAndMakeNoSession) {
  CardReaderSim sim;
  sim.SetKey(kKey);
  struct Case {
    const char* name;
    std::string port, key;
    Alert alert;
    bool serialError;
  } cases[] = {
      {"port missing", "/nonexistent/ttyS9", kKey, {"EMoney scanner tidak terhubung", "717", kIcons.ScannerTidakTerhubung},
       true},
      {"wrong key", sim.Path(), "0000", {"EMoney scanner tidak terhubung", "717", ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    std::atomic<bool> lpr{true};
    LogCapture pay("PAYMENT"), sti("STI");
    auto [s, err] = start(c.port, c.key, calls, lpr, pay, sti);
    EXPECT_EQ(s, nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(calls.copy(calls.alerts), std::vector<Alert>{c.alert});
    // Reader::NewReader does not call its error callback for a port it cannot open, so this one
    // report comes from the session.
    EXPECT_EQ(calls.copy(calls.serialErrors).size(), c.serialError ? 1u : 0u);
    EXPECT_TRUE(pay.Has(*err));
  }
}

TEST_F(SessionTest, NothingHappensWithoutAVehicleOrAfterCompletion) {
  struct Case {
    const char* name;
    bool loop1, complete, lpr;
    STIState state;
  } cases[] = {
      {"no vehicle, readcard", false, false, true, STIState::ReadCard},
      {"no vehicle, deduct", false, false, true, STIState::Deduct},
      {"transaction complete, readcard", true, true, true, STIState::ReadCard},
      {"transaction complete, deduct", true, true, true, STIState::Deduct},
      {"plate not yet known", true, false, false, STIState::ReadCard},
  };
  // The recorded commands are not cleared between cases, so a command sent in one of them would
  // also fail those after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loop1_ = c.loop1, complete_ = c.complete, lpr_ = c.lpr;
    sti_->SetState(c.state);
    sti_->RunOnce();
    EXPECT_TRUE(sim_.Commands().empty());
    EXPECT_TRUE(calls_.copy(calls_.reads).empty());
    EXPECT_TRUE(calls_.copy(calls_.deducts).empty());
  }
}

TEST_F(SessionTest, ReadsACardOnceUntilCleared) {
  sim_.SetCard(CardReaderSim::Card{4, "7546000011112222", 50000});
  sti_->RunOnce();
  // The first step marked the card as checked, so this one must not ask the reader again: one
  // ef0102 for two steps.
  sti_->RunOnce();
  using Read = std::tuple<std::string, std::string, uint32_t>;
  EXPECT_EQ(calls_.copy(calls_.reads), (std::vector<Read>{{"BNI Tapcash Card", "7546000011112222", 50000}}));
  EXPECT_EQ(sim_.CommandsWithCode("ef0102").size(), 1u);
  EXPECT_TRUE(pay_.Has("payment: readcard | checked: true"));

  // Clearing the flag is enough to have the same card read and reported a second time.
  sti_->SetChecked(false);
  sti_->RunOnce();
  EXPECT_EQ(calls_.copy(calls_.reads).size(), 2u);
}

TEST_F(SessionTest, ReadFailures) {
  // A reader that does not answer points the driver to QRIS; no card within
  // the reader's wait passes quietly. Either way the next step reads again.
  sim_.SetFault(Fault::Silence);
  sti_->RunOnce();
  EXPECT_EQ(calls_.copy(calls_.alerts),
            (std::vector<Alert>{{"silahkan scan tiket dan melakukan pembayaran menggunakan QRIS", "911",
                                 kIcons.PembayaranQRIS}}));
  sim_.SetCard(std::nullopt);
  sti_->RunOnce();
  // Still one alert: it came from the silent reader, and the missing card added none.
  EXPECT_EQ(calls_.copy(calls_.alerts).size(), 1u);
  EXPECT_TRUE(calls_.copy(calls_.reads).empty());
  EXPECT_FALSE(sti_->GetChecked());
  // checked stayed false after both failures, which is why each of the two steps sent its own
  // balance command.
  EXPECT_EQ(sim_.CommandsWithCode("ef0102").size(), 2u);
}

TEST_F(SessionTest, SuccessfulDeduction) {
  const auto card = CardReaderSim::Card{};
  deductStep();
  ASSERT_EQ(sim_.Debits(), 1);
  // The settlement handed on is the reader's record in hex, without the status bytes in front.
  const std::string settlement = manless::paymentreader::Hex(sim_.LastRecord());
  EXPECT_EQ(calls_.copy(calls_.deducts),
            (std::vector<Deducted>{{"BCA FLAZZ Card", card.number, card.balance - 15000, settlement, ""}}));
  // Success moves the session back to ReadCard, marks the parking as paid and clears the checked
  // flag, so the next card will be read afresh.
  EXPECT_EQ(sti_->GetState(), STIState::ReadCard);
  EXPECT_TRUE(sti_->GetParkingPaid());
  EXPECT_FALSE(sti_->GetChecked());
  EXPECT_TRUE(pay_.Has("deduct settlement: " + settlement));

  // The prompt and the alert are produced in the background, so comparing them without this wait
  // would be a race.
  ASSERT_TRUE(sti_->WaitBackgroundIdle(5000ms));
  EXPECT_EQ(calls_.copy(calls_.prompts), std::vector<std::string>{"./media/v2/pemotongan_saldo.mp3"});
  EXPECT_EQ(calls_.copy(calls_.alerts),
            (std::vector<Alert>{{"Proses Pemotongan Saldo\nMohon tahan kartu hingga proses selesai\n\nBank: BCA FLAZZ "
                                 "Card\nNomor:" + card.number + "\n",
                                 "", ""}}));

  // Paid: a further step in "deduct" leaves the reader alone.
  sim_.ClearCommands();
  // deductStep puts the state back to Deduct, so it is the paid flag and not the state that holds
  // back a second debit.
  deductStep();
  EXPECT_TRUE(sim_.Commands().empty());
  EXPECT_EQ(sim_.Debits(), 1);
}

// One way for a deduction to fail. debits defaults to 0, so only a case in which the reader took
// the money has to name it.
struct FailureCase {
  const char* name;
  std::function<void(CardReaderSim&)> setup;
  std::vector<std::string> errors;  // handed to the deduction handler, in order
  int debits = 0;  // deductions the reader made all the same
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }


class DeductFailure : public SessionTest, public ::testing::WithParamInterface<FailureCase> {};

// After a failure the session stays in Deduct and unpaid, so the next step can try again. The
// errors are compared as a whole list, which also catches a handler called too often or in another
// order.
TEST_P(DeductFailure, IsReportedAndTheSessionStaysInDeduct) {
  GetParam().setup(sim_);
  deductStep();
  EXPECT_EQ(calls_.deductErrors(), GetParam().errors);
  EXPECT_EQ(sti_->GetState(), STIState::Deduct);
  EXPECT_FALSE(sti_->GetParkingPaid());
  EXPECT_EQ(sim_.Debits(), GetParam().debits);
}

// A reader status is expected to reach the handler unchanged, so the same text serves as case
// name, setup and expected error. The lambda keeps its own std::string because it runs long after
// this function has returned.
FailureCase refusal(const char* status) {
  return {status, [s = std::string(status)](CardReaderSim& sim) { sim.SetDeductStatus(s); }, {status}};
}

// A silent reader gives two reports in one step, "read timeout" and then "no-card", whereas an
// absent card gives just the second.
INSTANTIATE_TEST_SUITE_P(
    Table, DeductFailure,
    ::testing::Values(
        FailureCase{"NoCard", [](CardReaderSim& sim) { sim.SetCard(std::nullopt); }, {"no-card"}},
        FailureCase{"ReaderSilent", [](CardReaderSim& sim) { sim.SetFault(Fault::Silence); },
                    {"read timeout", "no-card"}},
        refusal("011001"), refusal("011002"), refusal("011003"), refusal("011004"), refusal("011005"),
        refusal("011006"), refusal("011007"), refusal("011009"), refusal("011010"),
        // The reader debited but its answer was lost and it cannot say so
        // afterwards: the handler is told (the next step asks the reader
        // again before anything else, see below).
        FailureCase{"AnswerLostAndLookupFailed",
                    [](CardReaderSim& sim) {
                      // Code 2 hides a debit that was really made, and the failing lookup keeps
                      // the session from finding out. Hence one debit beside the error "0x02".
                      sim.SetDeductResponseCode(2);
                      sim.SetLastTransactionStatus("011001");
                    },
                    {"0x02"}, 1}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(SessionTest, LowBalanceReportsTheCardWithoutDeducting) {
  sim_.SetCard(CardReaderSim::Card{5, "6032984012345678", 1000});
  deductStep();
  // 1,000 is less than the fee of 15,000, so the session itself reports 011004, the status the
  // reader uses for this, together with card and balance. The deduct command is never sent.
  EXPECT_EQ(calls_.copy(calls_.deducts),
            (std::vector<Deducted>{{"BCA FLAZZ Card", "6032984012345678", 1000, "", "011004"}}));
  EXPECT_TRUE(sim_.CommandsWithCode("ef0103").empty());
  EXPECT_TRUE(pay_.Has("balance insufficient, card bal is Rp 1000 but the fee is 15000"));
}

TEST_F(SessionTest, LostAnswerRecoveredFromTheReaderCompletesThePayment) {
  sim_.SetDeductResponseCode(2);
  deductStep();
  // One report only: the handler learns nothing of the lost answer, just of the recovered record.
  ASSERT_EQ(calls_.copy(calls_.deducts).size(), 1u);
  EXPECT_EQ(calls_.copy(calls_.deducts)[0].err, "");
  EXPECT_EQ(calls_.copy(calls_.deducts)[0].settlement, manless::paymentreader::Hex(sim_.LastRecord()));
  EXPECT_TRUE(sti_->GetParkingPaid());
  EXPECT_EQ(sim_.Debits(), 1);
}

TEST_F(SessionTest, RecordAlreadyAcceptedIsNotASecondPayment) {
  deductStep();
  ASSERT_TRUE(sti_->GetParkingPaid());
  // The next vehicle: the reader hands back the previous record.
  sti_->SetParkingPaid(false);
  // The reader now answers with the old record instead of debiting. The record is valid in itself,
  // so the session must compare it with the one it has already accepted.
  sim_.SetRepeatLastRecord();
  deductStep();
  auto deducts = calls_.copy(calls_.deducts);
  ASSERT_EQ(deducts.size(), 2u);
  EXPECT_EQ(deducts[1].err, "deduct failed : data is from get last transaction (last succeeded transaction)");
  EXPECT_EQ(sti_->GetState(), STIState::Deduct);
  EXPECT_FALSE(sti_->GetParkingPaid());
  // Still the first debit. Taking the repeated record as a payment would let the second vehicle
  // out without paying.
  EXPECT_EQ(sim_.Debits(), 1);
  // The card is still there: the next step deducts for real.
  deductStep();
  EXPECT_EQ(calls_.copy(calls_.deducts)[2].err, "");
  EXPECT_EQ(sim_.Debits(), 2);
}

TEST_F(SessionTest, StepAfterALostAnswerAndFailedLookupNeverDebitsBlindly) {
  // The worst case for a payment: the money is taken, the answer is lost and the lookup fails, so
  // the session cannot know whether a debit was made.
  sim_.SetDeductResponseCode(2);
  sim_.SetLastTransactionStatus("011001");
  deductStep();
  ASSERT_EQ(calls_.deductErrors(), std::vector<std::string>{"0x02"});
  ASSERT_EQ(sim_.Debits(), 1);

  // The reader still cannot say: no deduction is sent, the step asks again.
  sim_.ClearCommands();
  deductStep();
  EXPECT_TRUE(sim_.CommandsWithCode("ef0103").empty());
  // The lookup comes first and is made once per step. While it fails, the step ends with "previous
  // deduction unresolved" and no deduct command.
  EXPECT_EQ(sim_.CommandsWithCode("ef0105").size(), 1u);
  EXPECT_EQ(calls_.deductErrors().back(), "previous deduction unresolved");
  EXPECT_EQ(sim_.Debits(), 1);
  EXPECT_FALSE(sti_->GetParkingPaid());

  // Once it answers, the lost debit is this payment: nothing taken twice.
  sim_.SetLastTransactionStatus("");
  sim_.ClearCommands();
  deductStep();
  EXPECT_TRUE(sim_.CommandsWithCode("ef0103").empty());
  EXPECT_EQ(sim_.Debits(), 1);
  auto deducts = calls_.copy(calls_.deducts);
  ASSERT_EQ(deducts.size(), 3u);
  EXPECT_EQ(deducts[2].err, "");
  // The settlement is the record of the debit made in the first step. The handler thus sees three
  // calls, two errors and one success, for a single debit.
  EXPECT_EQ(deducts[2].settlement, manless::paymentreader::Hex(sim_.LastRecord()));
  EXPECT_TRUE(sti_->GetParkingPaid());
  // The recovered payment sets the paid flag just as a direct one does, so one more step takes
  // nothing.
  deductStep();
  EXPECT_EQ(sim_.Debits(), 1);
}

TEST_F(SessionTest, LostAnswerWhoseDeductionWasNotMadeIsTriedAgain) {
  // The reader refused (nothing taken) and the refusal was lost; its last
  // transaction has nothing: the attempt stays unresolved until it does.
  deductStep();  // a first payment, so the reader has a last transaction
  ASSERT_EQ(sim_.Debits(), 1);
  sti_->SetParkingPaid(false);
  sim_.SetDeductStatus("011005");
  // Silences the deduct command alone, once. The balance check before it is still answered, so the
  // step gets as far as the deduction.
  sim_.SetFault(Fault::Silence, 1, "ef0103");
  sim_.SetLastTransactionStatus("011001");
  deductStep();
  EXPECT_EQ(calls_.deductErrors().back(), "read timeout");
  // The reader answers again: its last transaction is the first payment,
  // so this attempt was not made and is made now.
  sim_.SetLastTransactionStatus("");
  deductStep();
  // One step does both: the lookup returns the first payment, which is already accounted for, so
  // the lost attempt was not made, and the deduction is then sent. The total goes from 1 to 2.
  EXPECT_EQ(sim_.Debits(), 2);
  EXPECT_EQ(calls_.deductErrors().back(), "");
  EXPECT_TRUE(sti_->GetParkingPaid());
}

TEST_F(SessionTest, QrisCompletionDuringTheBalanceCheckStopsTheDeduction) {
  // The payment-status checker completes the exit on its own thread while
  // the reader is still reading the card: the deduction is never sent.
  sim_.HoldNextAnswer("ef0102");
  sti_->SetState(STIState::Deduct);
  std::thread step([&] { sti_->RunOnce(); });
  // From here on the step is known to be inside the balance check, with the reader's answer held
  // back.
  ASSERT_TRUE(sim_.WaitHeld());
  std::thread checker([&] { complete_ = true; });
  // Joining before the answer is released guarantees that completion is set when the balance check
  // returns. The other way round, the deduction could already be on its way.
  checker.join();
  sim_.ReleaseAnswer();
  step.join();
  EXPECT_EQ(sim_.CommandsWithCode("ef0102").size(), 1u);
  EXPECT_TRUE(sim_.CommandsWithCode("ef0103").empty());
  EXPECT_EQ(sim_.Debits(), 0);
  // The attempt ends quietly, as when the card is taken away, so the
  // controller knows no debit is running any more.
  EXPECT_EQ(calls_.deductErrors(), std::vector<std::string>{"no-card"});
}

// A record that differs from the session's ids or fee raises an alert, yet the payment still
// counts: the reader has debited, so the handler gets no error and the parking is paid.
TEST_F(SessionTest, MismatchedRecordWarnsButCompletes) {
  struct Case {
    const char* name;
    std::string mid, tid;
    // nullopt leaves the real amount in the record, so that each case changes a single field.
    std::optional<uint32_t> amount;
    Alert alert;
  } cases[] = {
      {"MID", "9999999999999999", "", std::nullopt, {"MID berbeda,\npemotongan data tidak valid", "718", ""}},
      {"TID", "", "99999999", std::nullopt, {"TID berbeda,\npemotongan data tidak valid", "719", ""}},
      {"amount", "", "", 999, {"nominal berbeda,\npemotongan dana tidak valid", "614", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.SetRecordOverride(c.mid, c.tid, c.amount);
    sti_->SetParkingPaid(false);
    deductStep();
    ASSERT_TRUE(sti_->WaitBackgroundIdle(5000ms));
    EXPECT_TRUE(calls_.hasAlertCode(c.alert.code));
    auto alerts = calls_.copy(calls_.alerts);
    EXPECT_NE(std::find(alerts.begin(), alerts.end(), c.alert), alerts.end());
    EXPECT_EQ(calls_.copy(calls_.deducts).back().err, "");
    EXPECT_TRUE(sti_->GetParkingPaid());
  }
  for (const char* code : {"718", "719", "614"}) {
    int n = 0;
    for (const auto& a : calls_.copy(calls_.alerts)) n += a.code == code;
    // Counted over all three cases: each code appears exactly once, so a wrong MID, for example,
    // does not raise the TID or amount alert as well.
    EXPECT_EQ(n, 1) << code;
  }
}

TEST_F(SessionTest, AmountErrorEndsTheStepAndReleasesTheSession) {
  amountErr_ = true;
  deductStep();
  // The amount is asked for before the reader is used, so an error there leaves no command on the
  // line and no call to the deduction handler.
  EXPECT_TRUE(sim_.Commands().empty());
  EXPECT_TRUE(calls_.copy(calls_.deducts).empty());
  EXPECT_TRUE(pay_.Has("temporary session is invalid"));
  amountErr_ = false;
  deductStep();  // would hang if the step had kept the session locked
  EXPECT_EQ(sim_.Debits(), 1);
}

TEST_F(SessionTest, CancelDeductCorrectionAndLineErrors) {
  sti_->CancelDeductCorrection();
  EXPECT_EQ(sim_.CommandsWithCode("ef0104").size(), 1u);
  EXPECT_TRUE(pay_.Has("cancel deduct correction success"));

  sim_.CloseLine();
  ASSERT_TRUE(WaitUntil([&] { return !calls_.copy(calls_.serialErrors).empty(); }));
}

TEST(SessionRun, StepsEvery500MsUntilStopped) {
  ManualClock clock;
  CardReaderSim sim;
  Calls calls;
  std::atomic<bool> lpr{true};
  LogCapture pay("PAYMENT"), stiLog("STI");
  // Initialisation waits on the clock too (the pause before a command).
  auto init = std::async(std::launch::async, [&] { return start(sim.Path(), "", calls, lpr, pay, stiLog, clock, 10s); });
  // start() blocks on the manual clock before its commands, so it runs on its own thread while
  // this loop looks for that pause and advances 10 ms each time it finds one. The number of
  // commands need not be known.
  while (init.wait_for(5ms) != std::future_status::ready) {
    if (clock.AwaitWait("reader.command_delay", 20ms)) clock.Advance(10ms);
  }
  auto [s, err] = init.get();
  ASSERT_FALSE(err) << err;
  std::atomic<int> steps{0};
  // Counts the steps, as the session asks for the loop once per step. Answering false means no
  // vehicle, so the steps leave the reader alone.
  s->SetLoopReader([&] {
    ++steps;
    return false;
  });
  // Set to the opposite of what Run is expected to start with. Otherwise the checks for ReadCard
  // and unchecked below would prove nothing.
  s->SetChecked(true);
  s->SetState(STIState::Deduct);

  std::stop_source stop;
  std::thread run([&, session = s] { session->Run(stop.get_token()); });
  ASSERT_TRUE(clock.AwaitWait("sti.step"));
  EXPECT_EQ(steps.load(), 1);
  EXPECT_EQ(s->GetState(), STIState::ReadCard);
  EXPECT_FALSE(s->GetChecked());
  // One millisecond short of the interval: the session must still be in the same wait with the
  // count at 1. The next millisecond starts step two.
  clock.Advance(499ms);
  ASSERT_TRUE(clock.AwaitWait("sti.step"));
  EXPECT_EQ(steps.load(), 1);
  clock.Advance(1ms);
  EXPECT_TRUE(WaitUntil([&] { return steps.load() == 2; }));
  // The clock is not moved any more, so join() returns only if the stop request itself ends the
  // wait.
  stop.request_stop();
  run.join();
  EXPECT_EQ(steps.load(), 2);
}

}  // namespace
}  // namespace manless

namespace manless {
namespace {

// A second session on the same reader, as after a restart of the process.
class SessionRestart : public SessionTest {
 protected:
  // The session before it is gone (its reader let go of the line).
  std::shared_ptr<STI> restart(std::shared_ptr<PaymentJournal> journal = nullptr) {
    // The old session goes first because the new one opens the same line. This works only if sti_
    // holds the last reference; in the loops below, second goes out of scope before the next
    // restart.
    sti_.reset();
    auto [s, err] = start(sim_.Path(), kKey, calls_, lpr_, pay_, stiLog_);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void.
    EXPECT_FALSE(err) << err;
    s->SetLoopReader([this] { return loop1_.load(); });
    s->SetReadTransactionStatus([this] { return complete_.load(); });
    s->SetDeductCallback(
        [this](const std::string& t, const std::string& n, uint32_t b, const std::string& settlement, const Error& e) {
          std::lock_guard l(calls_.mu);
          calls_.deducts.push_back({t, n, b, settlement, e.value_or("")});
        });
    s->SetTempTransaction([this]() -> Result<uint32_t> { return {amount_.load(), {}}; });
    // Without a journal the new session knows nothing of earlier payments. That is what the first
    // test below wants, while the others pass a reloaded journal.
    if (journal) s->SetJournal(journal, [] { return DeductContext{.trxId = "TRX-2"}; });
    s->SetState(STIState::Deduct);
    // From now on sti_ is the new session, so deductStep() and a later restart() act on it.
    sti_ = s;
    return s;
  }
  // The reader does not debit and its answer is lost; its last transaction
  // is then the earlier payment.
  void loseTheNextAnswerWithoutDebit() {
    sim_.SetDeductStatus("011005");
    sim_.SetFault(Fault::Silence, 1, "ef0103");
  }
  // What the controller notes once a debit's exit is done: its rows and
  // report, and the barrier opened.
  static void finishDebits(PaymentJournal& journal) {
    for (const auto& e : journal.Pending()) {
      // Entries with another outcome are left alone. Once both steps are noted, a debit no longer
      // counts as pending, so a later look at Pending() shows just the newer attempt.
      if (e.outcome != DeductOutcome::Debited) continue;
      ASSERT_FALSE(journal.Step(e.id, "closed"));
      ASSERT_FALSE(journal.Step(e.id, "passed"));
    }
  }
  manless::testing::TempDir dir_;
};

TEST_F(SessionRestart, LookedUpRecordOfAnotherCardOrAmountIsNoPayment) {
  struct Case {
    const char* name;
    CardReaderSim::Card card;
    uint32_t amount;
  } cases[] = {
      {"another card", {5, "6032984011118888", 100000}, 15000},
      {"another amount", {5, "6032984012345678", 100000}, 9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the default card and the 15,000 fee back, as the previous case changed both.
    sim_.SetCard(CardReaderSim::Card{});
    amount_ = 15000;
    sti_->SetParkingPaid(false);
    deductStep();  // card ...5678 pays 15,000 in the first session
    ASSERT_EQ(calls_.deductErrors().back(), "");
    const int debits = sim_.Debits();

    auto second = restart();
    sim_.SetCard(c.card);
    amount_ = c.amount;
    loseTheNextAnswerWithoutDebit();
    // The answer is lost, so the lookup brings back the earlier payment. The new session has no
    // journal to recognise it by and must compare the contents: the card number differs in the
    // first case, and 15,000 against 9,000 in the second.
    second->RunOnce();
    EXPECT_EQ(calls_.deductErrors().back(),
              "deduct failed : data is from get last transaction (last succeeded transaction)");
    EXPECT_FALSE(second->GetParkingPaid());
    EXPECT_EQ(sim_.Debits(), debits);
    // The driver taps again: now the card pays for real.
    second->RunOnce();
    EXPECT_EQ(calls_.deductErrors().back(), "");
    EXPECT_EQ(sim_.Debits(), debits + 1);
  }
}

TEST_F(SessionRestart, RecordAcceptedBeforeTheRestartIsNoPayment) {
  const std::string path = dir_.path() + "/payment_journal.jsonl";
  auto journal = std::make_shared<PaymentJournal>(path, pay_.log());
  ASSERT_FALSE(journal->Load());
  sti_->SetJournal(journal, [] { return DeductContext{.trxId = "TRX-1"}; });
  deductStep();
  ASSERT_EQ(calls_.deductErrors().back(), "");
  // Closes the first payment in the journal, so that after the reload it is known as a finished
  // one and not as work still open.
  finishDebits(*journal);

  // Same card, same amount, after a restart: the old record is not this
  // payment.
  auto reloaded = std::make_shared<PaymentJournal>(path, pay_.log());
  ASSERT_FALSE(reloaded->Load());
  auto second = restart(reloaded);
  loseTheNextAnswerWithoutDebit();
  // Card and amount both match the old record this time, so comparing them would accept it. Only
  // the reloaded journal shows that it has already been used.
  second->RunOnce();
  EXPECT_EQ(calls_.deductErrors().back(),
            "deduct failed : data is from get last transaction (last succeeded transaction)");
  EXPECT_FALSE(second->GetParkingPaid());
  EXPECT_EQ(sim_.Debits(), 1);
}

TEST_F(SessionRestart, DeductionWithUnknownOutcomeIsResolvedWithTheReaderAfterARestart) {
  struct Case {
    const char* name;
    bool debited;
  } cases[] = {{"debited", true}, {"not made", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A journal file for each case, so that entries from the first do not turn up as pending in
    // the second.
    const std::string path = dir_.path() + "/" + c.name + ".jsonl";
    auto journal = std::make_shared<PaymentJournal>(path, pay_.log());
    ASSERT_FALSE(journal->Load());
    sti_->SetJournal(journal, [] { return DeductContext{.trxId = "TRX-1"}; });
    sti_->SetParkingPaid(false);
    deductStep();  // an earlier payment: the reader's last transaction
    ASSERT_EQ(calls_.deductErrors().back(), "");
    finishDebits(*journal);
    const int before = sim_.Debits();

    // The next deduction's answer is lost and so is the lookup: as unknown
    // as a process killed right after the command.
    sti_->SetParkingPaid(false);
    sim_.SetLastTransactionStatus("011001");
    // Either way the session sees a lost answer and a failed lookup. Whether the card was debited
    // is known only to the simulator.
    if (c.debited) {
      sim_.SetDeductResponseCode(2);
    } else {
      loseTheNextAnswerWithoutDebit();
    }
    deductStep();
    const auto pending = journal->Pending();
    // The earlier payment was finished above, so the one pending entry must be the attempt whose
    // outcome is unknown.
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_TRUE(pending[0].Unresolved());
    const uint64_t id = pending[0].id;

    sim_.SetLastTransactionStatus("");
    auto reloaded = std::make_shared<PaymentJournal>(path, pay_.log());
    ASSERT_FALSE(reloaded->Load());
    auto second = restart(reloaded);
    // True in both cases: resolving means that the outcome is now known, not that money was taken.
    EXPECT_TRUE(second->ResolveUnknown());
    // The id survives the reload, so the same entry can be found in the new journal object.
    auto entry = reloaded->Find(id);
    ASSERT_TRUE(entry);
    if (c.debited) {
      EXPECT_EQ(entry->outcome, DeductOutcome::Debited);
      EXPECT_EQ(entry->settlement, manless::paymentreader::Hex(sim_.LastRecord()));
      // One debit more than before, made by the lost command itself; resolving must not add
      // another.
      EXPECT_EQ(sim_.Debits(), before + 1);
    } else {
      // The reader's last transaction is still the earlier payment, so the attempt never took
      // place and is closed as refused.
      EXPECT_EQ(entry->outcome, DeductOutcome::Refused);
      EXPECT_EQ(sim_.Debits(), before);
    }
  }
}

}  // namespace
}  // namespace manless
