// Set-up, relays, lamp, levels and the indicator report of the GPIO handler,
// on the bench file.
#include <fcntl.h>
#include <unistd.h>

#include <latch>

#include "gpio_fixture.h"

namespace manless::testing {
namespace {

// Reads a pin's 3-bit function field, ten pins to a word: 0 is input, 1 is output. Pin 17 sits in
// the word at offset 4, shifted by 21.
uint32_t fselField(const BenchGpio& bench, int pin) {
  return (bench.Word(4u * (pin / 10)) >> (3 * (pin % 10))) & 7u;
}

// Reads a pin's 2-bit field in the BCM2711 pull registers, sixteen pins to a word from 0xE4, where
// 1 means pull-up. Pin 17 is found at 0xE8, shifted by 2.
uint32_t pullField(const BenchGpio& bench, int pin) {
  return (bench.Word(0xE4 + 4u * (pin / 16)) >> (2 * (pin % 16))) & 3u;
}

// These two lists together cover the pins of TestPinout; a pin added there is checked at start-up
// only if it is added here too.
const int kInputs[] = {kEmergency, kTicket, kLoop1, kLoop2, kLimitDown, kLimitUp};
const int kRelays[] = {kRelay1, kRelay2, kRelay3, kRelay4, kRelay5};

using GpioHandlerTest = GpioFixture;

TEST_F(GpioHandlerTest, StartUpDrivesRelaysLowAsOutputsAndPullsInputsUp) {
  // Leftovers of an earlier run: every mirrored output high.
  bench_->SetWord(BenchGpio::kOutputOffset, 0xFFFFFFFFu);
  bench_->SetInputs({{kLoop1, true}});
  // Taken after the inputs are set and before Create, so the comparison at the end shows that
  // start-up left the level word alone.
  uint32_t levels = bench_->Levels();

  Create();

  uint32_t out = bench_->Outputs();
  for (int r : kRelays) {
    EXPECT_FALSE((out >> r) & 1u) << "relay pin " << r;
    EXPECT_EQ(fselField(*bench_, r), 1u) << "relay pin " << r << " not an output";
  }
  // Only the relay bits were cleared, by read-modify-write.
  EXPECT_EQ(out | (1u << kRelay1) | (1u << kRelay2) | (1u << kRelay3) | (1u << kRelay4) |
                (1u << kRelay5),
            0xFFFFFFFFu);
  for (int p : kInputs) {
    EXPECT_EQ(fselField(*bench_, p), 0u) << "input pin " << p << " left as input";
    // No device tree under the root and no magic in the file: BCM2711 registers.
    EXPECT_EQ(pullField(*bench_, p), 1u) << "input pin " << p << " pull-up";
  }
  EXPECT_EQ(bench_->Levels(), levels) << "GPLEV0 belongs to the bench";
  EXPECT_TRUE(log_->WaitFor({{"INFO", "RPI pin begun"}}));
}

TEST_F(GpioHandlerTest, LegacyBoardFromDeviceTreeUsesClockedPullSequence) {
  // The device tree must be in place before Create, because the handler picks its pull-up method
  // while it is being made.
  std::filesystem::create_directories(root_ + "/proc/device-tree");
  {
    std::ofstream f(root_ + "/proc/device-tree/compatible", std::ios::binary);
    // The length is explicit because the data holds two NUL-terminated strings, 22 and 13 bytes;
    // without it the string would end at the first NUL.
    f << std::string("raspberrypi,3-model-b\0brcm,bcm2837\0", 35);
  }
  Create();
  for (int p : kInputs) EXPECT_EQ(pullField(*bench_, p), 0u) << "BCM2711 register written";
  // The sequence ends with both pull registers released.
  EXPECT_EQ(bench_->Word(0x94), 0u);
  EXPECT_EQ(bench_->Word(0x98), 0u);
}

TEST_F(GpioHandlerTest, OpensTheBlockUnderTheRoot) {
  // Relay 1 starts high, so finding it low afterwards proves that the handler opened and drove
  // this very file.
  bench_->SetWord(BenchGpio::kOutputOffset, 1u << kRelay1);
  // Create is bypassed here: this overload takes the root and finds the block beneath it by
  // itself.
  auto [handler, err] = NewGpioHandler(TestPinout(), root_);
  ASSERT_FALSE(err.has_value()) << *err;
  ASSERT_NE(handler, nullptr);
  EXPECT_FALSE(bench_->Output(kRelay1)) << "start-up did not drive the bench file";
  handler->setLedGreen();
  EXPECT_TRUE(bench_->Output(kRelay4));
}

TEST_F(GpioHandlerTest, BlockThatCannotBeOpenedIsAnError) {
  ::unlink(bench_->Path().c_str());
  auto [handler, err] = NewGpioHandler(TestPinout(), root_);
  EXPECT_EQ(handler, nullptr);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find(root_ + "/dev/gpiomem"), std::string::npos) << *err;
}

TEST_F(GpioHandlerTest, ShortBenchFileIsAnError) {
  // The file still exists and can be opened, but 16 bytes hold just the first four registers, so
  // the failure must come from its size.
  ASSERT_EQ(::truncate(bench_->Path().c_str(), 16), 0);
  auto [handler, err] = NewGpioHandler(TestPinout(), root_);
  EXPECT_EQ(handler, nullptr);
  ASSERT_TRUE(err.has_value());
}

TEST_F(GpioHandlerTest, PinOutsideFirstBankIsAnError) {
  Pinout p = TestPinout();
  // The first bank ends at pin 31. The error has to name both the field and its value, so a wiring
  // mistake can be traced to its setting.
  p.Loop2 = 40;
  auto [handler, err] = NewGpioHandler(p, root_);
  EXPECT_EQ(handler, nullptr);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("Loop2=40"), std::string::npos) << *err;
}

