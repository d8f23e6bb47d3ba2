// The dispatch table driven through bench files, one poll pass at a time on a
// manual clock: each case is a short sequence of input changes, the handlers
// that must run and the log lines that must appear.
#include <functional>
#include <optional>

// The case tables name only the fields that matter for each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "gpio_fixture.h"

namespace manless::testing {
namespace {

using Inputs = std::vector<std::pair<int, bool>>;

std::pair<int, bool> on(int pin) { return {pin, true}; }
std::pair<int, bool> off(int pin) { return {pin, false}; }
LogLine I(const char* t) { return {"INFO", t}; }
LogLine W(const char* t) { return {"WARN", t}; }
LogLine E(const char* t) { return {"ERROR", t}; }

struct Step {
  int delayMs = 0;  // on the clock, after the previous step's pass; the step's
                    // own pass comes one poll period later
  Inputs inputs;  // written in one go, so they land in one poll pass
  std::string handler;  // must run once more, or "" for none
  std::vector<LogLine> logs;  // must appear, in this order
  std::function<void(GpioHandler&)> before;  // called just before the inputs
  std::vector<std::string> absent;  // must not have appeared by the step's pass
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
  bool pastStartWindows = true;
  Inputs initial;  // set before the poll loop starts
  std::string missingHandler;  // "all": nothing registered, no indicator either
  bool loop1CV = false;
  int64_t loop2DebouncingTime = 0;
  std::vector<std::string> neverLogged;
  std::optional<bool> lampGreen;  // relay 4 at the end
};

// Plays one scenario on a rig whose handler is created and not yet started.
void Play(const Scenario& sc, Rig& rig) {
  if (sc.missingHandler != "all") rig.RegisterHandlers(sc.missingHandler);
  rig.gpio_->SetLoop1CvState(sc.loop1CV);
  if (!sc.initial.empty()) rig.bench_->SetInputs(sc.initial);
  rig.Begin();
  if (sc.pastStartWindows) rig.PastStartWindows();

  std::map<std::string, int> expected;
  for (size_t i = 0; i < sc.steps.size(); ++i) {
    const Step& step = sc.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    rig.clock_.Advance(std::chrono::milliseconds(step.delayMs));
    size_t from = rig.log_->Count();
    if (step.before) step.before(*rig.gpio_);
    if (!step.inputs.empty()) rig.bench_->SetInputs(step.inputs);
    rig.Pass();
    if (!step.handler.empty()) {
      int n = ++expected[step.handler];
      ASSERT_TRUE(rig.calls_->WaitCount(step.handler, n)) << step.handler << "\n"
                                                          << rig.log_->Dump(from);
    }
    if (!step.logs.empty()) {
      ASSERT_TRUE(rig.log_->WaitFor(step.logs, from)) << "log since the step:\n" << rig.log_->Dump(from);
    }
    for (const auto& text : step.absent) EXPECT_FALSE(rig.log_->Has(text)) << text << "\n" << rig.log_->Dump();
  }

  // A few more passes: nothing may be dispatched late.
  for (int i = 0; i < 3; ++i) rig.Pass();
  for (const auto& name : HandlerNames()) {
    EXPECT_EQ(rig.calls_->Count(name), expected[name]) << name << "\n" << rig.log_->Dump();
  }
  for (const auto& text : sc.neverLogged) EXPECT_FALSE(rig.log_->Has(text)) << text;
  if (sc.lampGreen) {
    EXPECT_EQ(rig.bench_->Output(kRelay4), *sc.lampGreen);
  }
}

// Each case of a table on a rig of its own (bench file, log folder, clock).
class Dispatch : public GpioFixture {
 protected:
  void PlayAll(const std::vector<Scenario>& table) {
    for (const auto& sc : table) {
      SCOPED_TRACE("case " + sc.name);
      Rig rig;
      rig.Init(root_ + "/" + sc.name);
      Pinout pinout = TestPinout();
      pinout.Loop2DebouncingTime = sc.loop2DebouncingTime;
      rig.Create(pinout);
      ASSERT_NE(rig.gpio_, nullptr) << sc.name;
      Play(sc, rig);
    }
  }
};

std::vector<Scenario> Accepted() {
  auto greenLamp = [](GpioHandler& g) { g.setLedGreen(); };
  return {
      {.name = "Loop1Fall", .steps = {{0, {on(kLoop1)}, "loop1Fall", {I("loop 1 detected")}}}},
      {.name = "Loop1Rise",
       .steps = {{0, {on(kLoop1)}, "loop1Fall", {}},
                 {150, {off(kLoop1)}, "loop1Rise", {I("loop 1 released")}}}},
      {.name = "Loop2Fall", .steps = {{0, {on(kLoop2)}, "loop2Fall", {I("loop 2 detected")}}}},
      {.name = "Loop2Rise",
       .steps = {{0, {on(kLoop2)}, "loop2Fall", {}},
                 {150, {off(kLoop2)}, "loop2Rise", {I("loop 2 released")}}}},
      {.name = "TicketWithLoop1",
       .steps = {{0, {on(kLoop1)}, "loop1Fall", {}},
                 {150, {on(kTicket)}, "ticket", {I("ticket button detected")}}}},
      {.name = "TicketWithOnlyLoop1CV",
       .steps = {{0, {on(kTicket)}, "ticket", {I("ticket button detected")}}},
       .loop1CV = true},
      {.name = "EmergencyWithLoop1",
       .steps = {{0, {on(kLoop1)}, "loop1Fall", {}},
                 {150, {on(kEmergency)}, "emergency", {I("emergency button detected")}}}},
      {.name = "EmergencyWithOnlyLoop1CV",
       .steps = {{0, {on(kEmergency)}, "emergency", {I("emergency button detected")}}},
       .loop1CV = true},
      {.name = "LimitDownFallTurnsLampRed",
       .steps = {{0, {on(kLimitDown)}, "limitDownFall",
                  {I("LED RED"), I("limit down fall"), I("barier closed")}, greenLamp}},
       .lampGreen = false},
      {.name = "LimitDownRiseTurnsLampRed",
       .steps = {{0, {on(kLimitDown)}, "limitDownFall", {}},
                 {600, {off(kLimitDown)}, "limitDownRise",
                  {I("LED RED"), I("limit down rise"), I("barier opening")}, greenLamp}},
       .lampGreen = false},
      {.name = "LimitTopFallTurnsLampGreen",
       .steps = {{0, {on(kLimitUp)}, "limitTopFall",
                  {I("LED GREEN"), I("limit top fall"), I("barier opened")}}},
       .lampGreen = true},
      {.name = "LimitTopRiseKeepsLampGreen",
       .steps = {{0, {on(kLimitUp)}, "limitTopFall", {}},
                 {600, {off(kLimitUp)}, "limitTopRise",
                  {I("LED GREEN"), I("limit top rise"), I("barier closing")},
                  [](GpioHandler& g) { g.setLedRed(); }}},
       .lampGreen = true},
  };
}

std::vector<Scenario> MissingHandlers() {
  return {
      // Nothing registered: every edge is dropped at its handler test, in its
      // own pass, and the lamp still follows the switches.
      {.name = "NoHandlersRegistered",
       .steps =
           {{0, {on(kLoop1)}, "",
             {W("onIndicatorHandler not implemented yet"), I("loop 1 detected"),
              W("onLoop1Fallhandler not implemented yet")}},
            {0, {off(kLoop1)}, "", {I("loop 1 released"), W("onLoop1Risehandler not implemented yet")}},
            {0, {on(kLoop2)}, "", {I("loop 2 detected"), W("onLoop2Fallhandler not implemented yet")}},
            {0, {off(kLoop2)}, "", {I("loop 2 released"), W("onLoop2Risehandler not implemented yet")}},
            {0, {on(kTicket)}, "",
             {I("ticket button detected"), W("onTicketButtonHandler not implemented yet")}},
            {0, {on(kEmergency)}, "",
             {I("emergency button detected"), W("onEmergencyButtonHandler not implemented yet")}},
            {0, {on(kLimitDown)}, "",
             {I("LED RED"), I("limit down fall"), I("barier closed"),
              E("onLimitDownFallHandler not implemented yet")}},
            {0, {off(kLimitDown)}, "",
             {I("LED RED"), I("limit down rise"), I("barier opening"),
              W("onLimitDownRiseHandler not implemented yet")}},
            {0, {on(kLimitUp)}, "",
             {I("LED GREEN"), I("limit top fall"), I("barier opened"),
              W("onLimitTopFallHanlder not implemented yet")}},
            {0, {off(kLimitUp)}, "",
             {I("LED GREEN"), I("limit top rise"), I("barier closing"),
              W("onLimitTopRiseHanlder not implemented yet")}}},
       .pastStartWindows = false,
       .missingHandler = "all",
       .lampGreen = true},
      // A dropped loop-1 event ends the pass: the press in the same pass is lost.
      {.name = "DroppedLoop1EventLosesTicketPress",
       .steps = {{0, {on(kLoop1), on(kTicket)}, "",
                  {I("loop 1 detected"), W("onLoop1Fallhandler not implemented yet")}}},
       .missingHandler = "loop1Fall",
       .loop1CV = true,
       .neverLogged = {"ticket button detected"}},
  };
}

std::vector<Scenario> Filters() {
  return {
      {.name = "Loop1FallAgainWithin1s",
       .steps = {{0, {on(kLoop1)}, "loop1Fall", {}},
                 {150, {off(kLoop1)}, "loop1Rise", {}},
                 {150, {on(kLoop1)}, "",
                  {I("loop 1 detected"), E("too many loop 1 fall detection")}}}},
      {.name = "Loop1RiseAgainWithin1s",
       .steps = {{0, {on(kLoop1)}, "loop1Fall", {}},
                 {150, {off(kLoop1)}, "loop1Rise", {}},
                 {100, {on(kLoop1)}, "", {E("too many loop 1 fall detection")}},
                 {100, {off(kLoop1)}, "",
                  {I("loop 1 released"), E("too many loop 1 rise detection")}}}},
      {.name = "Loop2FallAgainWithin1s",
       .steps = {{0, {on(kLoop2)}, "loop2Fall", {}},
                 {150, {off(kLoop2)}, "loop2Rise", {}},
                 {150, {on(kLoop2)}, "",
                  {I("loop 2 detected"), I("too many loop 2 fall detection")}}}},
      {.name = "Loop2RiseAgainWithin1s",
       .steps = {{0, {on(kLoop2)}, "loop2Fall", {}},
                 {150, {off(kLoop2)}, "loop2Rise", {}},
                 {100, {on(kLoop2)}, "", {I("too many loop 2 fall detection")}},
                 {100, {off(kLoop2)}, "",
                  {I("loop 2 released"), E("too many loop 2 rise detection")}}}},
      // The release 350 ms after the dispatched occupation is dropped, never
      // seen again, and moves the occupation time to the drop: a new
      // occupation 700 ms later is within 1 s of the drop (but not of the
      // dispatched occupation) and is dropped too.
      {.name = "Loop2ReleaseBeforeDebouncingTime",
       .steps = {{0, {on(kLoop2)}, "loop2Fall", {}},
                 {350, {off(kLoop2)}, "", {E("loop 2 anomaly. too fast to release")}},
                 {700, {on(kLoop2)}, "",
                  {I("loop 2 detected"), I("too many loop 2 fall detection")}}},
       .loop2DebouncingTime = 800,
       .neverLogged = {"loop 2 released"}},
      {.name = "TicketWithoutLoop1",
       .steps = {{0, {on(kTicket)}, "",
                  {I("ticket button detected"), E("ticket button detected, but loop 1 not detected")}}}},
      // Holding the button is one press; pressing again within 1 s is dropped.
      {.name = "TicketHeldThenPressedAgainWithin1s",
       .steps = {{0, {on(kTicket)}, "ticket", {}},
                 {400, {off(kTicket)}, "", {}},
                 {150, {on(kTicket)}, "",
                  {I("ticket button detected"), E("too many ticket button detection")}}},
       .loop1CV = true},
      {.name = "EmergencyWithoutLoop1",
       .steps = {{0, {on(kEmergency)}, "",
                  {I("emergency button detected"),
                   E("emergency button detected, but loop 1 not detected")}}}},
      {.name = "EmergencyAgainWithin1s",
       .steps = {{0, {on(kEmergency)}, "emergency", {}},
                 {150, {off(kEmergency)}, "", {}},
                 {150, {on(kEmergency)}, "",
                  {I("emergency button detected"), E("too many emergency button detection")}}},
       .loop1CV = true},
      // A release within 500 ms of the dispatched closure is bouncing; the lamp
      // still turns red.
      {.name = "LimitDownReleaseBouncing",
       .steps = {{0, {on(kLimitDown)}, "limitDownFall", {}},
                 {100, {off(kLimitDown)}, "",
                  {I("LED RED"), I("limit down rise"), I("barier opening"), E("limit down bouncing")},
                  [](GpioHandler& g) { g.setLedGreen(); }}},
       .lampGreen = false},
      {.name = "LimitDownFallAgainWithin1s",
       .steps = {{0, {on(kLimitDown)}, "limitDownFall", {}},
                 {100, {off(kLimitDown)}, "", {E("limit down bouncing")}},
                 {150, {on(kLimitDown)}, "",
                  {I("LED RED"), I("limit down fall"), I("barier closed"),
                   E("too many limit down fall detection")}}}},
      {.name = "LimitDownRiseAgainWithin1s",
       .steps = {{0, {on(kLimitDown)}, "limitDownFall", {}},
                 {600, {off(kLimitDown)}, "limitDownRise", {}},
                 {100, {on(kLimitDown)}, "", {E("limit down bouncing")}},
                 {100, {off(kLimitDown)}, "", {E("too many limit down rise detection")}}}},
      {.name = "LimitTopReleaseBouncing",
       .steps = {{0, {on(kLimitUp)}, "limitTopFall", {}},
                 {100, {off(kLimitUp)}, "",
                  {I("LED GREEN"), I("limit top rise"), I("barier closing"), E("limit top bouncing")},
                  [](GpioHandler& g) { g.setLedRed(); }}},
       .lampGreen = true},
      {.name = "LimitTopFallAgainWithin1s",
       .steps = {{0, {on(kLimitUp)}, "limitTopFall", {}},
                 {100, {off(kLimitUp)}, "", {E("limit top bouncing")}},
                 {150, {on(kLimitUp)}, "", {I("barier opened"), E("too many limit top fall detection")}}}},
      {.name = "LimitTopRiseAgainWithin1s",
       .steps = {{0, {on(kLimitUp)}, "limitTopFall", {}},
                 {600, {off(kLimitUp)}, "limitTopRise", {}},
                 {100, {on(kLimitUp)}, "", {E("limit top bouncing")}},
                 {100, {off(kLimitUp)}, "", {E("too many limit top rise detection")}}}},
  };
}

// Every last-dispatch time is the start time, so inputs already active at
// start are dropped in the first pass, and that drop hides the rest.
std::vector<Scenario> StartUp() {
  return {
      {.name = "StartLoop1OccupiedAndTicketPressed",
       .steps = {{0, {}, "", {I("loop 1 detected"), E("too many loop 1 fall detection")}}},
       .pastStartWindows = false,
       .initial = {on(kLoop1), on(kTicket)},
       .neverLogged = {"ticket button detected"}},
      {.name = "StartTicketPressed",
       .steps = {{0, {}, "",
                  {I("ticket button detected"), E("ticket button detected, but loop 1 not detected")}}},
       .pastStartWindows = false,
       .initial = {on(kTicket)}},
      {.name = "StartTicketPressedWithLoop1CV",
       .steps = {{0, {}, "", {I("ticket button detected"), E("too many ticket button detection")}}},
       .pastStartWindows = false,
       .initial = {on(kTicket)},
       .loop1CV = true},
      {.name = "StartLoop2Occupied",
       .steps = {{0, {}, "", {I("loop 2 detected"), I("too many loop 2 fall detection")}}},
       .pastStartWindows = false,
       .initial = {on(kLoop2)}},
      {.name = "StartArmDown",
       .steps = {{0, {}, "",
                  {I("LED RED"), I("limit down fall"), I("barier closed"), E("limit down bouncing")}}},
       .pastStartWindows = false,
       .initial = {on(kLimitDown)},
       .lampGreen = false},
      {.name = "StartArmUp",
       .steps = {{0, {}, "",
                  {I("LED GREEN"), I("limit top fall"), I("barier opened"), E("limit top bouncing")}}},
       .pastStartWindows = false,
       .initial = {on(kLimitUp)},
       .lampGreen = true},
      {.name = "StartBothSwitchesMadeLampStaysRed",
       .steps = {{0, {}, "", {I("limit down fall"), E("limit down bouncing")}}},
       .pastStartWindows = false,
       .initial = {on(kLimitDown), on(kLimitUp)},
       .neverLogged = {"limit top fall"},
       .lampGreen = false},
  };
}

// The lines that tell a watcher (the bench, an operator) that edges count
// again: the poll loop's first second is over, loop 1's repeat filter has run
// out after its last edge.
std::vector<Scenario> Arming() {
  return {
      // Passes at 100 ms ... 900 ms, then the one at 1 s.
      {.name = "InputsArmedWhenTheFirstSecondEnds",
       .steps = {{800, {}, "", {}, nullptr, {"inputs armed"}}, {0, {}, "", {I("inputs armed")}}},
       .pastStartWindows = false,
       .neverLogged = {"loop 1 armed"}},
      {.name = "Loop1ArmedASecondAfterItsLastEdge",
       .steps = {{0, {on(kLoop1)}, "loop1Fall", {I("loop 1 detected"), I("inputs armed")}, nullptr, {"loop 1 armed"}},
                 {300, {off(kLoop1)}, "loop1Rise", {I("loop 1 released")}, nullptr, {"loop 1 armed"}},
                 // 900 ms after the release: not yet.
                 {800, {}, "", {}, nullptr, {"loop 1 armed"}},
                 {0, {}, "", {I("loop 1 armed")}}}},
      {.name = "OtherInputsLeaveLoop1Armed",
       .steps = {{0, {on(kLoop2)}, "loop2Fall", {I("loop 2 detected")}}, {1500, {}, "", {}}},
       .neverLogged = {"loop 1 armed"}},
  };
}

TEST_F(Dispatch, Accepted) { PlayAll(Accepted()); }
TEST_F(Dispatch, Arming) { PlayAll(Arming()); }
TEST_F(Dispatch, MissingHandlers) { PlayAll(MissingHandlers()); }
TEST_F(Dispatch, Filters) { PlayAll(Filters()); }
TEST_F(Dispatch, StartUpEdges) { PlayAll(StartUp()); }

}  // namespace
}  // namespace manless::testing
