// A card exit on the bench killed (SIGKILL) at every sync of its payment
// files, then started again with the same vehicle at the gate: no debit is
// lost or made twice, and the paid vehicle passes or an operator is called.
// Needs a build with the payment kill points (not a release build).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench_fixture.h"
#include "card_reader_sim.h"
#include "fake_companion.h"
#include "test_files.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;
using namespace bench;
namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); !what.empty() && at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string HexOf(const std::vector<uint8_t>& b) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) out += {d[c >> 4], d[c & 15]};
  return out;
}

class CardCrash : public BenchGate {
 protected:
  struct Outcome {
    bool killed = false;
    int syncPoints = 0;  // seen on the console before the kill
  };

  // A fresh gate (working folder, peers, reader) for one run.
  void Fresh(bool reportAccepted) {
    openPulses.reset();
    closePulses.reset();
    gpio.reset();
    companion.reset();
    if (proc) proc->Kill();
    cloud.reset();
    sim = std::make_unique<CardReaderSim>();
    // A reader in service: its last transaction is someone's earlier one.
    sim->PrimeLastTransaction(2000);
    loop1Held = false;
    SetUp();
    WireGpio();
    MakeCloud(FakeGateItem{.name = "Gate Keluar 1", .type = "out"});
    cloud->SetCode(FakeCloud::kCheckLprOut, 111);
    cloud->SetProperty("payment_port", sim->Path());
    cloud->SetProperty("manless_delay_check_xendit", "60");
    if (!reportAccepted) {
      // The cloud refuses every exit report: the pending row delivers it.
      cloud->peer().On("POST", FakeCloud::kGateOut, [](const RecordedRequest&) {
        return Reply{200, R"({"code":500,"status":0,"message":"failed","data":null})"};
      });
    }
    companion = std::make_unique<FakeCompanion>((proc->Root() / "tmp/manless_uds/uds.sock").string());
  }

  // The vehicle arrives (again) and taps its card.
  void Arrive() {
    if (loop1Held) {
      const int from = Mark();
      ASSERT_GE(Hold(kLoop1, false).line, 0) << proc->Dump();
      LetLoop1Rearm(from);
    }
    ASSERT_GE(Hold(kLoop1, true).line, 0) << proc->Dump();
    loop1Held = true;
  }

  // Starts the gate with the kill point `killAt` (0: none) and lets the
  // vehicle pay; returns once the process was killed or the exit ended.
  Outcome PayOnce(long killAt) {
    Outcome o;
    proc->SetEnv("MANLESS_KILL_AT", std::to_string(killAt));
    Start();
    EXPECT_TRUE(WaitApi()) << proc->Dump();
    LetStartupEdgesPass();
    EXPECT_GE(WaitLine("Reader initialized", 10s), 0) << proc->Dump();
    Arrive();
    WaitUntil([&] { return !proc->Running() || openPulses->Pulses().size() > 0 ||
                           !HelpRequests("emergency_paymentcheck").empty(); },
              40s);
    if (proc->Running()) {
      // Passed: the last sync points (after the barrier) come right after.
      WaitUntil([&] { return !proc->Running(); }, 3s);
    }
    o.killed = !proc->Running();
    for (const auto& line : proc->Lines()) o.syncPoints += line.find("fault injection: sync point") != std::string::npos;
    return o;
  }

  // Pays once without a kill to count the sync points, then once per point
  // killed there and started again.
  void KillEverywhere(bool reportAccepted);

  std::unique_ptr<CardReaderSim> sim;
  std::unique_ptr<FakeCompanion> companion;
  bool loop1Held = false;
};

void CardCrash::KillEverywhere(bool reportAccepted) {
  // A whole payment without a kill counts the sync points.
  Fresh(reportAccepted);
  const Outcome whole = PayOnce(1000000);
  ASSERT_EQ(sim->Debits(), 1) << proc->Dump();
  if (whole.syncPoints == 0) GTEST_SKIP() << "built without the payment kill points\n" << proc->Dump();
  const int points = whole.syncPoints;

  int covered = 0;
  for (int k = 1; k <= points; ++k) {
    SCOPED_TRACE("killed at sync point " + std::to_string(k));
    Fresh(reportAccepted);
    const Outcome first = PayOnce(k);
    ASSERT_TRUE(first.killed) << proc->Dump();
    std::string before = proc->Dump();
    // The barrier had started to open (a pulse cut short by the kill counts).
    const bool passedBeforeKill = !openPulses->Pulses().empty() || gpio->Output(kRelay1);

    // Started again: the vehicle is still there and taps again, unless the
    // barrier had opened for it.
    proc->SetEnv("MANLESS_KILL_AT", "0");
    Start();
    ASSERT_TRUE(WaitApi()) << before << proc->Dump();
    LetStartupEdgesPass();
    // What the kill left half done is finished (the companion may first be
    // waited for, as the kill can leave it "busy").
    ASSERT_GE(WaitLine("payment journal: start-up recovery done", 30s), 0) << before << proc->Dump();
    if (!passedBeforeKill) {
      ASSERT_GE(WaitLine("Reader initialized", 10s), 0) << proc->Dump();
      // A debit's handling ends with the journal noting the vehicle passed
      // or an operator called.
      auto handled = [&] {
        const std::string journal = ReadText(proc->WorkDir() / "payment_journal.jsonl");
        return Occurrences(journal, R"("step":"passed")") + Occurrences(journal, R"("step":"alerted")");
      };
      const int handledBefore = handled();
      Arrive();
      ASSERT_TRUE(WaitUntil([&] { return openPulses->Pulses().size() > 0 ||
                                         !HelpRequests("emergency_paymentcheck").empty(); },
                            40s))
          << before << proc->Dump();
      // The report and row removal after the barrier (none when the tap
      // found the card blocked and only an operator was called).
      (void)WaitUntil([&] { return handled() > handledBefore; }, 20s);
    }

    const int debits = sim->Debits();
    EXPECT_LE(debits, 1) << before << proc->Dump();
    std::string settlementRows;
    for (const auto& f : fs::directory_iterator(proc->WorkDir() / "log_deduct")) settlementRows += ReadText(f.path());
    if (debits == 1) {
      const std::string settlement = HexOf(sim->LastRecord());
      EXPECT_EQ(Occurrences(settlementRows, settlement), 1) << settlementRows;
      int reported = 0;
      for (const auto& r : cloud->peer().RequestsTo(FakeCloud::kGateOut))
        reported += reportAccepted && r.FormValue("transaction_data") == settlement;
      const int pending = Occurrences(ReadText(proc->WorkDir() / "log_failed_transaction.csv"), settlement);
      EXPECT_EQ(reported + pending, 1) << "reported " << reported << ", pending " << pending << "\n"
                                        << before << proc->Dump();
    }
    EXPECT_TRUE(!openPulses->Pulses().empty() || !HelpRequests("emergency_paymentcheck").empty())
        << before << proc->Dump();
    ++covered;
  }
  std::cout << "payment kill points covered: " << covered << std::endl;
  RecordProperty("kill_points", covered);
}

TEST_F(CardCrash, KilledAtEverySyncOfACardPaymentTakesNoMoneyTwiceAndLosesNone) { KillEverywhere(true); }

// The exit report fails every time: each debit ends as one pending row.
TEST_F(CardCrash, KilledAtEverySyncWhileTheCloudRefusesTheReport) { KillEverywhere(false); }

}  // namespace
}  // namespace manless::testing
