// The real ALSA backend on the bench's "null" PCM, which takes data at once:
// prompts must still play at their own pace without keeping a core busy.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>

#include "peripherals/audio/audio_sink.h"
#include "peripherals/audio/prompt_player.h"
#include "test_media.h"

namespace manless {
namespace {

using testing::LogCapture;
using testing::Media;
using testing::Seconds;
using SteadyClock = std::chrono::steady_clock;

double threadCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

TEST(AlsaSink, NullDevicePlaysAtRealSpeedWithoutSpinning) {
  LogCapture logs{"AUDIO"};
  PromptPlayer player(NewAlsaSink("null"), logs.log());
  ASSERT_FALSE(player.Initialize(nullptr));
  EXPECT_TRUE(logs.Has("Audio ready"));

  // The second prompt checks that the output is usable again after the first ended.
  struct Case {
    std::string file;
    double seconds;
  };
  for (const Case& c : {Case{Media().long3s, 3.0}, Case{Media().tone1s, 1.0}}) {
    double cpu0 = threadCpuSeconds();
    auto t0 = SteadyClock::now();
    player.Run(c.file);
    double elapsed = Seconds(SteadyClock::now() - t0);
    double cpu = threadCpuSeconds() - cpu0;
    std::printf("null PCM, %.0f s prompt: %.3f s elapsed, %.3f s CPU (%.1f%% of one core)\n", c.seconds, elapsed,
                cpu, 100 * cpu / elapsed);
    EXPECT_TRUE(logs.Has("Playing " + c.file));
    // Lower bound only: paced, not dumped into the device at once.
    EXPECT_GT(elapsed, c.seconds / 2);
    // A generous bound that only a busy loop would break.
    EXPECT_LT(cpu, 0.5 * elapsed);
  }
  EXPECT_EQ(logs.Count("audio done."), 2);
  EXPECT_FALSE(logs.HasPrefix("writing audio failed"));
}

// A write is paced to real time; a stop request from another thread ends it
// at once instead of after the sound it was given.
TEST(AlsaSink, StopEndsAWriteThatWaits) {
  auto sink = NewAlsaSink("null");
  ASSERT_FALSE(sink->Open());
  std::vector<int16_t> silence(2 * kAudioRate * kAudioChannels);  // 2 s
  std::stop_source stop;
  Error err;
  auto t0 = SteadyClock::now();
  std::atomic<int> tid{0};
  std::thread writer([&] {
    tid = testing::CurrentThreadId();
    err = sink->Write(silence.data(), 2 * kAudioRate, stop.get_token());
  });
  EXPECT_TRUE(testing::WaitUntil([&] { return tid != 0 && testing::ThreadBlocked(tid); }));
  stop.request_stop();
  writer.join();
  EXPECT_LT(SteadyClock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_EQ(err.value_or(""), kAudioWriteStopped);
  EXPECT_FALSE(sink->Stop());
}

TEST(AlsaSink, UnknownDeviceFailsToOpen) {
  LogCapture logs{"AUDIO"};
  PromptPlayer player(NewAlsaSink("manless_no_such_pcm"), logs.log());
  std::string code;
  Error e = player.Initialize([&](const std::string&, const std::string& c, const std::string&) {
    code = c;
    return Error();
  });
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("manless_no_such_pcm"), std::string::npos) << *e;
  EXPECT_EQ(code, "716");
  EXPECT_TRUE(logs.HasPrefix("failed to create audio context: "));
}

}  // namespace
}  // namespace manless
