// PortAudio streams on ALSA's "null" PCM, which takes and gives data at once:
// the stream must still keep real time instead of spinning.
#include "intercom/audio_stream.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <chrono>
#include <cstdlib>

#include "test_files.h"

namespace manless {
namespace {

using namespace std::chrono;

TEST(NullDevice, StreamsOpenOnTheNamedPcmAndKeepRealTime) {
  testing::LogCapture logs("MICROPHONE");
  StreamOpener open = PortAudioOpener(logs.log(), "null");
  for (bool input : {true, false}) {
    auto [stream, err] = open(input ? 1 : 0, input ? 0 : 1, 480, 48000);
    ASSERT_FALSE(err) << err;
    const auto start = steady_clock::now();
    std::vector<int16_t> frame(480, 100);
    for (int i = 0; i < 40; ++i) {  // 400 ms of audio
      if (input) {
        auto [samples, rerr] = stream->Read();
        ASSERT_FALSE(rerr) << rerr;
        EXPECT_EQ(samples.size(), 480u);
      } else {
        ASSERT_FALSE(stream->Write(frame));
      }
    }
    // At most the device latency may be taken ahead of time.
    EXPECT_GE(steady_clock::now() - start, milliseconds(250)) << (input ? "input" : "output");
    EXPECT_FALSE(stream->Close());
  }
  EXPECT_TRUE(logs.Has("Audio stream opened: 1 in, 0 out, 48000 Hz, 480 frames"));
  EXPECT_TRUE(logs.Has("Audio stream opened: 0 in, 1 out, 48000 Hz, 480 frames"));
  EXPECT_EQ(logs.Count("Audio stream closing"), 2);
}

// libjack's own client open blocks for good on a metadata store whose lock a
// dead process held; the process's lookup must find the gate's refusal first,
// also from libraries loaded later (the ALSA plugins).
TEST(NoJack, EveryLookupOfTheJackClientOpenFindsTheRefusal) {
  void* found = dlsym(RTLD_DEFAULT, "jack_client_open");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found, reinterpret_cast<void*>(&jack_client_open));
  jack_status_t status{};
  EXPECT_EQ(jack_client_open("gate", JackNoStartServer, &status), nullptr);
  EXPECT_TRUE(status & JackServerFailed);

  // PortAudio comes up with ALSA alone.
  testing::LogCapture logs("MICROPHONE");
  ASSERT_FALSE(InitializePortAudio(*logs.log()));
  EXPECT_LT(Pa_HostApiTypeIdToHostApiIndex(paJACK), 0);
  EXPECT_GE(Pa_HostApiTypeIdToHostApiIndex(paALSA), 0);
}

TEST(NullDevice, AStreamThatCannotBeOpenedIsAnError) {
  testing::LogCapture logs("MICROPHONE");
  auto [stream, err] = PortAudioOpener(logs.log(), "no_such_pcm")(1, 0, 480, 48000);
  EXPECT_TRUE(err);
  EXPECT_EQ(stream, nullptr);
}

TEST(DevicePacer, HoldsBackADeviceThatDoesNotKeepTimeButNeverOneThatDoes) {
  // A device that answers at once: 30 buffers of 10 ms take about 300 ms,
  // less the 20 ms lead.
  DevicePacer fast(48000, milliseconds(20));
  auto start = steady_clock::now();
  for (int i = 0; i < 30; ++i) fast.Pace(480);
  EXPECT_GE(steady_clock::now() - start, milliseconds(270));

  // A device that blocks for its buffers is never slept on, even when its
  // clock runs ahead of ours.
  DevicePacer real(48000, milliseconds(20));
  start = steady_clock::now();
  for (int i = 0; i < 100; ++i) real.Pace(480, milliseconds(9));
  EXPECT_LT(steady_clock::now() - start, milliseconds(500));
}

}  // namespace
}  // namespace manless
