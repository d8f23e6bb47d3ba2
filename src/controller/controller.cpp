#include "controller/controller.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "display/icons.h"
#include "display/log_api.h"
#include "foundation/task.h"
#include "foundation/timeutil.h"
#include "foundation/version.h"

namespace manless {

using namespace std::chrono_literals;

Controller::Controller(const Config& cfg) : config(cfg) {}

Controller::~Controller() {
  stop_.request_stop();
  if (cycleMonitor) cycleMonitor->Shutdown();
  tasks_->Close();
}

void Controller::spawn(std::function<void()> fn) {
  // Counted from now, not from when the thread gets going, so that a wait
  // for idle never misses a task just started. The count is returned when
  // the job is gone, run or not (a thread that could not start).
  if (!tasks_->Enter()) return;
  std::shared_ptr<void> entered(nullptr, [guard = tasks_](void*) { guard->Leave(); });
  StartTask([entered = std::move(entered), fn = std::move(fn)] { fn(); });
}

std::function<void()> Controller::guarded(void (Controller::*handler)()) {
  return [guard = tasks_, this, handler] {
    TaskGuard::Scope scope(*guard);
    if (scope.Entered()) (this->*handler)();
  };
}

void NewController(const Config& config) {
  // The controller lives for the whole process; nothing is freed at exit.
  auto* controller = new Controller(config);
  controller->Run();
}

void Controller::exitProcess(int status) {
  std::fflush(stdout);
  std::_Exit(status);
}

void Controller::initFlag() {
  flag.SetParkingRateChecked(false);
  flag.SetTransactionStatus(false);
  flag.SetLPRCheckedStatus(false);
  flag.SetGatePosition("opening");
}

void Controller::Run() {
  const Globals& globals = GlobalValues();

  log = LoggerSync::NewSync("CONTROL", true);
  log->SetWriteFilesEnable(globals.GlobalLogPath, globals.GlobalGateID);
  log->SetDefaultStyle();

  InitLogApi();
  InitClientLog();
  InitIcons(config.BaseUrl);

  ApiClientConfig clientConfig{config.BaseUrl, config.Timeout, config.UserName, config.Password, config.RenewRate};
  serverTimeoutTime = config.Timeout;

  initFlag();

  apiServer = NewApiServer(ServerLog());

  apiClient = NewApiClient(clientConfig);

  if (Error err = apiClient->GetParameters(config.Location, config.Gate, gate, pinout)) {
    // Missing parameters were each logged by the cloud client already.
    if (err != ApiClient::kMissingRequiredParameters) log->Error(*err);
    exitProcess(1);
  }

  apiMainEngine = NewApiMainEngine(gate.MainEngineBaseUrl, config.Timeout);
  PackageCheckResult package = apiMainEngine->MainEnginePackageCheck(config.Gate);
  if (package.err) log->Error("do not get main engine package check");
  if (package.gateIDResp != config.Gate) log->Error("gate id does not match");

  ui = std::make_shared<ApiUI>(gate.UiBaseUrl);

  flag.InitHardwareState();
  if (package.features.empty()) {
    log->Error("do not get features, using default value");
  } else {
    applyFeatures(package.features);
  }

  if (gate.HO) log->Warn("RUNNING HO GATE MODE");
  if (gate.STIDisable) log->Warn("STI PAYMENT DISABLED!");

  logParameters(package.kivoLogoUrl);

  startDisplay(package.kivoLogoUrl);

  apiClient->SetBrideBaseUrl(gate.BridgeBaseUrl);

  setupTracking();

  setupPrinter();

  startGpio();

  setupCycleMonitor();

  if (!setupPromptPlayer()) return;

  registerApiCallbacks();

  applyLockState();

  log->Info("Web server listen on " + gate.WebserverBaseUrl);
  if (Error err = apiServer->Listen(gate.WebserverBaseUrl)) {
    // A gate without its control API must not look like a clean stop: the
    // service manager restarts it on a failure status.
    log->Errorf("local API cannot listen on %s: %v", gate.WebserverBaseUrl, err);
    exitProcess(1);
  }
}

void Controller::applyFeatures(const std::vector<Feature>& features) {
  for (const Feature& f : features) {
    bool on = f.Enabled && f.FeatureActive;
    if (f.Code == "NFC") {
      flag.SetNFCScannerState(on);
    } else if (f.Code == "STI") {
      flag.SetEmoneyScannerState(on);
    } else if (f.Code == "VSM") {
      flag.SetVSMState(on);
    } else if (f.Code == "MONITOR") {
      flag.SetMonitorState(on);
    } else if (f.Code == "PRINTER") {
      flag.SetPrinterState(on);
    } else if (f.Code == "SPEAKER") {
      flag.SetSpeakerState(on);
    } else if (f.Code == "HELP_BTN") {
      flag.SetEmergencyButtonState(on);
    } else if (f.Code == "INTERCOM") {
      flag.SetIntercomState(on);
    } else if (f.Code == "QR_SCANNER") {
      flag.SetQRScannerState(on);
    } else if (f.Code == "TICKET_BTN") {
      flag.SetTicketButtonState(on);
    } else if (f.Code == "KIVO_CUSTOM_LOGO") {
      ui->SetIsKivoLogo(on);
    }
  }
}

void Controller::logParameters(const std::string& clientLogoUrl) {
  log->Info("Gate Location: " + gate.LocationName);
  log->Info("Gate Name: " + gate.Name);
  log->Info("Gate ID: " + gate.GateID);
  log->Info("Gate Type: " + gate.Type);
  log->Info("Gate Vehicle Type: " + gate.VehicleType);
  log->Info("Bridge URL: " + gate.BridgeBaseUrl);
  log->Infof("UI Service Base URL: %s", gate.UiBaseUrl);
  log->Infof("Internal Web Server Base URL: %s | %s", gate.WebserverBaseUrl, gate.BaseUrl);
  log->Infof("Gate Lock State: %s", gate.GateLockState);
  log->Infof("Max Gate Opened Duration: %d s", gate.MaxOpenedGateDuration);
  log->Infof("Max Life Cycle Duration: %d s", gate.MaxLifeCycleDuration);
  log->Infof("Check LPR delay: %d ms", gate.CheckLprDelay);
  log->Infof("Manless Check Xendit Delay: %d s", gate.ManlessDelayCheckXendit);
  log->Infof("Main Engine Check Delay: %d minutes", gate.MainEngineCheckDelay);
  log->Infof("Loop 2 debouncing time: %d ms", pinout.Loop2DebouncingTime);
  log->Infof("Dark mode time: %s", gate.DarkModeTime);
  log->Infof("Show ads status: %t", gate.ShowAds);
  log->Infof("Ads width: %d", gate.AdsWidth);
  log->Infof("Ads height: %d", gate.AdsHeight);
  log->Infof("Ads start date: %s", gate.AdsStartDate);
  log->Infof("Ads stop date: %s", gate.AdsStopDate);
  log->Infof("Client Logo URL: %s", clientLogoUrl);
  log->Infof("Pin Loop1: %d", pinout.Loop1);
  log->Infof("Pin Loop2: %d", pinout.Loop2);
  log->Infof("Pin Limit Up: %d", pinout.LimitUp);
  log->Infof("Pin Limit Down: %d", pinout.LimitDown);
  log->Infof("Pin Ticket: %d", pinout.Ticket);
  log->Infof("Pin Emergency: %d", pinout.Emergency);
  log->Infof("Pin Relay 1: %d", pinout.Relay1);
  log->Infof("Pin Relay 2: %d", pinout.Relay2);
  log->Infof("Pin Relay 3: %d", pinout.Relay3);
  log->Infof("Pin Relay 4: %d", pinout.Relay4);
  log->Infof("Pin Relay 5: %d", pinout.Relay5);
  log->Infof("Relay Open Duration: %d ms", pinout.RelayOpenDuration);
  log->Infof("Relay Close Duration: %d ms", pinout.RelayCloseDuration);
  log->Infof("Qr Scanner VID: %d", pinout.QRVID);
  log->Infof("Qr Scanner PID: %d", pinout.QRPID);
  log->Infof("Qr Scanner Endpoint: %d", pinout.QREndpoint);
  log->Infof("Printer VID: %d", pinout.PrinterVID);
  log->Infof("Printer PID: %d", pinout.PrinterPID);
  log->Infof("STI Port: %s", pinout.STIPort);
  // The payment key is a secret: only whether one was received.
  log->Infof("STI Key: %s", pinout.STIKey.empty() ? "not set" : "set");
  log->Infof("Version updater URL: %s", gate.VersioUpdateUrl);
  log->Infof("Main Engine base URL: %s", gate.MainEngineBaseUrl);
  log->Infof("Version FE updater URL: %s", gate.VersionFEUpdateURL);
  log->Infof("FE Binary Downloading Schedule: %d minutes before restart schedule", gate.OTAFEDownload);
  log->Infof("FE Update Version Schedule: %s", gate.OTAFESchedule);
  log->Infof("Restart FE delay: %d seconds", gate.RestartFeDelay);
  log->Infof("Minimum LPR confidence value: %f", gate.MinConfidenceLPR);
  log->Infof("Is Kivo: %t", gate.IsKivo);
  log->Info("Frame size: ", gate.FrameSize);
  log->Info("Sample rate: ", gate.SampleRate);
  log->Info("Channels: ", gate.ChannelsIntercom);
  log->Info("Opus write duration: ", gate.OpusWriteDuration);
  log->Info("Input gain: ", gate.InputGain);
  log->Info("Output gain: ", gate.OutputGain);
}

void Controller::startDisplay(const std::string& clientLogoUrl) {
  ui->SetVersion(kVersion);
  ui->SetMonitorStateGetter([this] { return flag.GetMonitorState(); });
  if (flag.GetMonitorState()) {
    modeWatcher = StartModeWatcher(*ui, [this] { return gate.DarkModeTime; });
    RefreshAdsConfig(*ui, gate, log);
    ui->SetAdsStatus(gate.ShowAds);
    ui->SetAdsWidth(gate.AdsWidth);
    ui->SetAdsHeight(gate.AdsHeight);
  }
  // The display may come up long after the controller: keep trying.
  StartTask([this, clientLogoUrl] {
    for (;;) {
      ui->SetLogoUrl(ui->GetIsKivoLogo() ? clientLogoUrl : "");
      (void)ui->Config();
      Error err = ui->Standby();
      if (!err) return;
      log->Warnf("UI Standby failed: %v. Retrying in 30s...", err);
      std::this_thread::sleep_for(30s);
    }
  });
}

void Controller::startGpio() {
  auto [handler, err] = NewGpioHandler(pinout);
  if (err) {
    log->Errorf("%v", err);
    exitProcess(1);
  }
  gpioHandler = std::move(handler);
  registerGpioHandlers();
  StartTask([h = gpioHandler.get()] { h->Run(); });
}

void Controller::setupTracking() {
  tracking.Reset();
  tracking.SetLogger(log);
  std::lock_guard<std::mutex> l(tracking.mu);
  tracking.GateId = gate.GateID;
  tracking.LocationId = std::to_string(config.Location);
  // The send runs on a task of the tracking record's own; the guard keeps it
  // from reaching a controller that is gone.
  tracking.senderHandler = [guard = tasks_, this](const std::string& id, const std::string& gateId,
                                                  const std::string& code, const std::string& order,
                                                  const std::string& description) -> Error {
    TaskGuard::Scope scope(*guard);
    if (!scope.Entered()) return Err("controller stopped");
    return sendTrackingHandler(id, gateId, code, order, description);
  };
}

void Controller::setupPrinter() {
  if (!printer) printer = std::make_shared<Printer>();
  printer->SetVID(pinout.PrinterVID);
  printer->SetPID(pinout.PrinterPID);
}

void Controller::registerGpioHandlers() {
  GpioHandler& h = *gpioHandler;
  h.OnLimitDownFallState(guarded(&Controller::limitDownFallHandler));
  h.OnLimitDownRiseState(guarded(&Controller::limitDownRiseHandler));
  h.OnLimitTopFallState(guarded(&Controller::limitTopFallHandler));
  h.OnLimitTopRiseState(guarded(&Controller::limitTopRiseHandler));
  h.OnLoop1FallState(guarded(&Controller::loop1FallHandler));
  h.OnLoop1RiseState(guarded(&Controller::loop1RiseHandler));
  h.OnLoop2FallState(guarded(&Controller::loop2FallHandler));
  h.OnLoop2RiseState(guarded(&Controller::loop2RiseHandler));
  // The indicator report is wired with the health reporting.
  if (flag.GetEmergencyButtonState()) h.OnEmergencyButtonState(guarded(&Controller::emergencyButtonHandler));
  if (flag.GetTicketButtonState()) h.OnTicketButtonState(guarded(&Controller::ticketButtonHandler));
}

void Controller::setupCycleMonitor() {
  cycleMonitor = std::make_unique<CycleMonitor>(
      log, [this] { return loop1Occupied(); },
      [this](int64_t timeout) { spawn([this, timeout] { cycleMonitorAlarm(timeout); }); },
      gate.MaxLifeCycleDuration);
}

bool Controller::setupPromptPlayer() {
  if (!audio) audio = std::make_shared<PromptPlayer>();
  if (!runAudio) runAudio = [player = audio](const std::string& file) { player->Run(file); };
  if (!flag.GetSpeakerState()) return true;
  Error err = audio->Initialize([display = ui](const std::string& message, const std::string& code,
                                               const std::string& icon) { return display->Alert(message, code, icon); });
  if (!err) return true;
  const std::string type = "emergency_speakerdisconnected";
  if (askHelp(type, "Speaker tidak terhubung pada %s %s", "Segera lakukan pengecekan pada %s %s", "", "", "",
              GetTimeStr())) {
    log->Errorf("Help sent. ask type: %s", type);
    return false;
  }
  log->Infof("Help sent. ask type: %s success", type);
  return true;
}

void Controller::registerApiCallbacks() {
  // The controller operations behind the local API are wired here as they
  // are built; an unset slot answers as the route documents.
}

void Controller::applyLockState() {
  log->Info("Gate Lock State: " + gate.GateLockState);
  flag.SetGateLockState(gate.GateLockState);
  if (gate.GateLockState == "lock") {
    flag.SetGatePosition("opening");
    gpioHandler->OpenGate();
  }
}

}  // namespace manless