TEST_F(GpioHandlerTest, PulsesHaveTheirDurationsInTheMirroredWord) {
  Pinout p = TestPinout();
  p.RelayOpenDuration = 300;
  p.RelayCloseDuration = 150;
  Create(p);

  gpio_->OpenGate();
  gpio_->CloseGate();
  ASSERT_TRUE(bench_->WaitOutput(kRelay1, true, 5s));
  ASSERT_TRUE(bench_->WaitOutput(kRelay2, true, 5s));
  // Both pulse tasks must be waiting on the manual clock before it moves, or the steps below would
  // not count from the start of the pulses. WaitOutput, by contrast, allows real time for the task
  // threads to act.
  ASSERT_TRUE(clock_.AwaitWait("gpio.open_pulse"));
  ASSERT_TRUE(clock_.AwaitWait("gpio.close_pulse"));

  // Both pulses run from the same clock time: at 149 ms both relays are high, at 150 the close
  // relay drops, at 299 the open relay still holds, and at 300 it drops.
  clock_.Advance(149ms);
  EXPECT_TRUE(bench_->Output(kRelay2));
  clock_.Advance(1ms);
  EXPECT_TRUE(bench_->WaitOutput(kRelay2, false, 5s)) << "close pulse longer than 150 ms";
  EXPECT_TRUE(bench_->Output(kRelay1));
  clock_.Advance(149ms);
  EXPECT_TRUE(bench_->Output(kRelay1));
  clock_.Advance(1ms);
  EXPECT_TRUE(bench_->WaitOutput(kRelay1, false, 5s)) << "open pulse longer than 300 ms";

  // Two separate checks, since Contains demands order within one list and the order of these two
  // lines does not matter here.
  EXPECT_TRUE(log_->Contains({{"INFO", "Open gate."}}));
  EXPECT_TRUE(log_->Contains({{"INFO", "Close gate."}}));
  // The other relays never moved.
  EXPECT_FALSE(bench_->Output(kRelay3));
  EXPECT_FALSE(bench_->Output(kRelay4));
  EXPECT_FALSE(bench_->Output(kRelay5));
}

