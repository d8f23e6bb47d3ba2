// The gate's local API with the intercom behind its signalling route, on
// loopback, with the tone microphone and the recording speaker in place of
// the sound card: what the browser tests and the call benchmark talk to.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "intercom/intercom.h"
#include "server/api_server.h"
#include "tone_streams.h"

namespace manless::testing {

struct HostOptions {
  double micTone = 440;
  int16_t micAmplitude = 500;  // x the default input gain of 20: a clear tone
  IntercomConfig config;
  Logger log;  // call lines; a fresh "CONTROL" logger when empty
  // How long a connected peer may stay silent before it counts as gone.
  std::chrono::milliseconds peerSilence{2000};
  // Load the WebRTC stack at start, as the gate does when the intercom is on.
  bool prepareStack = true;
  // Runs the calls' jobs and the signalling server; the process's when none.
  Executor* executor = nullptr;
};

class IntercomHost {
 public:
  explicit IntercomHost(HostOptions opts = {});
  ~IntercomHost();

  std::string SignalingUrl() const;
  int Port() const { return server_->Port(); }
  Intercom& intercom() { return *intercom_; }
  RecordingSpeaker* Speaker() const { return speaker_; }

 private:
  RecordingSpeaker* speaker_ = nullptr;
  std::unique_ptr<Intercom> intercom_;
  std::shared_ptr<ApiServer> server_;
  std::thread serving_;
};

// Counts in /proc/self.
int ThreadCount();
int OpenFdCount();
long ResidentKb();
// Thread names and descriptor targets, counted, for failure messages.
std::string DescribeThreadsAndFds();
// CPU time of the whole process so far.
double ProcessCpuSeconds();

// The repository's browser-test folder, and why the browser tests cannot run
// here (empty when they can).
std::string BrowserTestDir();
std::string BrowserTestsMissing();

// Runs `node <script> args...` in the browser-test folder; returns the
// "RESULT " line's JSON text (empty when there is none) and the exit status.
struct NodeRun {
  int status = -1;
  std::string result;  // JSON
  std::string output;  // everything printed, for failure messages
};
NodeRun RunNode(const std::string& script, const std::vector<std::string>& args);

}  // namespace manless::testing
