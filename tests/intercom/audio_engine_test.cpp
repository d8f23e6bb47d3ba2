/*
 * Checks how the audio engine moves frames between a microphone, its two queues and a speaker, and
 * how the microphone gain is worked out. Some tests run the engine's real threads against a tone
 * source and a recording speaker, and poll with WaitUntil because the timing is not exact. Others
 * never start the engine: they call writeSpeakerData directly with a hand-moved clock, so that
 * time limits can be tested to the millisecond. The engine owns the streams it is given, so a test
 * that wants to look at its speaker keeps a raw pointer taken before the move, valid only while
 * the engine lives. The gain functions are checked with tables of values.
 */
#include "intercom/audio_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "intercom/input_gain.h"
#include "manual_clock.h"
#include "test_files.h"
#include "tone_streams.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;

// A speaker whose writes fail while `failing` is set.
class SwitchableSpeaker : public Stream {
 public:
  std::atomic<bool> failing{false};
  std::atomic<int> writes{0};
  Error Abort() override { return {}; }
  Error Close() override { return {}; }
  Error Stop() override { return {}; }
  Result<std::span<const int16_t>> Read() override { return {{}, Err("output only")}; }
  Error Write(std::span<const int16_t>) override {
    ++writes;
    // A default Error means success and tests as false, which is why the tests put ASSERT_FALSE
    // around calls that should work.
    return failing ? Err("Output underflowed") : Error();
  }
};

// Nanoseconds since the epoch, the unit in which the engine keeps lastSpeakerActiveTime.
int64_t ns(Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A single sample differs from zero, so a loudness check based on the average of the frame would
// miss it; only the peak can decide.
PcmFrame frameWithPeak(int16_t peak) {
  PcmFrame f(480, 0);
  f[100] = peak;
  return f;
}

// An engine between a 440 Hz microphone and a speaker that records what it plays.
class AudioEngineIo : public ::testing::Test {
 protected:
  // Hands ownership to the caller and leaves a plain pointer in keep, for reading the recording
  // later.
  static std::unique_ptr<Stream> recordingSpeaker(RecordingSpeaker*& keep) {
    auto speaker = std::make_unique<RecordingSpeaker>(480, 48000);
    keep = speaker.get();
    return speaker;
  }

  IntercomConfig cfg;
  PcmPool pool{cfg.FrameSize};
  // Must stay declared before engine: the engine's initializer sets this pointer through
  // recordingSpeaker, and a later "= nullptr" would wipe it out. The engine also uses cfg, pool
  // and logs, and being last it is destroyed before them.
  RecordingSpeaker* rec = nullptr;
  LogCapture logs{"MICROPHONE"};
  AudioEngine engine{cfg, pool, std::make_unique<ToneMic>(440, 8000, 480, 48000), recordingSpeaker(rec), logs.log()};
};

TEST_F(AudioEngineIo, WithoutACallTheSpeakerPlaysSilenceAndTheMicrophoneIsNotPassedOn) {
  PcmFrame loud(480, 5000);
  ASSERT_TRUE(engine.speakerFeed.TryPush(loud));  // queued, but no call
  ASSERT_FALSE(engine.Start());
  ASSERT_TRUE(WaitUntil([&] { return rec->Snapshot().frames >= 20; }));
  EXPECT_EQ(rec->Snapshot().loudFrames, 0u);
  EXPECT_EQ(engine.micBroadcast.Len(), 0u);
  // The frame is still queued after 20 played frames, so without a call the speaker loop leaves
  // the feed alone instead of draining it.
  EXPECT_EQ(engine.speakerFeed.Len(), 1u);
  engine.Stop();
  EXPECT_TRUE(logs.Has("Audio Engine IO Loop Stopped"));
}

TEST_F(AudioEngineIo, DuringACallOperatorFramesArePlayedAndMicrophoneFramesHandedOverWithoutWaiting) {
  engine.SetCallActive(true);
  ASSERT_FALSE(engine.Start());
  PcmFrame loud(480, 5000);
  ASSERT_TRUE(engine.speakerFeed.TryPush(loud));
  ASSERT_TRUE(WaitUntil([&] { return rec->Snapshot().loudFrames == 1; }));
  EXPECT_GT(engine.lastSpeakerActiveTime.load(), 0);
  // Nobody takes the microphone frames: the queue fills to its five and the
  // rest are dropped while the engine keeps running.
  ASSERT_TRUE(WaitUntil([&] { return engine.micBroadcast.Len() == 5; }));
  const uint64_t framesBefore = rec->Snapshot().frames;
  // Ten more frames reach the speaker while the microphone queue is full, so a full queue does not
  // hold up playing.
  ASSERT_TRUE(WaitUntil([&] { return rec->Snapshot().frames > framesBefore + 10; }));
  EXPECT_EQ(engine.micBroadcast.Len(), 5u);
  auto f = engine.micBroadcast.TryPop();
  ASSERT_TRUE(f);
  // The tolerance is wide because 480 samples at 48 kHz last 10 ms and hold just 4.4 periods of
  // 440 Hz.
  EXPECT_NEAR(DominantTone(*f, 48000, 300, 600).freq, 440, 50);
}

// Threads of this process named `name` right now.
int threadsNamed(const std::string& name) {
  int n = 0;
  // Linux lists each thread of the process here, with its name in comm. The kernel cuts names to
  // 15 characters; "audio-speaker" has 13 and fits. A thread that ends before its file is read
  // gives an empty name and is not counted.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got == name) ++n;
  }
  return n;
}

