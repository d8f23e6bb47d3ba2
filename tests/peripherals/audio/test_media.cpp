/*
 * Builds the shared set of sound files on first use and hands every caller the same record of
 * their paths. The files lie in a folder held by a static object, so they stay until the program
 * ends.
 */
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

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

const TestMedia& Media() {
  static TestMedia media;
  static TempDir dir;
  static std::once_flag once;
  // If a step throws, call_once leaves the flag unset and the next caller tries again.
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
      // Half the encoded bytes, so the file starts as valid MP3 and then breaks off.
      std::ofstream(m.truncated, std::ios::binary) << all.substr(0, all.size() / 2);
    }
    // Assigned last, so a failed attempt leaves no half-filled record behind.
    media = m;
  });
  return media;
}

}  // namespace manless::testing