TEST_F(GpioHandlerTest, NewOpenDurationTakesEffectAtTheNextPulseOnly) {
  Pinout p = TestPinout();
  p.RelayOpenDuration = 600;
  Create(p);

  gpio_->OpenGate();
  ASSERT_TRUE(bench_->WaitOutput(kRelay1, true, 5s));
  // Changed once the relay is already high, so the running pulse must keep its 600 ms: high at
  // 599, low at 600. The second pulse then ends at 100.
  gpio_->SetRelayOpenDuration(100);
  ASSERT_TRUE(clock_.AwaitWait("gpio.open_pulse"));
  clock_.Advance(599ms);
  EXPECT_TRUE(bench_->Output(kRelay1)) << "the running pulse was cut short";
  clock_.Advance(1ms);
  // The relay must be seen low before the next OpenGate, otherwise the wait for high could be met
  // by the first pulse.
  ASSERT_TRUE(bench_->WaitOutput(kRelay1, false, 5s));

  gpio_->OpenGate();
  ASSERT_TRUE(bench_->WaitOutput(kRelay1, true, 5s));
  ASSERT_TRUE(clock_.AwaitWait("gpio.open_pulse"));
  clock_.Advance(99ms);
  EXPECT_TRUE(bench_->Output(kRelay1));
  clock_.Advance(1ms);
  EXPECT_TRUE(bench_->WaitOutput(kRelay1, false, 5s)) << "the next pulse kept the old length";
}

TEST_F(GpioHandlerTest, LampOnRelay4) {
  Create();
  gpio_->setLedGreen();
  EXPECT_TRUE(bench_->Output(kRelay4));
  gpio_->setLedRed();
  EXPECT_FALSE(bench_->Output(kRelay4));
  // One list, so green must be logged before red.
  EXPECT_TRUE(log_->Contains({{"INFO", "LED GREEN"}, {"INFO", "LED RED"}}));
}

TEST_F(GpioHandlerTest, LimitLevelsAreReadFromThePinsAtOnce) {
  Create();  // no poll loop running
  EXPECT_FALSE(gpio_->GetLimitDownState());
  EXPECT_FALSE(gpio_->GetLimitUpState());
  bench_->SetInput(kLimitDown, true);
  EXPECT_TRUE(gpio_->GetLimitDownState());
  EXPECT_FALSE(gpio_->GetLimitUpState());
  // Both pins swap in one call, which shows that each getter follows its own pin.
  bench_->SetInputs({{kLimitDown, false}, {kLimitUp, true}});
  EXPECT_FALSE(gpio_->GetLimitDownState());
  EXPECT_TRUE(gpio_->GetLimitUpState());
}

TEST_F(GpioHandlerTest, LoopStatesCombinePhysicalAndComputerVision) {
  Create();
  RegisterHandlers();
  EXPECT_FALSE(gpio_->GetLoop1State());
  gpio_->SetLoop1CvState(true);
  EXPECT_TRUE(gpio_->GetLoop1State());
  EXPECT_FALSE(gpio_->GetLoop2State());
  gpio_->SetLoop1CvState(false);
  gpio_->SetLoop2CvState(true);
  EXPECT_FALSE(gpio_->GetLoop1State());
  EXPECT_TRUE(gpio_->GetLoop2State());
  // With both computer-vision flags cleared, a true state below can come only from the pins.
  gpio_->SetLoop2CvState(false);

  // The physical levels are latched by the poll pass.
  Begin();
  bench_->SetInputs({{kLoop1, true}, {kLoop2, true}});
  EXPECT_FALSE(gpio_->GetLoop1State()) << "read before any pass";
  Pass();
  EXPECT_TRUE(gpio_->GetLoop1State());
  EXPECT_TRUE(gpio_->GetLoop2State());
  bench_->SetInputs({{kLoop1, false}, {kLoop2, false}});
  Pass();
  EXPECT_FALSE(gpio_->GetLoop1State());
  EXPECT_FALSE(gpio_->GetLoop2State());
}

