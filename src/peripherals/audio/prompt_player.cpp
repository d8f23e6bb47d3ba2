#include "peripherals/audio/prompt_player.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <vector>

#include "foundation/config.h"
#include "peripherals/audio/mp3_decoder.h"

namespace manless {
namespace {

// Reads the whole file; the error text reads like "open <file>: <reason>".
Error readWholeFile(const std::string& file, std::vector<unsigned char>& out) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return Err("open " + file + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return Err("read " + file + ": is a directory");
  std::ifstream in(file, std::ios::binary);
  if (!in) return Err("open " + file + ": " + std::strerror(errno));
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return Err("read " + file + ": input/output error");
  return {};
}

Logger newAudioLogger() {
  Logger log = LoggerSync::NewSync("AUDIO", false);
  log->SetDefaultStyle();
  return log;
}

}  // namespace

PromptPlayer::PromptPlayer(std::unique_ptr<AudioSink> sink, Logger log, Clock& clock)
    : sink_(std::move(sink)), ownLogger_(!log), clock_(clock) {
  log_ = log ? std::move(log) : newAudioLogger();
}

PromptPlayer::~PromptPlayer() {
  // Cut off a prompt still playing so that it does not outlive the output.
  std::unique_lock<std::mutex> l(mutex_);
  ++latest_;
  playing_.request_stop();
  cv_.notify_all();
  cv_.wait(l, [&] { return stopped_; });
}

Error PromptPlayer::Initialize(AlertFunc ui) {
  if (ownLogger_) log_->SetWriteFilesEnable(GlobalValues().GlobalLogPath, GlobalValues().GlobalGateID);
  Error e = sink_ ? sink_->Open() : Err("no audio output");
  if (e) {
    if (ui) (void)ui("Speaker tidak terhubung", "716", "");
    log_->Error("failed to create audio context: ", *e);
    return e;
  }
  ready_ = true;
  log_->Info("Audio ready");
  return {};
}

uint64_t PromptPlayer::RequestCount() {
  std::lock_guard<std::mutex> l(mutex_);
  return latest_;
}

void PromptPlayer::Run(const std::string& file) {
  if (!ready_) {
    log_->Warn("Audio context not initialized, skipping playback: " + file);
    return;
  }
  std::stop_token stop;
  {
    std::unique_lock<std::mutex> l(mutex_);
    const uint64_t ticket = ++latest_;
    playing_.request_stop();  // asks the playing prompt to end
    cv_.notify_all();
    const bool free =
        clock_.WaitFor("prompt.handover", l, cv_, {}, kPromptHandOverLimit,
                       [&] { return stopped_ || latest_ != ticket; });
    // An even newer request came in while this one waited: that one plays.
    if (latest_ != ticket) return;
    if (!free) {
      log_->Error("audio output still held by an earlier prompt, skipping playback: " + file);
      return;
    }
    playing_ = std::stop_source();
    stop = playing_.get_token();
    stopped_ = false;
  }
  play(file, stop);
  {
    std::lock_guard<std::mutex> l(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void PromptPlayer::play(const std::string& file, std::stop_token stop) {
  std::vector<unsigned char> data;
  if (Error e = readWholeFile(file, data)) {
    log_->Error("reading my-file.mp3 failed: " + *e);
    return;
  }
  Mp3Decoder decoder;
  Error e = decoder.Open(std::move(data));
  if (!e && decoder.Rate() != static_cast<long>(kAudioRate))
    e = Err(Sprintf("%s is %d Hz, the output plays %d Hz", file, decoder.Rate(), kAudioRate));
  if (e) {
    log_->Error("creating MP3 decoder failed: " + *e);
    return;
  }

  log_->Info("Playing " + file);
  std::vector<int16_t> chunk(kAudioChunkFrames * kAudioChannels);
  // Stop is checked before every 10 ms piece, and ends a write that waits.
  while (!stop.stop_requested()) {
    Error decodeErr;
    size_t frames = decoder.Read(chunk.data(), kAudioChunkFrames, &decodeErr);
    if (frames > 0) {
      if (Error w = sink_->Write(chunk.data(), frames, stop)) {
        if (!stop.stop_requested()) log_->Error("writing audio failed: " + *w);
        break;
      }
    }
    if (decodeErr) {
      log_->Error("decoding " + file + " failed: " + *decodeErr);
      break;
    }
    if (frames == 0) break;
  }
  if (!stop.stop_requested()) {
    // Let the queued tail play out unless a newer prompt asks to stop first.
    // The tail drains in real time, whatever clock the hand-over uses.
    const auto tail = sink_->Queued();
    std::unique_lock<std::mutex> l(mutex_);
    (void)cv_.wait_for(l, stop, tail, [] { return false; });
  }
  if (Error c = sink_->Stop()) {
    log_->Error("player.Close failed: " + *c);
  } else {
    log_->Info("audio done.");
  }
}

}  // namespace manless
