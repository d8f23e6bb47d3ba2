// A controller built without start-up, over real components pointed at
// fakes: the cloud and the display are loopback peers, the GPIO block is a
// bench file, the printer a USB bench folder and the prompt player writes to
// a recording output. Prompt files are short tones made once per test run.
//
// Time is a manual clock: nothing waits for a filter, a watch or a pulse in
// real time. The GPIO poll loop does not run on its own; Poll() runs one pass
// 100 ms later on the clock, and SetLoop1, Press and the like drive the bench
// and poll.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_gpio.h"
#include "controller/announcer.h"
#include "controller/barrier_flow.h"
#include "controller/card_session.h"
#include "controller/completion_flow.h"
#include "controller/controller.h"
#include "controller/entry_flow.h"
#include "controller/help_flow.h"
#include "controller/lpr_flow.h"
#include "foundation/clock.h"
#include "fake_display.h"
#include "fake_peer.h"

#include "manual_clock.h"
#include "test_files.h"

namespace manless::testing {

// Bench wiring.
inline constexpr int kLoop1 = 5;
inline constexpr int kLoop2 = 6;
inline constexpr int kLimitUp = 13;
inline constexpr int kLimitDown = 19;
inline constexpr int kTicket = 20;
inline constexpr int kEmergency = 21;
inline constexpr int kRelay1 = 17;
inline constexpr int kRelay2 = 27;
inline constexpr int kPrinterVid = 0x0416;
inline constexpr int kPrinterPid = 0x5011;

// Cloud paths of the entry.
inline constexpr const char* kCheckLprIn = "/api/v2/gate/in/check-lpr";
inline constexpr const char* kCheckLprOut = "/api/v2/gate/out/check-lpr";
inline constexpr const char* kGateIn = "/api/v2/gate/in";
inline constexpr const char* kAskHelp = "/api/v2/gate/ask-help";
inline constexpr const char* kTracking = "/api/v2/gate/log/tracking";
inline constexpr const char* kCancelGateIn = "/api/v2/gate/delete-transaction";
inline constexpr const char* kMemberLock = "/api/v2/trigger-member-notification";

struct LprAnswer {
  int code = 200;
  std::string plate = "B1234CD";
  std::string trx = "TRX-1";
  int detected = 1;
  int member = 0;
  int membership = 0;
  double confidence = 0.9;
};
std::string LprBody(const LprAnswer& a);
// A gate-in answer; a code other than 200 comes without data.
std::string GateInBody(int code, const std::string& ticketId = "TCK-1");
Reply Ok();

struct GateOptions {
  std::string type = "in";
  int64_t checkLprDelay = 0;        // ms
  int64_t maxOpenedGate = 60;       // s
  int64_t maxLifeCycle = 60;        // s
  int64_t serverTimeout = 5;        // s, the waiting watch
  int64_t clientTimeout = 5;        // s, the cloud client
  bool ho = false;
};

// Stands in for the reader's card session: counts what the flows ask of it
// and answers `paid` as told. Cards read through the NFC route go nowhere.
class CardSessionStandIn : public CardSession {
 public:
  void cardAtEntry(const std::string&, const std::string&, uint32_t) override {}
  void cardAtExit(const std::string&, const std::string&, uint32_t) override {}
  void startDeduct() override { ++deducts; }
  void deductNewAmount() override { ++newAmounts; }
  void readCardsAgain() override { ++readAgain; }
  bool paid() override { return isPaid; }
  void completed(const Cycle&) override {}
  void reset() override {}

  std::atomic<int> deducts{0};
  std::atomic<int> newAmounts{0};
  std::atomic<int> readAgain{0};
  std::atomic<bool> isPaid{false};
};

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest();
  void TearDown() override;