TEST_F(GpioHandlerTest, IndicatorGetsStartLevelsThenEachChange) {
  // Set before the loop starts, so the first report carries levels that were already there, not a
  // change seen while running.
  bench_->SetInputs({{kLoop1, true}, {kLimitUp, true}});
  Create();
  RegisterHandlers();
  Start();
  RunPass();
  ASSERT_TRUE(calls_->WaitIndicator(1, 5s));
  // (loop 1, loop 2, help, ticket, upper limit, lower limit)
  EXPECT_EQ(calls_->IndicatorCalls().at(0), (std::array<bool, 6>{true, false, false, false, true, false}));

  // Inputs not named keep their level: the upper limit stays active in the next report. Three
  // changes made together arrive as one report.
  bench_->SetInputs({{kLoop1, false}, {kEmergency, true}, {kLimitDown, true}});
  RunPass();
  ASSERT_TRUE(calls_->WaitIndicator(2, 5s));
  EXPECT_EQ(calls_->IndicatorCalls().at(1), (std::array<bool, 6>{false, false, true, false, true, true}));

  bench_->SetInputs({{kLoop2, true}, {kTicket, true}});
  RunPass();
  ASSERT_TRUE(calls_->WaitIndicator(3, 5s));
  EXPECT_EQ(calls_->IndicatorCalls().at(2), (std::array<bool, 6>{false, true, true, true, true, true}));

  // No change, no report (the periodic one comes only after 5 s).
  for (int i = 0; i < 4; ++i) RunPass();
  EXPECT_EQ(calls_->IndicatorCalls().size(), 3u);
}

TEST_F(GpioHandlerTest, IndicatorRepeatsTheLatestLevelsEveryFiveSeconds) {
  Create();
  RegisterHandlers();
  Start();
  bench_->SetInput(kLimitDown, true);
  // This pass falls 100 ms after the start and reports the change. The 4800 ms step leads to 4.9
  // s, the next pass to 5.0 s and the first repeat, and the last step to 10 s and the second.
  RunPass();
  ASSERT_TRUE(calls_->WaitIndicator(1, 5s));
  // 4.9 s after the start: only the change was reported.
  RunFor(4800ms);
  EXPECT_EQ(calls_->IndicatorCalls().size(), 1u);
  RunPass();
  ASSERT_TRUE(calls_->WaitIndicator(2, 5s)) << "no periodic report";
  RunFor(5000ms);
  ASSERT_TRUE(calls_->WaitIndicator(3, 5s)) << "no second periodic report";
  const std::array<bool, 6> down{false, false, false, false, false, true};
  EXPECT_EQ(calls_->IndicatorCalls().at(1), down);
  EXPECT_EQ(calls_->IndicatorCalls().at(2), down);
}

TEST_F(GpioHandlerTest, NoIndicatorHandlerIsLoggedAtStart) {
  Create();
  // Start does not move the clock, so the warning must come before the first poll pass.
  Start();
  EXPECT_TRUE(log_->WaitFor({{"WARN", "onIndicatorHandler not implemented yet"}}));
}

TEST_F(GpioHandlerTest, SlowHandlerDoesNotDelayPolling) {
  Create();
  RegisterHandlers();
  auto held = std::make_shared<std::latch>(1);  // outlives the test with the task
  auto calls = calls_;
  // Replaces the counting callback. It counts first and blocks afterwards, so the test can tell
  // that it is running while still held.
  gpio_->OnLoop1FallState([held, calls] {
    calls->Hit("loop1Fall");
    held->wait();
  });
  Start();
  RunFor(1100ms);  // past the loop's quiet first second
  bench_->SetInput(kLoop1, true);
  RunPass();
  ASSERT_TRUE(calls_->WaitCount("loop1Fall", 1));
  bench_->SetInput(kLimitUp, true);
  RunPass();
  // EXPECT rather than ASSERT, so that a failure here still reaches the count_down that frees the
  // blocked callback.
  EXPECT_TRUE(calls_->WaitCount("limitTopFall", 1)) << "polling waited for the loop-1 handler";
  held->count_down();
}

// Stopping ends the loop within one pass and takes the periodic report with it.
TEST_F(GpioHandlerTest, StopEndsTheLoopAndItsReport) {
  Create();
  RegisterHandlers();
  Start();
  RunPass();
  Stop();
  // Read after Stop has joined the thread, so the count can no longer change unless something
  // outlives the loop.
  const uint64_t passes = gpio_->Passes();
  EXPECT_FALSE(clock_.Waiting("gpio.poll")) << "the loop still waits";
  // Twice the five-second report period, enough for a surviving report to fall due.
  clock_.Advance(10s);
  EXPECT_EQ(gpio_->Passes(), passes);
  // With all inputs at rest the single pass has nothing to report, so any entry would come from
  // the periodic report.
  EXPECT_TRUE(calls_->IndicatorCalls().empty());
}

}  // namespace
}  // namespace manless::testing
