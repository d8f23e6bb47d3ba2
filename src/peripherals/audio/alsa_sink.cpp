// ALSA playback for the prompts. Writes are paced by the sample clock as well
// as by the device, so the bench's "null" PCM plays at real speed too. The PCM
// is non-blocking: a write that finds no room waits in poll, together with a
// wake-up for stop requests, and for at most the write time limit, so a stalled
// card never holds the player.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/format.h"
#include "peripherals/audio/audio_sink.h"

namespace manless {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kBufferTimeUs = 100000;  // ~100 ms queued in the device
constexpr unsigned kPeriodTimeUs = 10000;   // woken every ~10 ms
constexpr int kMaxRecoveries = 3;           // per Write, then give the error back

Error alsaErr(const char* what, int rc) { return Err(Sprintf("%s: %s", what, snd_strerror(rc))); }

class AlsaSink final : public AudioSink {
 public:
  explicit AlsaSink(std::string device) : device_(std::move(device)), clock_(kAudioRate, 100ms) {}
  ~AlsaSink() override {
    if (pcm_) snd_pcm_close(pcm_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  Error Open() override {
    if (pcm_) return {};
    if (wakeFd_ < 0) {
      wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (wakeFd_ < 0) return Err(Sprintf("eventfd: %s", std::strerror(errno)));
    }
    snd_pcm_t* pcm = nullptr;
    int rc = snd_pcm_open(&pcm, device_.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (rc < 0) return Err(Sprintf("cannot open PCM %q: %s", device_, snd_strerror(rc)));
    if (Error e = configure(pcm)) {
      snd_pcm_close(pcm);
      return Err(Sprintf("cannot set up PCM %q: %s", device_, *e));
    }
    pcm_ = pcm;
    return {};
  }

  Error Write(const int16_t* samples, size_t frames, std::stop_token stop) override {
    if (!pcm_) return Err("audio output is not open");
    if (!clock_.Pace(frames, stop)) return Err(kAudioWriteStopped);
    drainWake();
    std::stop_callback onStop(stop, [this] {
      const uint64_t one = 1;
      (void)!::write(wakeFd_, &one, sizeof one);
    });
    auto deadline = std::chrono::steady_clock::now() + kAudioWriteTimeLimit;
    int recoveries = 0;
    while (frames > 0) {
      if (stop.stop_requested()) return Err(kAudioWriteStopped);
      snd_pcm_sframes_t n = snd_pcm_writei(pcm_, samples, frames);
      if (n == -EAGAIN) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
          return Err(Sprintf("audio device took no sound for %d ms", static_cast<int>(kAudioWriteTimeLimit.count())));
        if (Error e = waitForRoom(static_cast<int>(left.count()))) return e;
        continue;
      }
      if (n < 0) {
        // Underrun (-EPIPE) or a suspended device (-ESTRPIPE): recover and retry.
        int rc = ++recoveries > kMaxRecoveries ? static_cast<int>(n)
                                                 : snd_pcm_recover(pcm_, static_cast<int>(n), 1);
        if (rc < 0) return alsaErr("writing to PCM failed", rc);
        continue;
      }
      samples += static_cast<size_t>(n) * kAudioChannels;
      frames -= static_cast<size_t>(n);
      deadline = std::chrono::steady_clock::now() + kAudioWriteTimeLimit;  // the device moves
    }
    return {};
  }

  std::chrono::nanoseconds Queued() override { return clock_.Queued(); }

  Error Stop() override {
    clock_.Reset();
    if (!pcm_) return {};
    int rc = snd_pcm_drop(pcm_);
    if (rc < 0) return alsaErr("snd_pcm_drop", rc);
    rc = snd_pcm_prepare(pcm_);
    if (rc < 0) return alsaErr("snd_pcm_prepare", rc);
    return {};
  }

 private:
  // Waits until the device has room (or an error for writei to report), a
  // stop request wakes us, or `ms` pass; the caller looks again in every case.
  Error waitForRoom(int ms) {
    int count = snd_pcm_poll_descriptors_count(pcm_);
    if (count < 0) return alsaErr("poll descriptors", count);
    std::vector<pollfd> fds(static_cast<size_t>(count) + 1);
    int filled = snd_pcm_poll_descriptors(pcm_, fds.data(), static_cast<unsigned>(count));
    if (filled < 0) return alsaErr("poll descriptors", filled);
    const auto n = static_cast<size_t>(filled);
    fds[n] = pollfd{wakeFd_, POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      int r = ::poll(fds.data(), n + 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Err(Sprintf("poll PCM: %s", std::strerror(errno)));
      if (r == 0 || fds[n].revents != 0) return {};
      // The plugin translates its descriptors' events into the stream's.
      unsigned short revents = 0;
      if (snd_pcm_poll_descriptors_revents(pcm_, fds.data(), static_cast<unsigned>(n), &revents) < 0) return {};
      if (revents & (POLLOUT | POLLERR)) return {};
    }
  }

  void drainWake() {
    uint64_t count;
    while (::read(wakeFd_, &count, sizeof count) > 0) {
    }
  }

  Error configure(snd_pcm_t* pcm) {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    int rc = snd_pcm_hw_params_any(pcm, hw);
    if (rc < 0) return alsaErr("no hardware configuration", rc);
    // Let ALSA's plug layer convert where the card cannot take the format as is.
    snd_pcm_hw_params_set_rate_resample(pcm, hw, 1);
    if ((rc = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
      return alsaErr("interleaved access", rc);
    if ((rc = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0)
      return alsaErr("format S16_LE", rc);
    if ((rc = snd_pcm_hw_params_set_channels(pcm, hw, kAudioChannels)) < 0) return alsaErr("2 channels", rc);
    if ((rc = snd_pcm_hw_params_set_rate(pcm, hw, kAudioRate, 0)) < 0) return alsaErr("rate 44100", rc);
    unsigned bufferUs = kBufferTimeUs, periodUs = kPeriodTimeUs;
    if ((rc = snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &bufferUs, nullptr)) < 0)
      return alsaErr("buffer time", rc);
    if ((rc = snd_pcm_hw_params_set_period_time_near(pcm, hw, &periodUs, nullptr)) < 0)
      return alsaErr("period time", rc);
    if ((rc = snd_pcm_hw_params(pcm, hw)) < 0) return alsaErr("hardware parameters", rc);

    snd_pcm_uframes_t buffer = 0, period = 0;
    snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
    if (period == 0) period = kAudioChunkFrames;

    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    if ((rc = snd_pcm_sw_params_current(pcm, sw)) < 0) return alsaErr("software parameters", rc);
    // Start with the first period: the sample clock never lets the writer fill
    // the whole buffer ahead, so the default threshold (a full buffer) could
    // keep a short prompt from ever starting.
    snd_pcm_sw_params_set_start_threshold(pcm, sw, period);
    snd_pcm_sw_params_set_avail_min(pcm, sw, period);
    if ((rc = snd_pcm_sw_params(pcm, sw)) < 0) return alsaErr("software parameters", rc);

    // Keep no more queued than the device buffer holds (at most 100 ms).
    if (buffer > 0) {
      auto bufferTime = std::chrono::nanoseconds(static_cast<int64_t>(buffer * 1000000000ULL / kAudioRate));
      clock_ = SampleClock(kAudioRate, std::clamp<std::chrono::nanoseconds>(bufferTime, 20ms, 100ms));
    }
    return {};
  }

  std::string device_;
  snd_pcm_t* pcm_ = nullptr;
  SampleClock clock_;
  int wakeFd_ = -1;  // woken by a stop request during Write
};

}  // namespace

std::unique_ptr<AudioSink> NewAlsaSink(std::string device) { return std::make_unique<AlsaSink>(std::move(device)); }

}  // namespace manless
