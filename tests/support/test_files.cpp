/*
 * Gives tests temporary folders, captured log output, generated tones and waits on real time. A
 * LogCapture has its logger write into its own folder and reads that file again for each query:
 * Messages strips what Lines returns, Count and HasPrefix search the messages, and WaitFor repeats
 * Count through WaitUntil. The tone maker writes a WAV file byte by byte and hands it to the
 * external lame program.
 */
#include "test_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <unistd.h>

namespace manless::testing {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty string, the same as an empty file.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// WAV numbers are little-endian: 0x1234 is written as 34 12, whatever the byte order of the
// machine.
void put16(std::ofstream& o, uint16_t v) { o.put(char(v & 0xFF)).put(char(v >> 8)); }
void put32(std::ofstream& o, uint32_t v) { put16(o, uint16_t(v & 0xFFFF)), put16(o, uint16_t(v >> 16)); }

void writeWav(const std::string& path, unsigned rate, unsigned channels, double seconds, double freq) {
  const uint32_t frames = static_cast<uint32_t>(seconds * rate);
  // Two bytes per sample: half a second at 44100 Hz in stereo is 22050 frames and 88200 bytes.
  const uint32_t bytes = frames * channels * 2;
  std::ofstream o(path, std::ios::binary);
  o.write("RIFF", 4);
  // The RIFF size leaves out its own 8-byte header: 4 bytes for "WAVE", 24 for the format chunk
  // and 8 for the data header make 36, plus the samples.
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
    // The peak of 10000 stays well inside the 16-bit range, and each channel gets the same sample.
    auto s = static_cast<int16_t>(10000 * std::sin(2 * M_PI * freq * i / rate));
    for (unsigned c = 0; c < channels; ++c) put16(o, static_cast<uint16_t>(s));
  }
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "manless-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer ending in a null
  // byte.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

LogCapture::LogCapture(const std::string& tag) : log_(LoggerSync::NewSync(tag, false)) {
  log_->SetWriteFilesEnable(dir_.path(), "test");
}

std::vector<std::string> LogCapture::Lines() const {
  std::ifstream in(log_->Path() + "/" + log_->FileName());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  const std::string marker = log_->Tag() + ": ";
  for (const auto& line : Lines()) {
    // Cuts after the first "tag: " in the line, so with the tag "gate" a line ending in "gate:
    // opened" gives "opened". A line without the marker is kept whole.
    auto pos = line.find(marker);
    out.push_back(pos == std::string::npos ? line : line.substr(pos + marker.size()));
  }
  return out;
}

int LogCapture::Count(const std::string& message) const {
  int n = 0;
  // Only an exact match of the whole message adds 1.
  for (const auto& m : Messages()) n += m == message;
  return n;
}

bool LogCapture::HasPrefix(const std::string& prefix) const {
  for (const auto& m : Messages())
    if (m.rfind(prefix, 0) == 0) return true;
  return false;
}

bool LogCapture::WaitFor(const std::string& message, int n, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Count(message) >= n; }, timeout);
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition is checked before the time, so it is asked at least once even with a zero
    // time-out.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// The kernel's thread id, which is what the folders under /proc/self/task are named after.
int CurrentThreadId() { return static_cast<int>(::gettid()); }

bool ThreadBlocked(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The state follows the command name, which is in parentheses.
  auto close = stat.rfind(')');
  // Searching from the back copes with a ')' inside the thread's name. In "42 (w) S" the bracket
  // is at index 5 and the state at 7; 'S' is an interruptible sleep. A thread that has ended
  // leaves the text empty, which gives false.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

std::string MakeToneMp3(const std::string& dir, const std::string& name, unsigned rate, unsigned channels,
                        double seconds, double freq) {
  std::string wav = dir + "/" + name + ".wav";
  std::string mp3 = dir + "/" + name + ".mp3";
  writeWav(wav, rate, channels, seconds, freq);
  std::string cmd = "lame --quiet -b 128 '" + wav + "' '" + mp3 + "' 2>&1";
  int rc = std::system(cmd.c_str());
  // Records a test failure but carries on, so the path is returned even when no MP3 was made.
  if (rc != 0) ADD_FAILURE() << "lame failed (" << rc << "): is lame installed (scripts/install-deps.sh)?";
  fs::remove(wav);
  return mp3;
}

}  // namespace manless::testing
