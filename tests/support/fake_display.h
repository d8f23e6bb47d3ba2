// A stand-in for the frontend display program: answers every display endpoint
// with success, records what it received and can render each screen as one
// readable line (for test failure messages and the bench timeline). It can
// fail, hold its answers, or refuse connections until it is brought up, all
// behind one stable base URL.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_peer.h"
#include "manless_process.h"

namespace manless::testing {

class FakeDisplay {
 public:
  // With `up` false the display refuses connections until Up().
  explicit FakeDisplay(bool up = true);
  ~FakeDisplay();
  FakeDisplay(const FakeDisplay&) = delete;
  FakeDisplay& operator=(const FakeDisplay&) = delete;

  // "http://127.0.0.1:<port>", the same while down and up.
  std::string BaseUrl() const;
  int Port() const { return port_; }

  // Starts accepting connections; false when the port could not be taken again.
  bool Up();
  // Refuses new connections and drops the open ones (keep-alive included).
  void Down();
  bool IsUp() const;

  // Every endpoint answers with this status (200 by default).
  void SetStatus(int status);
  // Every answer is held this long before it is sent.
  void SetDelay(std::chrono::milliseconds delay);
  // Accepts requests and never answers them (until the display is destroyed).
  void Hang() { SetDelay(std::chrono::hours(1)); }
  // One endpoint answers with `reply` regardless of the settings above.
  void SetReply(const std::string& path, Reply reply);
  // Back to success at once on every endpoint.
  void ResetAnswers();

  // The endpoints a frontend serves.
  static const std::vector<std::string>& Endpoints();

  std::vector<RecordedRequest> Requests() const { return peer_.Requests(); }
  std::vector<RecordedRequest> RequestsTo(const std::string& path) const { return peer_.RequestsTo(path); }
  void ClearRequests() { peer_.ClearRequests(); }
  bool WaitForRequests(const std::string& path, size_t count, std::chrono::milliseconds timeout) {
    return peer_.WaitForRequests(path, count, timeout);
  }
  // Holds every answer to `path` until Release(path) (a display that does not answer).
  void Hold(const std::string& path) { peer_.Hold(path); }
  void Release(const std::string& path) { peer_.Release(path); }

  // Sees every request as it arrives (FakePeer::SetObserver).
  void SetObserver(FakePeer::Observer observer) { peer_.SetObserver(std::move(observer)); }

  // One line per received request, e.g.
  // "[alert 911] Silakan tekan tombol bantuan untuk memanggil petugas (TekanTombolBantuan.svg)".
  static std::string Render(const RecordedRequest& request);
  // Every request received so far, rendered, in order of arrival; indicator
  // refreshes (every few seconds on a live gate) only when asked for.
  std::vector<std::string> Timeline(bool withIndicator = false) const;
  // The last screen received (standby, wait, payment, gate in/out, alert).
  std::optional<RecordedRequest> LastScreen() const;

 private:
  struct Conn;
  Reply answer(const std::string& path);
  void acceptLoop(int listenFd, int wakeFd);
  void pump(Conn* conn);
  void stopAccepting();
  void dropConnections();
  bool reservePort();

  FakePeer peer_;
  // Holds the port while the front door is closed (Down), so no other test
  // can be handed it before Up takes it again.
  std::unique_ptr<ReservedPort> hold_;
  int port_ = 0;

  mutable std::mutex mu_;
  int status_ = 200;
  std::chrono::milliseconds delay_{0};
  std::map<std::string, Reply> replies_;

  // Front door: a socket bound to the stable port, listening only while up.
  // Up/Down are serialised by ctlMu_; open connections are guarded by connMu_.
  mutable std::mutex ctlMu_;
  int doorFd_ = -1;
  bool up_ = false;
  int wakeFd_ = -1;
  std::thread acceptThread_;
  std::mutex connMu_;
  std::vector<std::unique_ptr<Conn>> conns_;
};

}  // namespace manless::testing
