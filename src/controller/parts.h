// The components the controller works with. Start-up creates them stage by
// stage from the board and the gate parameters; tests hand in fakes and real
// components pointed at fake peers, without retyping start-up.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cloud/client.h"
#include "cloud/main_engine.h"
#include "display/mode_ads.h"
#include "display/ui.h"
#include "foundation/clock.h"
#include "foundation/executor.h"
#include "foundation/logger.h"
#include "gpio/gpio_handler.h"
#include "intercom/intercom_service.h"
#include "maintenance/maintenance.h"
#include "payment/csv_log.h"
#include "peripherals/audio/prompt_player.h"
#include "peripherals/printer/printer.h"
#include "peripherals/qr/qr_scanner.h"
#include "server/api_server.h"

namespace manless {

class CardSession;

struct ControllerParts {
  Clock* clock = &SystemClock();
  // Runs all background work; the process executor unless a test hands in
  // its own (and closes it after the controller is gone).
  Executor* executor = &ProcessExecutor();
  Logger log;  // "CONTROL"

  std::shared_ptr<ApiServer> apiServer;
  std::shared_ptr<ApiClient> apiClient;
  std::shared_ptr<ApiMainEngine> apiMainEngine;
  std::shared_ptr<ApiUI> ui;
  std::unique_ptr<ModeWatcher> modeWatcher;
  std::shared_ptr<GpioHandler> gpioHandler;
  std::shared_ptr<Printer> printer;
  std::shared_ptr<PromptPlayer> audio;
  // Plays one prompt file to its end; the prompt player's Run unless replaced.
  std::function<void(const std::string&)> runAudio;
  // Self-update, frontend and companion services, health reports; none in
  // tests that do not need it.
  std::shared_ptr<Maintenance> maintenance;
  // The operator intercom (its module is loaded and its audio engine runs
  // when the feature is on).
  std::shared_ptr<IntercomService> intercom;
  // The failed-transaction file of card exits not yet reported (stage 21
  // makes it for "log_failed_transaction.csv" unless one is given).
  std::shared_ptr<LogCSVService> logCSVService;
  // The QR ticket scanner; start-up opens it when the feature is on.
  std::shared_ptr<QrScanner> qrScanner;
  // The address the connectivity check asks (the board's from the bench
  // environment at start-up).
  std::string connectivityUrl = kDefaultConnectivityUrl;
  // The prepaid-card side as the exit's flows and the completion see it; the
  // controller's own over the payment reader unless a test hands in a
  // stand-in.
  std::shared_ptr<CardSession> cardSession;
  // Ends the process (the service manager starts it again); empty: the
  // process ends at once. Tests put an observer here.
  std::function<void(int)> exitProcess;
};

}  // namespace manless