  Controller& Build(const GateOptions& options = {});
  // Starts the GPIO handler's pass state and makes the first pass over the
  // levels at start. With `wire` the controller's handlers are registered
  // and the loop's first (quiet) second is passed.
  void StartPolling(bool wire);
  // One poll pass, 100 ms after the last one on the clock.
  void Poll();
  // Drives a loop on the bench and polls once, so the controller sees it.
  void SetLoop1(bool occupied);
  void SetLoop2(bool occupied);
  // A press seen by one pass, then released (the next pass sees that). The
  // clock moves only by that one pass: a handler the press starts takes its
  // waits from a clock that stands still until the test moves it. A second
  // press must first pass the button's one-second repeat filter (Advance).
  void Press(int pin);
  // Moves the clock on by `d`; with `wait`, once the wait of that name is
  // blocked (the task under test took its deadline before its time passes).
  void Advance(std::chrono::milliseconds d, Clock::WaitName wait = {});
  // Moves the clock on in steps of `step` until `done` holds, looking again
  // after each step for a short while in real time; false after `rounds`
  // steps. For waits the test need not pin down (a relay pulse started by a
  // task), where advancing a little too far does no harm.
  bool AdvanceUntil(const std::function<bool()>& done, std::chrono::milliseconds step, int rounds = 50);
  // A relay output goes high and, once the clock has moved past its pulse
  // length, low again. The output stays high until the clock moves, so no
  // pulse is missed as long as nothing else moves it meanwhile.
  bool WaitPulse(int pin, std::chrono::milliseconds length);

  // Runs `fn` on a thread of the test's own: a handler the test drives while
  // it runs (it waits on the clock or on a held answer). The end of the test
  // finishes it (answers released, clock moved on) before the controller goes.
  void RunInBackground(std::function<void()> fn);
  // True once every background run has returned.
  bool WaitBackground(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

  // The flows of the built controller, to drive one handler directly.
  Controller::FlowsForTest flows() { return controller_->flowsForTest(); }
  GateState& state() { return controller_->state(); }
  Flag& flag() { return controller_->state().flag(); }
  // A copy of the vehicle record.
  TransactionData transaction() { return controller_->state().Snapshot(GateState::Record::Vehicle); }
  // Changes the vehicle record under its lock.
  void SetTransaction(const std::function<void(Transaction&)>& change);
  // Changes the gate parameters of the built controller.
  void UpdateGate(const std::function<void(Gate&)>& change);

  // Attaches the bench printer; `latencyMs` > 0 slows every transfer.
  void AttachPrinter(int latencyMs = 0);
  std::vector<std::string> PrintJobs() const;  // contents of ep01-*.bin, in order

  // Display alert bodies, in order.
  std::vector<nlohmann::json> Alerts() const;
  std::optional<nlohmann::json> LastAlert() const;
  bool WaitForAlertCode(const std::string& code, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  std::vector<std::string> Screens() const;  // FakeDisplay timeline
  // Prompt files that started playing, in order.
  std::vector<std::string> Played() const;
  bool WaitPlayed(const std::string& file, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
  // Help requests of `type` received by the cloud.
  std::vector<RecordedRequest> HelpRequests(const std::string& type) const;
  std::vector<std::string> TrackingOrders() const;
  // Lets the tasks started by the controller finish (prompts, alerts).
  void Settle();

  std::string Icon(std::string IconTable::*icon) const { return (*Icons()).*icon; }

  ManualClock clock;
  FakePeer cloud;
  FakeDisplay display;
  TempDir root;
  std::unique_ptr<BenchGpio> bench;
  std::string usbDir;
  LogCapture ctlLog{"CONTROL"};
  LogCapture audioLog{"AUDIO"};
  // Set before Build: the card session the flows use instead of the
  // controller's own.
  std::shared_ptr<CardSession> cardSession;
  std::unique_ptr<Controller> controller_;
  std::shared_ptr<GpioHandler> gpio;

 private:
  std::vector<std::thread> background_;
  std::atomic<int> backgroundRunning_{0};
};

}  // namespace manless::testing