// The engine's loops are threads of the executor it is given, named for top
// -H; Stop ends them, and so does the executor's closing while they run.
TEST(AudioEngineThreads, TheLoopsAreTheExecutorsNamedThreadsWhichStopOrClosingEnds) {
  for (bool closeFirst : {false, true}) {
    SCOPED_TRACE(closeFirst ? "executor closed first" : "engine stopped");
    IntercomConfig cfg;
    PcmPool pool(cfg.FrameSize);
    LogCapture logs("MICROPHONE");
    RecordingSpeaker* rec = nullptr;
    auto speaker = std::make_unique<RecordingSpeaker>(480, 48000);
    rec = speaker.get();
    Executor executor;
    AudioEngine engine(cfg, pool, std::make_unique<ToneMic>(440, 8000, 480, 48000), std::move(speaker), logs.log(),
                       SystemClock(), executor);
    ASSERT_FALSE(engine.Start());
    EXPECT_TRUE(logs.Has("Audio Engine IO Loop Started"));
    ASSERT_TRUE(WaitUntil([&] { return rec->Snapshot().frames >= 5; }));
    EXPECT_EQ(threadsNamed("audio-mic"), 1);
    EXPECT_EQ(threadsNamed("audio-speaker"), 1);
    // In this pass Stop is called on an engine whose loops are already gone, and it must still
    // return and log the stop.
    if (closeFirst) executor.Close();  // returns only once both loops have ended
    engine.Stop();
    EXPECT_TRUE(logs.Has("Audio Engine IO Loop Stopped"));
    // Polled rather than read once, since a thread's entry in /proc can outlast its loop by a
    // moment.
    EXPECT_TRUE(WaitUntil([&] { return threadsNamed("audio-mic") + threadsNamed("audio-speaker") == 0; }));
    const uint64_t frames = rec->Snapshot().frames;
    // 50 ms is the length of five frames, so a loop still writing at that pace would raise the
    // count.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rec->Snapshot().frames, frames) << "the speaker loop still writes";
  }
}

TEST(AudioEngineThreads, AClosedExecutorFailsTheStart) {
  IntercomConfig cfg;
  PcmPool pool(cfg.FrameSize);
  Executor executor;
  executor.Close();
  AudioEngine engine(cfg, pool, std::make_unique<ToneMic>(440, 8000, 480, 48000),
                     std::make_unique<RecordingSpeaker>(480, 48000), LoggerSync::NewSync("MIC", false), SystemClock(),
                     executor);
  EXPECT_EQ(engine.Start(), "cannot start the audio threads");
}

TEST(AudioEngine, OnlyAFrameLouderThanTheMarkCountsAsTheOperatorSpeaking) {
  struct Case {
    // The mark is 1000 and must be exceeded, in either direction. The magnitude of -32768 does not
    // fit in int16_t, so this case fails if the absolute value is cut back to 16 bits.
    int16_t peak;
    bool loud;
  } cases[] = {{0, false}, {1000, false}, {-1000, false}, {1001, true}, {-1001, true}, {-32768, true}};
  for (const auto& c : cases) {
    IntercomConfig cfg;
    PcmPool pool(cfg.FrameSize);
    ManualClock clock;
    AudioEngine engine(cfg, pool, nullptr, std::make_unique<SwitchableSpeaker>(), LoggerSync::NewSync("MIC", false),
                       clock);
    ASSERT_FALSE(engine.writeSpeakerData(frameWithPeak(c.peak)));
    // Each case has a fresh engine, so 0 means the time was never set, and the clock stands still,
    // so the comparison can be exact.
    EXPECT_EQ(engine.lastSpeakerActiveTime.load(), c.loud ? ns(clock.WallNow()) : 0) << "peak " << c.peak;
  }
}

