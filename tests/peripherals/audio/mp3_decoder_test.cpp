/*
 * Decodes small generated MP3 files from memory and checks the length, level and channel layout of
 * the samples, then checks that data without MPEG audio is refused.
 */
#include "peripherals/audio/mp3_decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "peripherals/audio/audio_sink.h"
#include "test_media.h"

namespace manless {
namespace {

using testing::Media;

std::vector<unsigned char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Decodes everything in 10 ms pieces, as the player does.
std::vector<int16_t> decodeAll(Mp3Decoder& d, Error* err) {
  // Two samples per frame even for a mono file, because Read always delivers stereo.
  std::vector<int16_t> all, chunk(kAudioChunkFrames * 2);
  for (;;) {
    size_t n = d.Read(chunk.data(), kAudioChunkFrames, err);
    // Appended before the error check, so frames that arrive together with an error are kept.
    all.insert(all.end(), chunk.begin(), chunk.begin() + n * 2);
    if (n == 0 || *err) return all;
  }
}

TEST(Mp3Decoder, GivesInterleavedStereoAtTheFileRate) {
  struct Case {
    const char* name;
    std::string file;
    // Channels in the file, not in the decoded output.
    int channels;
    double seconds;
  };
  for (const Case& c : {Case{"stereo", Media().tone1s, 2, 1.0}, Case{"mono", Media().mono44k, 1, 0.5}}) {
    SCOPED_TRACE(c.name);
    Mp3Decoder d;
    ASSERT_FALSE(d.Open(readFile(c.file)));
    EXPECT_EQ(d.Rate(), 44100);
    EXPECT_EQ(d.Channels(), c.channels);
    Error err;
    auto samples = decodeAll(d, &err);
    EXPECT_FALSE(err) << *err;
    double seconds = double(samples.size() / 2) / 44100;
    // The tolerance is 2646 frames, a little over two MP3 frames of 1152, which leaves room for
    // encoder padding.
    EXPECT_NEAR(seconds, c.seconds, 0.06);
    int peak = 0;
    size_t sameChannels = 0;
    for (size_t i = 0; i + 1 < samples.size(); i += 2) {
      peak = std::max(peak, std::abs(int(samples[i])));
      // Lossy coding may leave the two channels slightly different, so near equality counts.
      sameChannels += std::abs(samples[i] - samples[i + 1]) <= 64;
    }
    EXPECT_GT(peak, 8000) << "the 10000-peak tone came out near silent";
    // With the lower bound this catches wrong scaling: half level would peak near 5000, double
    // near 20000.
    EXPECT_LT(peak, 12000);
    // The tone is the same on both channels (mono is copied to both).
    EXPECT_GT(sameChannels, samples.size() / 2 * 95 / 100);
  }
}

TEST(Mp3Decoder, RejectsDataWithoutMpegAudio) {
  for (const std::string& f : {Media().garbage, Media().empty}) {
    SCOPED_TRACE(f);
    Mp3Decoder d;
    EXPECT_TRUE(d.Open(readFile(f)));
    int16_t buf[8];
    Error err;
    // Reading after a failed Open must give no frames; the buffer holds four stereo frames.
    EXPECT_EQ(d.Read(buf, 4, &err), 0u);
  }
}

}  // namespace
}  // namespace manless
