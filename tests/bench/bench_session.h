// One gate on the bench: the fake cloud (with log bridge and main engine), the
// display stand-in, the GPIO register file, the USB bench with a ticket
// printer and a QR scanner, and the real controller, all wired together; an
// observer that turns everything the gate does into events; and the hand
// controls of the gate (loops, buttons, arm, scanner, devices, cloud answers)
// shared by the scripted entry and the bench page.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_gpio.h"
#include "card_reader_sim.h"
#include "event_log.h"
#include "fake_cloud.h"
#include "fake_display.h"
#include "manless_process.h"

namespace manless::bench {

struct SessionOptions {
  std::filesystem::path dir;   // bench folder (emptied first, kept afterwards)
  std::string gateType = "in";  // "in" (entry) or "out" (exit)
  std::string binary;           // controller executable; empty = this build's
  std::vector<std::string> execPrefix;  // words run before it (an emulator)
};

// The answer of a hand control: empty error = done.
struct ControlResult {
  int status = 200;  // HTTP status the page gets: 400 bad request, 409 not now, 501 not available
  std::string error;
  static ControlResult Ok() { return {}; }
  static ControlResult Fail(int status, std::string error) { return {status, std::move(error)}; }
};

class BenchSession {
 public:
  explicit BenchSession(SessionOptions options);
  ~BenchSession();
  BenchSession(const BenchSession&) = delete;
  BenchSession& operator=(const BenchSession&) = delete;

  // Starts the controller and the observer.
  void Start();
  void Stop();

  EventLog& Events() { return events_; }
  testing::FakeCloud& Cloud() { return *cloud_; }
  testing::FakeDisplay& Display() { return display_; }
  testing::BenchGpio& Gpio() { return *gpio_; }
  testing::ManlessProcess& Process() { return proc_; }
  int ApiPort() const { return apiPort_; }
  const std::string& GateType() const { return options_.gateType; }

  // What the page needs to draw the gate: type, pins, devices, operations
  // whose answer code can be chosen, and the current inputs and outputs.
  nlohmann::json Describe();

  // A line in the timeline from the bench itself.
  void Note(const std::string& text) { events_.Add("note", {{"text", text}}); }

  // --- Hand controls ---------------------------------------------------------
  ControlResult SetLoop(int loop, bool occupied);
  // "ticket" or "help": pressed for `holdMs`, then released (returns after).
  ControlResult PressButton(const std::string& button, int holdMs = 300);
  // "up" or "down" switch made (true) or open (false).
  ControlResult SetLimit(const std::string& which, bool made);
  // Moves the arm: the switch it leaves opens, `travelMs` later the one it
  // reaches is made (returns after).
  ControlResult MoveArm(const std::string& to, int travelMs = 1200);
  // Types `code` on the QR scanner as HID reports (ending with Enter).
  ControlResult Scan(const std::string& code);
  // A card on the reader: handled by the hook below once a card-reader
  // simulator is wired; until then "not available" (501).
  ControlResult TapCard(const nlohmann::json& card);
  void SetCardHook(std::function<ControlResult(const nlohmann::json&)> hook);
  // "printer" or "scanner" plugged in or pulled out of the USB bench.
  ControlResult SetDevice(const std::string& device, bool attached);
  // The result code the cloud answers for one operation (see Describe()).
  ControlResult SetCloudCode(const std::string& operation, int64_t code);

 private:
  struct Device {
    std::string name;
    std::string folder;  // "vvvv:pppp"
  };
  void observe(std::stop_token st);
  void observeGpio();
  void observeConsole();
  void observePrints();
  std::filesystem::path devicePath(const Device& d) const;
  std::filesystem::path unpluggedPath(const Device& d) const;
  bool deviceAttached(const Device& d) const;
  void openScannerPipe();  // scanMu_ held
  int pin(const std::string& property) const;
  std::string operationPath(const std::string& operation) const;

  SessionOptions options_;
  EventLog events_;
  testing::ManlessProcess proc_;
  testing::FakeDisplay display_;
  // Held for the session so no other test or peer is handed the API's port.
  testing::ReservedPort apiReservation_;
  int apiPort_ = 0;
  std::unique_ptr<testing::FakeCloud> cloud_;
  std::unique_ptr<testing::BenchGpio> gpio_;
  Device printer_, scanner_;
  int scannerEndpoint_ = 1;

  std::mutex scanMu_;
  int scannerFd_ = -1;  // held open so the controller never reads end of file

  std::mutex hookMu_;
  std::function<ControlResult(const nlohmann::json&)> cardHook_;
  // The exit gate's prepaid-card reader on a pseudo-terminal.
  std::unique_ptr<testing::CardReaderSim> cardReader_;

  // Observer state (observer thread only).
  uint32_t lastLevels_ = 0, lastOutputs_ = 0;
  bool gpioSeen_ = false;
  int pulses1_ = 0, pulses2_ = 0;
  std::uintmax_t consoleOffset_ = 0;
  std::string consolePartial_;
  std::set<std::string> printed_;
  bool wasRunning_ = false;
  std::atomic<bool> started_{false};
  std::jthread observer_;
};

}  // namespace manless::bench
