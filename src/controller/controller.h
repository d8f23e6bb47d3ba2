// The gate controller: owns the gate's shared state (flags, vehicle and
// passage records, parameter records) and its components (cloud client,
// display client, GPIO handler, local API), wires their callbacks together at
// start-up and serves the local API for the life of the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "cloud/client.h"
#include "cloud/main_engine.h"
#include "controller/cycle_monitor.h"
#include "controller/task_guard.h"
#include "controller/time_helpers.h"
#include "controller/waiting_watch.h"
#include "display/mode_ads.h"
#include "display/ui.h"
#include "foundation/config.h"
#include "foundation/flag.h"
#include "foundation/gate_params.h"
#include "foundation/logger.h"
#include "foundation/transaction.h"
#include "gpio/gpio_handler.h"
#include "peripherals/audio/prompt_player.h"
#include "peripherals/printer/printer.h"
#include "server/api_server.h"

namespace manless {

class Controller {
 public:
  explicit Controller(const Config& config);
  // Production never destroys the controller. Tests do: the destructor ends
  // the controller's watches and waits for its running tasks.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Start-up in its fixed order; returns only when the local API stops
  // serving. Ends the process itself (status 1) where a stage cannot go on.
  void Run();

  // Flags at start-up: rate, transaction and plate checks off, position "opening".
  void initFlag();

  // Start-up stages of the vehicle cycle, in their order (also run by tests
  // that build a controller without Run).
  void setupTracking();         // tracking record and its sender
  void setupPrinter();          // printer ids (creates the printer if none is set)
  void registerGpioHandlers();  // the GPIO wiring table
  void setupCycleMonitor();     // MaxLifeCycleDuration
  bool setupPromptPlayer();     // false when start-up must stop here

  // Vehicle cycle and barrier (edge handlers run on their own tasks).
  void loop1FallHandler();
  void loop1RiseHandler();
  void loop2FallHandler();
  void loop2RiseHandler();
  void limitTopFallHandler();
  void limitTopRiseHandler();
  void limitDownFallHandler();
  void limitDownRiseHandler();
  void openGate();
  void closeGate();
  void closeGateHelp(int64_t limitSeconds);

  // The single completion point and the single reset point of a vehicle.
  void transactionSuccess();
  void resetControl();

  // Plate check and its outcomes.
  void checkLPR();
  void lprErrorHandler(const std::string& err);

  // Ticket button (entry: register and print; exit: receipt) and gate-in outcomes.
  void ticketButtonHandler();
  void gateInErrorHandler(const std::string& err);

  // Prints the document of this gate's type; on failure cancels the entry
  // (entry gate), alerts "419" and calls an operator.
  Error printTicket();

  // Help button and the small services around help requests.
  void emergencyButtonHandler();
  void generateTrackingCode();
  static std::string generateRandomStr(const std::string& init, int n);
  Error sendTrackingHandler(const std::string& id, const std::string& gateId, const std::string& code,
                            const std::string& order, const std::string& description);
  bool checkInternetConnection();

  // Spells a plate through runAudio (VSM switch, ambulance and confidence rules).
  void PlayLPRSpellingSound(const std::string& lpr, double confidence);

  // Starts the waiting watch ("911" alert every serverTimeoutTime seconds).
  WaitingWatch startWaitingWatch();

  // True once no controller task runs (tests wait for prompts and alerts).
  bool WaitTasksIdle(std::chrono::milliseconds timeout) { return tasks_->WaitIdle(timeout); }

  // Shared state, created with the controller and never released.
  Config config;
  Logger log;
  int64_t serverTimeoutTime = 0;  // seconds
  Flag flag;
  Transaction transaction;
  Transaction tempTransaction;
  Transaction tempTransactionTicket;
  LifeCycleTracking tracking;
  Gate gate;
  Pinout pinout;

  std::shared_ptr<ApiServer> apiServer;
  std::shared_ptr<ApiClient> apiClient;
  std::shared_ptr<ApiMainEngine> apiMainEngine;
  std::shared_ptr<ApiUI> ui;
  std::unique_ptr<ModeWatcher> modeWatcher;
  std::unique_ptr<GpioHandler> gpioHandler;
  std::unique_ptr<CycleMonitor> cycleMonitor;
  std::shared_ptr<Printer> printer;
  std::shared_ptr<PromptPlayer> audio;
  // Plays one prompt file to its end; the prompt player's Run unless replaced.
  std::function<void(const std::string&)> runAudio;
  // How long the barrier arm may take to reach a limit switch before an
  // operator is called.
  std::chrono::milliseconds barrierMoveLimit{10000};

 private:
  void applyFeatures(const std::vector<Feature>& features);
  void logParameters(const std::string& clientLogoUrl);
  void startDisplay(const std::string& clientLogoUrl);
  void startGpio();
  void registerApiCallbacks();
  void applyLockState();
  [[noreturn]] void exitProcess(int status);

  // Background work that stays inside the task guard.
  void spawn(std::function<void()> fn);
  std::function<void()> guarded(void (Controller::*handler)());
  // Waits unless the controller is taken down first (false then).
  bool sleepFor(std::chrono::milliseconds d) { return SleepFor(stop_.get_token(), d); }

  // Barrier watches.
  void watchLimit(bool upper);
  void watchLoop2WhileClosing();
  void cycleMonitorAlarm(int64_t timeout);
  void monitorStart();
  void monitorStop(const std::string& reason);
  bool loop1Occupied() const;

  void ticketEntry(const std::string& gateId, const std::string& vehicleType, const std::string& lprData,
                   const std::string& id, const std::string& plate, const std::string& date);
  void printFailure();

  // Help requests: titles and messages are formats filled with the gate's
  // Name and LocationName.
  Error askHelp(const std::string& type, const char* titleFormat, const char* messageFormat, const std::string& lpr,
                const std::string& ticketId, const std::string& trxId, const std::string& date);
  void logHelpResult(const std::string& type, const Error& err);
  std::string gateText(const char* format) const;

  // Tracking; the caller holds tracking.mu.
  void newTrackingCodeLocked();
  void reachMilestoneLocked(int order);

  // Prompts on tasks of their own: one file, or the plate read-out then a file.
  void playPrompt(const std::string& file);
  void playReadout(const std::string& plate, double confidence, const std::string& file);

  std::shared_ptr<TaskGuard> tasks_ = std::make_shared<TaskGuard>();
  std::stop_source stop_;

};

// Start-up in its fixed order; returns only when the local API stops serving.
void NewController(const Config& config);

}  // namespace manless
