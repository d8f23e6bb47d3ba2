/*
 * Opens PortAudio streams in blocking mode and wraps them as Stream objects. PortAudioOpener
 * returns a function that initializes the library on first use, opens and starts the device, and
 * hands back a running AudioStream. Each Read or Write passes one fixed-size buffer to the device
 * and then lets a DevicePacer sleep if the device did not block long enough itself. Library
 * start-up and device opening run with standard error silenced, under one process-wide lock.
 */
#include "intercom/audio_stream.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <pa_linux_alsa.h>
#include <portaudio.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>


namespace manless {

// rate_ counts samples of all channels, as the buffers do: at 32000 per second, 640 samples last
// 20 ms.
std::chrono::nanoseconds DevicePacer::duration(uint64_t samples) const {
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(samples) * 1e9 / rate_));
}

// Keeps a caller at real-time speed when the device returns too early. A call that took at least a
// quarter of the audio's duration (5 ms for 20 ms) counts as blocking and resets the pacing.
// Otherwise the caller may run lead_ ahead: with a 30 ms lead and instant 20 ms calls, the first
// does not sleep, the second sleeps 20 + 20 - 30 = 10 ms, and later ones 20 ms each.
void DevicePacer::Pace(size_t samples, std::chrono::nanoseconds callTime) {
  const auto now = SteadyClock::now();
  if (callTime * 4 >= duration(samples)) {
    started_ = false;
    return;
  }
  if (!started_) {
    started_ = true;
    start_ = now;
    counted_ = 0;
  }
  auto ahead = duration(counted_) - (now - start_);
  // After a late call the start is moved so that the audio counted so far ends now; otherwise the
  // following calls would rush through unpaced to catch up.
  if (ahead < std::chrono::nanoseconds::zero()) {
    start_ = now - duration(counted_);
    ahead = std::chrono::nanoseconds::zero();
  }
  const auto wait = ahead + duration(samples) - lead_;
  if (wait > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(wait);
  counted_ += samples;
}

namespace {

// ALSA prints device probing and xrun messages on standard error; the
// intercom reports its own errors.
void dropAlsaMessage(const char*, int, const char*, int, const char*, ...) {}

// Standard error goes to /dev/null while PortAudio probes its host APIs and
// opens devices (JACK prints its own messages there); restored afterwards so
// that the process's other messages still reach the service log.
class QuietStderr {
 public:
  QuietStderr() : lock_(mu()) {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int nullFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Redirects only if the original descriptor was saved, since the destructor could not restore
    // it otherwise.
    if (saved_ >= 0 && nullFd >= 0) dup2(nullFd, STDERR_FILENO);
    if (nullFd >= 0) close(nullFd);
  }
  ~QuietStderr() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    }
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  // Descriptor 2 belongs to the whole process: a second overlapping object would save /dev/null as
  // the original. The lock is released after the destructor's body, so once standard error is
  // restored.
  std::lock_guard<std::mutex> lock_;
  int saved_ = -1;
};

std::mutex paMu;
bool paReady = false;

Error ensurePortAudio() {
  std::lock_guard<std::mutex> l(paMu);
  if (paReady) return {};
  snd_lib_error_set_handler(dropAlsaMessage);
  PaError e;
  {
    QuietStderr quiet;
    e = Pa_Initialize();
  }
  // paReady stays false on failure, so the next call tries again.
  if (e != paNoError) return Err(Sprintf("portaudio init error: %v", Pa_GetErrorText(e)));
  paReady = true;
  return {};
}

std::string paError(PaError e) {
  if (e == paUnanticipatedHostError) {
    const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
    if (info && info->errorText) return std::string(Pa_GetErrorText(e)) + ": " + info->errorText;
  }
  return Pa_GetErrorText(e);
}

// One open stream with a single sample buffer. The span returned by Read points into that buffer,
// so it holds only until the next Read or Write or the end of the object.
class AudioStream : public Stream {
 public:
  AudioStream(PaStream* s, int channels, size_t samples, double rate, std::chrono::nanoseconds lead, Logger log)
      : stream_(s), channels_(std::max(channels, 1)), buf_(samples), pacer_(rate * channels_, lead),
        log_(std::move(log)) {}
  ~AudioStream() override { (void)Close(); }

  Error Abort() override {
    if (!stream_) return Err("stream closed");
    PaError e = Pa_AbortStream(stream_);
    return e == paNoError ? Error() : Err(paError(e));
  }
  Error Stop() override {
    if (!stream_) return Err("stream closed");
    PaError e = Pa_StopStream(stream_);
    return e == paNoError ? Error() : Err(paError(e));
  }
  Error Close() override {
    if (!stream_) return {};
    log_->Info("Audio stream closing");
    // PortAudio reports an error when a stopped stream is stopped again, so an earlier Stop or
    // Abort is checked for first.
    PaError stopErr = Pa_IsStreamStopped(stream_) == 1 ? paNoError : Pa_StopStream(stream_);
    PaError closeErr = Pa_CloseStream(stream_);
    // Cleared even if stopping or closing failed, so a second Close, such as the destructor's,
    // does not touch the freed stream.
    stream_ = nullptr;
    if (stopErr != paNoError) return Err(paError(stopErr));
    if (closeErr != paNoError) return Err(paError(closeErr));
    return {};
  }
  Result<std::span<const int16_t>> Read() override {
    if (!stream_) return {{}, Err("stream closed")};
    const auto start = std::chrono::steady_clock::now();
    // PortAudio counts frames, one sample per channel: 640 samples on 2 channels are 320 frames.
    PaError e = Pa_ReadStream(stream_, buf_.data(), buf_.size() / channels_);
    pacer_.Pace(buf_.size(), std::chrono::steady_clock::now() - start);
    // An overflow means samples were lost before this read; what was read is good.
    if (e != paNoError && e != paInputOverflowed) return {{}, Err(paError(e))};
    return {std::span<const int16_t>(buf_), {}};
  }
  Error Write(std::span<const int16_t> frame) override {
    if (!stream_) return Err("stream closed");
    std::copy_n(frame.begin(), std::min(frame.size(), buf_.size()), buf_.begin());
    const auto start = std::chrono::steady_clock::now();
    PaError e = Pa_WriteStream(stream_, buf_.data(), buf_.size() / channels_);
    pacer_.Pace(buf_.size(), std::chrono::steady_clock::now() - start);
    // Unlike an overflow in Read, an underflow is returned as an error here.
    if (e != paNoError) return Err(paError(e));
    return {};
  }

 private:
  PaStream* stream_;
  int channels_;
  std::vector<int16_t> buf_;
  DevicePacer pacer_;
  Logger log_;
};

Result<std::unique_ptr<Stream>> openPortAudio(const Logger& log, const std::string& device, int in, int out,
                                              int frames, double rate) {
  if (Error e = ensurePortAudio()) return {nullptr, e};
  if (frames <= 0 || rate <= 0 || (in <= 0 && out <= 0)) return {nullptr, Err("invalid stream parameters")};
  const bool named = !device.empty() && device != "default";
  PaAlsaStreamInfo alsa;
  PaAlsa_InitializeStreamInfo(&alsa);
  // PortAudio gets only pointers to this struct and the device text, so both must live until
  // Pa_OpenStream returns.
  alsa.deviceString = device.c_str();

  auto params = [&](int channels, bool input) {
    PaStreamParameters p{};
    p.channelCount = channels;
    p.sampleFormat = paInt16;
    if (named) {
      p.device = paUseHostApiSpecificDeviceSpecification;
      p.suggestedLatency = 0.1;
      p.hostApiSpecificStreamInfo = &alsa;
    } else {
      p.device = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
      const PaDeviceInfo* info = p.device == paNoDevice ? nullptr : Pa_GetDeviceInfo(p.device);
      p.suggestedLatency = info ? (input ? info->defaultHighInputLatency : info->defaultHighOutputLatency) : 0.1;
    }
    return p;
  };
  PaStreamParameters inP = params(in, true), outP = params(out, false);
  // Parameters are built for both directions, so a missing default device matters only in a
  // direction that was asked for.
  if (!named && ((in > 0 && inP.device == paNoDevice) || (out > 0 && outP.device == paNoDevice)))
    return {nullptr, Err(in > 0 && inP.device == paNoDevice ? "no default input device" : "no default output device")};

  const int channels = in > 0 ? in : out;
  // `frames` is the sample count over all channels, so 640 with 2 channels gives 320 per buffer,
  // and never less than 1.
  const unsigned long perBuffer = static_cast<unsigned long>(std::max(frames / std::max(channels, 1), 1));
  PaStream* s = nullptr;
  PaError e;
  {
    QuietStderr quiet;
    // The null callback selects the blocking mode that Read and Write need.
    e = Pa_OpenStream(&s, in > 0 ? &inP : nullptr, out > 0 ? &outP : nullptr, rate, perBuffer, paNoFlag, nullptr,
                      nullptr);
    if (e == paNoError) {
      e = Pa_StartStream(s);
      if (e != paNoError) {
        Pa_CloseStream(s);
        s = nullptr;
      }
    }
  }
  if (e != paNoError) return {nullptr, Err(paError(e))};

  const PaStreamInfo* si = Pa_GetStreamInfo(s);
  double latency = si ? std::max(si->inputLatency, si->outputLatency) : 0.0;
  // The pacer may run ahead by the device latency plus one buffer: 100 ms and 320 frames at 16000
  // Hz make 120 ms.
  auto lead = std::chrono::nanoseconds(static_cast<int64_t>(latency * 1e9)) +
              std::chrono::nanoseconds(static_cast<int64_t>(perBuffer * 1e9 / rate));
  log->Infof("Audio stream opened: %d in, %d out, %.0f Hz, %d frames", std::max(in, 0), std::max(out, 0), rate,
             frames);
  return {std::make_unique<AudioStream>(s, channels, static_cast<size_t>(frames), rate, lead, log), {}};
}

}  // namespace

// Prepares the library only; no device is opened until an opener is called.
Error InitializePortAudio(LoggerSync& log) {
  if (Error e = ensurePortAudio()) return e;
  log.Info("Microphone Initialized");
  return {};
}

StreamOpener PortAudioOpener(Logger log, std::string device) {
  // The function holds its own copies of the logger and device name, so it can outlive this call.
  return [log, device = std::move(device)](int in, int out, int frames, double rate) {
    return openPortAudio(log, device, in, out, frames, rate);
  };
}

}  // namespace manless