TEST(AudioEngine, FailingSpeakerWritesAreReportedOncePerTenSecondsAndTheirEndOnce) {
  IntercomConfig cfg;
  PcmPool pool(cfg.FrameSize);
  ManualClock clock;
  auto speaker = std::make_unique<SwitchableSpeaker>();
  SwitchableSpeaker* spk = speaker.get();
  LogCapture logs("MICROPHONE");
  AudioEngine engine(cfg, pool, nullptr, std::move(speaker), logs.log(), clock);
  const PcmFrame silence(480, 0);

  spk->failing = true;
  // Writes fall at 0, 99, 198 ms and so on up to 9801 ms, all within ten seconds of the first
  // report, so one line is logged. The clock then stands at 9.9 s, and the 200 ms added below
  // bring the next failure to 10.1 s, where a second report is due.
  for (int i = 0; i < 100; ++i) {  // 9.9 s of failing writes
    EXPECT_TRUE(engine.writeSpeakerData(silence));
    clock.Advance(99ms);
  }
  EXPECT_EQ(logs.Count("Audio Engine Warmup: Output underflowed"), 1);
  clock.Advance(200ms);
  EXPECT_TRUE(engine.writeSpeakerData(silence));
  EXPECT_EQ(logs.Count("Audio Engine Warmup: Output underflowed"), 2);
  EXPECT_TRUE(engine.InWarmup());

  spk->failing = false;
  // These writes come 0 to 900 ms after the last error. The clock then reaches 1000 ms, and the
  // extra 10 ms take the next write past the full second; of the five writes made there, one may
  // log the completion.
  for (int i = 0; i < 10; ++i) {  // good writes, but within a second of the last error
    EXPECT_FALSE(engine.writeSpeakerData(silence));
    clock.Advance(100ms);
  }
  EXPECT_FALSE(logs.Has("Audio Engine Warmup Complete"));
  clock.Advance(10ms);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(engine.writeSpeakerData(silence));
  EXPECT_EQ(logs.Count("Audio Engine Warmup Complete"), 1);
  EXPECT_FALSE(engine.InWarmup());

  // After the completion a new failure is reported at once.
  spk->failing = true;
  EXPECT_TRUE(engine.writeSpeakerData(silence));
  // Just 1.01 s have passed since the second report, so the completion must also have reset the
  // ten-second limit.
  EXPECT_EQ(logs.Count("Audio Engine Warmup: Output underflowed"), 3);
}

TEST(InputGain, MutesWhileTheSpeakerIsLoudThenClimbsBackToTheTarget) {
  const int64_t now = int64_t{1'700'000'000} * 1'000'000'000;
  const int64_t ms = 1'000'000;
  // With a hold of 250 ms and a step of 0.2, 100 ms and 249 ms after loud speech give 0. At 300 ms
  // the gain climbs: 0 becomes 0.2, 19.9 would become 20.1 and is capped at 20, and 25 drops to
  // the target at once. A last loud time of 0 lies far outside the hold, so it needs no muting.
  struct Case {
    int64_t lastLoud;
    float current, target, want;
  } cases[] = {
      {now - 100 * ms, 20, 20, 0},  // operator spoke 100 ms ago
      {now - 249 * ms, 5, 20, 0},
      {now - 300 * ms, 0, 20, 0.2f},
      {now - 300 * ms, 19.9f, 20, 20},
      {now - 300 * ms, 25, 20, 20},
      {0, 0, 20, 0.2f},  // never loud
      {0, 20, 20, 20},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(computeInputGain(c.lastLoud, 250ms, c.current, c.target, 0.2f, now), c.want)
        << "last loud " << (now - c.lastLoud) / ms << " ms ago, current " << c.current;
  }
  // From silence back to the full gain of 20 in 100 frames.
  float g = 0;
  int frames = 0;
  // The limit of 1000 ends the loop if the gain ever stops climbing; the expected count is 20 /
  // 0.2 = 100.
  while (g < 20 && frames < 1000) {
    g = computeInputGain(now - 300 * ms, 250ms, g, 20, 0.2f, now);
    ++frames;
  }
  EXPECT_EQ(frames, 100);
}

TEST(InputGain, ScalingClampsToSixteenBitsAndTruncatesTowardZero) {
  struct Case {
    int16_t in;
    float gain;
    int16_t out;
  } cases[] = {{100, 20, 2000}, {2000, 20, 32767}, {-2000, 20, -32768}, {7, 1.5f, 10},
               {-7, 1.5f, -10}, {12345, 0, 0},     {-5, 0.1f, 0},       {32767, 1, 32767}};
  for (const auto& c : cases) {
    // ApplyGain changes the sample in place, so it works on a copy and c.in stays intact for the
    // message.
    int16_t s = c.in;
    ApplyGain(&s, 1, c.gain);
    EXPECT_EQ(s, c.out) << c.in << " x " << c.gain;
  }
}

}  // namespace
}  // namespace manless::testing
