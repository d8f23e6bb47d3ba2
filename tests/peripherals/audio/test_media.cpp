#include "test_media.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace manless::testing {
namespace fs = std::filesystem;

namespace {

void put16(std::ofstream& o, uint16_t v) { o.put(char(v & 0xFF)).put(char(v >> 8)); }
void put32(std::ofstream& o, uint32_t v) { put16(o, uint16_t(v & 0xFFFF)), put16(o, uint16_t(v >> 16)); }

void writeWav(const std::string& path, unsigned rate, unsigned channels, double seconds, double freq) {
  const uint32_t frames = static_cast<uint32_t>(seconds * rate);
  const uint32_t bytes = frames * channels * 2;
  std::ofstream o(path, std::ios::binary);
  o.write("RIFF", 4);
  put32(o, 36 + bytes);
  o.write("WAVEfmt ", 8);
  put32(o, 16);
  put16(o, 1);
  put16(o, uint16_t(channels));
  put32(o, rate);
  put32(o, rate * channels * 2);
  put16(o, uint16_t(channels * 2));
  put16(o, 16);
  o.write("data", 4);
  put32(o, bytes);
  for (uint32_t i = 0; i < frames; ++i) {
    auto s = static_cast<int16_t>(10000 * std::sin(2 * M_PI * freq * i / rate));
    for (unsigned c = 0; c < channels; ++c) put16(o, static_cast<uint16_t>(s));
  }
}

}  // namespace

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string MakeToneMp3(const std::string& dir, const std::string& name, unsigned rate, unsigned channels,
                        double seconds, double freq) {
  std::string wav = dir + "/" + name + ".wav";
  std::string mp3 = dir + "/" + name + ".mp3";
  writeWav(wav, rate, channels, seconds, freq);
  std::string cmd = "lame --quiet -b 128 '" + wav + "' '" + mp3 + "' 2>&1";
  int rc = std::system(cmd.c_str());
  if (rc != 0) ADD_FAILURE() << "lame failed (" << rc << "): is lame installed (scripts/install-deps.sh)?";
  fs::remove(wav);
  return mp3;
}

const TestMedia& Media() {
  static TestMedia media;
  static TempDir dir;
  static std::once_flag once;
  std::call_once(once, [] {
    TestMedia m;
    m.dir = dir.path();
    m.long3s = MakeToneMp3(m.dir, "long3s", 44100, 2, 3.0, 440);
    m.short300ms = MakeToneMp3(m.dir, "short300ms", 44100, 2, 0.3, 880);
    m.tone1s = MakeToneMp3(m.dir, "tone1s", 44100, 2, 1.0, 440);
    m.mono44k = MakeToneMp3(m.dir, "mono44k", 44100, 1, 0.5, 440);
    m.mono22k = MakeToneMp3(m.dir, "mono22k", 22050, 1, 0.5, 440);
    m.garbage = m.dir + "/garbage.mp3";
    std::ofstream(m.garbage) << "this is a text file and holds no MPEG audio at all\n";
    m.empty = m.dir + "/empty.mp3";
    std::ofstream(m.empty).flush();
    m.truncated = m.dir + "/truncated.mp3";
    {
      std::ifstream in(m.tone1s, std::ios::binary);
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::ofstream(m.truncated, std::ios::binary) << all.substr(0, all.size() / 2);
    }
    media = m;
  });
  return media;
}

}  // namespace manless::testing
