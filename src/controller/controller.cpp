// Start-up of the controller in its fixed order, and the wiring of the
// flows into the components' callback slots.
#include "controller/controller.h"

#include <chrono>
#include <cstdlib>

#include "controller/announcer.h"
#include "controller/barrier_flow.h"
#include "controller/card_flow.h"
#include "controller/card_session.h"
#include "controller/completion_flow.h"
#include "controller/entry_flow.h"
#include "controller/help_flow.h"
#include "controller/lpr_flow.h"
#include "controller/qr_flow.h"
#include "controller/qris_flow.h"
#include "controller/rate_flow.h"
#include "controller/operator_flow.h"
#include "display/icons.h"
#include "display/log_api.h"
#include "foundation/gate_param_table.h"
#include "foundation/gate_type.h"
#include "foundation/strings.h"
#include "foundation/task.h"
#include "foundation/timeutil.h"
#include "foundation/version.h"
#include "intercom/intercom_module.h"
#include "payment/session.h"

namespace manless {

using namespace std::chrono_literals;

Controller::Controller(Config config, ControllerParts parts)
    : config_(std::move(config)),
      parts_(std::move(parts)),
      tasks_(*parts_.clock, *parts_.executor),
      ctx_(state_, parts_, tasks_, [this](int status) { endProcess(status); }) {
  // The flows from the bottom up, each handed the ones below it. The few
  // calls that go up are callbacks into flows built later; they run only
  // once the controller is up.
  announcer_ = std::make_unique<Announcer>(ctx_);
  help_ = std::make_unique<HelpFlow>(
      ctx_, [this](const std::string& message, const Cycle& cycle) { qris_->showParkingRate(message, cycle); });
  barrier_ = std::make_unique<BarrierFlow>(ctx_, *help_, *announcer_,
                                           BarrierEvents{.vehicleArrived = [this] { lpr_->checkLPR(); },
                                                         .cycleEnded = [this] { completion_->resetControl(); }});
  cardSession_ = std::make_unique<ReaderCardSession>(
      ctx_,
      [this](const std::string& type, const std::string& number, uint32_t balance) {
        card_->stiIn(type, number, balance);
      },
      [this](const std::string& type, const std::string& number, uint32_t balance) {
        card_->stiOut(type, number, balance);
      });
  CardSession& cards = parts_.cardSession ? *parts_.cardSession : *cardSession_;
  completion_ = std::make_unique<CompletionFlow>(
      ctx_, *barrier_, *help_, *announcer_, cards,
      PendingQris{.stopGeneration = [this](const std::string& reason) { qris_->stopGenerateQRIS(reason); },
                  .stopChecker = [this] { qris_->stopXenditChecker(); }});
  qris_ = std::make_unique<QrisFlow>(ctx_, *barrier_, *completion_, cards);
  lpr_ = std::make_unique<LprFlow>(ctx_, *barrier_, *help_, *announcer_);
  entry_ = std::make_unique<EntryFlow>(ctx_, *announcer_, *completion_);
  rate_ = std::make_unique<RateFlow>(ctx_, *completion_, *qris_, *announcer_, cards);
  qr_ = std::make_unique<QrFlow>(ctx_, *barrier_, *help_, *entry_, *rate_);
  card_ = std::make_unique<CardFlow>(ctx_, *cardSession_, *help_, *announcer_, *completion_, *entry_, *rate_, *qris_);
  operator_ = std::make_unique<OperatorFlow>(ctx_, *barrier_, *barrier_, *announcer_, *completion_, *qris_, *rate_,
                                             cards);
  operator_->SetExitProcess([this](int status) { endProcess(status); });
  if (!parts_.log) parts_.log = LoggerSync::NewSync("CONTROL", true);
  state_.SetLogger(parts_.log);
  state_.SetServerTimeoutTime(config_.Timeout);
}

Controller::FlowsForTest Controller::flowsForTest() {
  return {.barrier = *barrier_,
          .lpr = *lpr_,
          .entry = *entry_,
          .completion = *completion_,
          .help = *help_,
          .announcer = *announcer_,
          .rate = *rate_,
          .qris = *qris_,
          .qr = *qr_,
          .operatorFlow = *operator_,
          .card = *card_};
}

Controller::~Controller() {
  // The poll loop goes first: no edge reaches a flow being taken down.
  if (gpioThread_) gpioThread_->StopAndWait();
  barrier_->shutdown();
  tasks_.Close();
}

void NewController(const Config& config) {
  // The controller lives for the whole process; nothing is freed at exit.
  const Board board = MakeBoard();
  ControllerParts parts;
  parts.clock = board.clock;
  auto* controller = new Controller(config, std::move(parts));
  controller->Run(board);
}

void Controller::exitProcess(int status) {
  std::fflush(stdout);
  std::_Exit(status);
}

void Controller::endProcess(int status) {
  if (parts_.exitProcess) {
    parts_.exitProcess(status);
    return;
  }
  exitProcess(status);
}

void Controller::initFlag() {
  Flag& flag = state_.flag();
  flag.SetParkingRateChecked(false);
  flag.SetTransactionStatus(false);
  flag.SetLPRCheckedStatus(false);
  flag.SetGatePosition(GatePosition::Opening);
}

void Controller::Run(const Board& board) {
  const Globals& globals = GlobalValues();

  Logger& log = parts_.log;
  log = LoggerSync::NewSync("CONTROL", true);
  log->SetWriteFilesEnable(globals.GlobalLogPath, globals.GlobalGateID);
  log->SetDefaultStyle();
  state_.SetLogger(log);

  InitLogApi();
  InitClientLog();
  InitIcons(config_.BaseUrl);

  ApiClientConfig clientConfig{config_.BaseUrl, config_.Timeout, config_.UserName, config_.Password,
                               config_.RenewRate};
  clientConfig.OtaBaseUrl = board.env.otaBaseUrl;
  clientConfig.MainEngineUrl = board.env.mainEngineUrl;
  parts_.connectivityUrl = board.env.connectivityUrl;
  state_.SetServerTimeoutTime(config_.Timeout);

  initFlag();

  parts_.apiServer = NewApiServer(ServerLog());
  if (config_.ApiKey && !config_.ApiKey->empty()) {
    parts_.apiServer->SetApiKey(*config_.ApiKey);
  } else {
    log->Warn("local API is open: no api_key in config.yaml, any client on the network may command the gate");
  }

  parts_.apiClient = NewApiClient(clientConfig);

  {
    Gate gate;
    Pinout pinout;
    if (Error err = parts_.apiClient->GetParameters(config_.Location, config_.Gate, gate, pinout)) {
      // Each missing parameter has been logged already.
      if (err != ApiClient::kMissingRequiredParameters) log->Error(*err);
      exitProcess(1);
    }
    state_.SetParameters(std::move(gate), std::move(pinout));
  }
  const auto gate = state_.gate();

  // The intercom's settings; nothing is loaded or opened yet.
  if (!parts_.intercom) {
    IntercomModuleArgs io;
    io.config = IntercomConfigFromGate(*gate);
    io.enabled = [this] { return state_.flag().GetIntercomState(); };
    io.log = log;
    io.clock = parts_.clock;
    io.executor = parts_.executor;
    io.audioDevice = board.env.audioDevice;
    io.stunUrl = board.env.stunUrl;
    parts_.intercom = std::make_shared<IntercomModule>(std::move(io), DefaultIntercomModulePath());
  }

  parts_.apiMainEngine = NewApiMainEngine(gate->MainEngineBaseUrl, config_.Timeout);
  PackageCheckResult package = parts_.apiMainEngine->MainEnginePackageCheck(config_.Gate);
  if (package.err) log->Error("do not get main engine package check");
  if (package.gateIDResp != config_.Gate) log->Error("gate id does not match");

  parts_.ui = std::make_shared<ApiUI>(gate->UiBaseUrl);
  createMaintenance(board.env);

  state_.flag().InitHardwareState();
  if (package.features.empty()) {
    log->Error("do not get features, using default value");
  } else {
    applyFeatures(package.features);
  }

  if (gate->HO) log->Warn("RUNNING HO GATE MODE");
  if (gate->STIDisable) log->Warn("STI PAYMENT DISABLED!");

  logParameters(package.kivoLogoUrl);

  startDisplay(package.kivoLogoUrl);

  Maintenance& maintenance = *parts_.maintenance;
  maintenance.SetupFrontend();
  maintenance.CheckFirmware();
  if (Error err = maintenance.WriteVersionFile()) log->Errorf("version file: %v", err);
  maintenance.SetupCompanion();

  setupFailedTransactionLog();

  parts_.apiClient->SetBridgeBaseUrl(gate->BridgeBaseUrl);

  setupTracking();

  if (!parts_.printer) parts_.printer = std::make_shared<Printer>(board.usb);
  setupPrinter();

  startGpio(board);

  setupCycleMonitor();

  if (!parts_.audio) parts_.audio = std::make_shared<PromptPlayer>(board.newAudioSink(), nullptr);
  if (!setupPromptPlayer()) return;

  // Does nothing while the intercom feature is off; else loads the module and
  // starts the audio engine once the local API serves.
  if (auto module = std::dynamic_pointer_cast<IntercomModule>(parts_.intercom)) {
    module->StartAtBootAfter([server = std::weak_ptr<ApiServer>(parts_.apiServer)] {
      if (auto s = server.lock()) (void)s->WaitListening(std::chrono::seconds(5));
    });
  } else {
    parts_.intercom->StartAtBoot();
  }
  startQrScanner(board);

  if (!startPaymentSession()) return;

  registerApiCallbacks();

  applyLockState();

  maintenance.StartHealthReporting();

  const std::string address = ApiListenAddress(gate->WebserverBaseUrl, config_.ApiListen);
  log->Info("Web server listen on " + LogSafe(address));
  if (Error err = parts_.apiServer->Listen(address)) {
    // A gate without its control API must not look like a clean stop: the
    // service manager restarts it on a failure status.
    log->Errorf("local API cannot listen on %s: %v", LogSafe(address), err);
    exitProcess(1);
  }
}

bool Controller::Assemble() {
  setupFailedTransactionLog();
  setupTracking();
  setupPrinter();
  setupCycleMonitor();
  return setupPromptPlayer();
}

void Controller::applyFeatures(const std::vector<Feature>& features) {
  for (const Feature& f : features) {
    bool on = f.Enabled && f.FeatureActive;
    Flag& flag = state_.flag();
    if (f.Code == "NFC") {
      flag.SetNFCScannerState(on);
      // The separate NFC reader service runs only while the feature is on.
      // Starting a unit takes tens of milliseconds (systemctl waits for it)
      // that the local API need not wait for.
      tasks_.Spawn([log = parts_.log, on] {
        if (Error err = ManageSystemService("nfc.service", on, log)) log->Errorf("nfc.service: %v", err);
      });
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
      parts_.ui->SetIsKivoLogo(on);
    }
  }
}

void Controller::logParameters(const std::string& clientLogoUrl) {
  for (const std::string& line : GateParamLogLines(*state_.params(), clientLogoUrl)) parts_.log->Info(line);
}

void Controller::startDisplay(const std::string& clientLogoUrl) {
  ApiUI& ui = *parts_.ui;
  const auto gate = state_.gate();
  ui.SetVersion(kVersion);
  ui.SetMonitorStateGetter([this] { return state_.flag().GetMonitorState(); });
  if (state_.flag().GetMonitorState()) {
    // Read on the watcher's thread: a snapshot, so a property update never
    // tears the text.
    parts_.modeWatcher = StartModeWatcher(ui, [this] { return state_.gate()->DarkModeTime; });
    RefreshAdsConfig(ui, *gate, parts_.log);
    ui.SetAdsStatus(gate->ShowAds);
    ui.SetAdsWidth(gate->AdsWidth);
    ui.SetAdsHeight(gate->AdsHeight);
  }
  // The display may come up long after the controller: keep trying.
  tasks_.Spawn([this, clientLogoUrl] {
    ApiUI& display = *parts_.ui;
    for (;;) {
      display.SetLogoUrl(display.GetIsKivoLogo() ? clientLogoUrl : "");
      (void)display.Config();
      Error err = display.Standby();
      if (!err) return;
      parts_.log->Warnf("UI Standby failed: %v. Retrying in 30s...", err);
      if (!tasks_.SleepFor("display.standby_retry", 30s)) return;
    }
  });
}

void Controller::startGpio(const Board& board) {
  auto [block, blockErr] = board.openGpio();
  if (blockErr) {
    parts_.log->Errorf("%v", blockErr);
    exitProcess(1);
  }
  auto [handler, err] = NewGpioHandler(*state_.pinout(), std::move(block), clock(),
                                       board.env.Rooted(kDeviceTreeCompatiblePath));
  if (err) {
    parts_.log->Errorf("%v", err);
    exitProcess(1);
  }
  parts_.gpioHandler = std::move(handler);
  registerGpioHandlers();
  gpioThread_ = parts_.executor->StartThread("gpio-poll",
                                             [h = parts_.gpioHandler](std::stop_token stop) { h->Run(stop); });
  if (!gpioThread_) {
    parts_.log->Error("cannot start the GPIO poll loop");
    exitProcess(1);
  }
}

void Controller::setupTracking() {
  state_.ResetTracking();
  state_.SetTrackingLogger(parts_.log);
  const std::string ownGateId = state_.gate()->GateID;
  state_.UpdateTracking([&](LifeCycleTracking& tracking) {
    tracking.GateId = ownGateId;
    tracking.LocationId = std::to_string(config_.Location);
    // The send runs on a task of the tracking record's own; it reaches the
    // controller only while the controller is up.
    // The record's task may outlive the controller: the guard is held by the
    // handler itself, and `this` is touched only inside it.
    tracking.senderHandler = [this, run = tasks_.GuardedRunner()](
                                 const std::string& id, const std::string& gateId, const std::string& code,
                                 const std::string& order, const std::string& description) -> Error {
      Error result = Err("controller stopped");
      (void)run([&] {
        result = help_->sendTrackingHandler(
            {.TrackingID = id, .GateID = gateId, .TrackingCode = code, .Order = order, .Description = description});
      });
      return result;
    };
  });
}

void Controller::setupPrinter() {
  // Made from the board at start-up, or handed in by a test.
  if (!parts_.printer) return;
  const auto pinout = state_.pinout();
  parts_.printer->SetVID(pinout->PrinterVID);
  parts_.printer->SetPID(pinout->PrinterPID);
}

void Controller::registerGpioHandlers() {
  GpioHandler& h = *parts_.gpioHandler;
  auto wire = [this](void (BarrierFlow::*handler)()) {
    return tasks_.Guarded([this, handler] { (barrier_.get()->*handler)(); });
  };
  h.OnLimitDownFallState(wire(&BarrierFlow::limitDownFallHandler));
  h.OnLimitDownRiseState(wire(&BarrierFlow::limitDownRiseHandler));
  h.OnLimitTopFallState(wire(&BarrierFlow::limitTopFallHandler));
  h.OnLimitTopRiseState(wire(&BarrierFlow::limitTopRiseHandler));
  h.OnLoop1FallState(wire(&BarrierFlow::loop1FallHandler));
  h.OnLoop1RiseState(wire(&BarrierFlow::loop1RiseHandler));
  h.OnLoop2FallState(wire(&BarrierFlow::loop2FallHandler));
  h.OnLoop2RiseState(wire(&BarrierFlow::loop2RiseHandler));
  if (Maintenance* m = parts_.maintenance.get()) {
    h.OnIndicatorState(tasks_.GuardedArgs<bool, bool, bool, bool, bool, bool>(
        std::function<void(bool, bool, bool, bool, bool, bool)>(
            [m](bool loop1, bool loop2, bool emergency, bool ticket, bool limitUp, bool limitDown) {
              m->indicatorHandler(loop1, loop2, emergency, ticket, limitUp, limitDown);
            })));
  }
  if (state_.flag().GetEmergencyButtonState())
    h.OnEmergencyButtonState(tasks_.Guarded([this] { help_->emergencyButtonHandler(); }));
  if (state_.flag().GetTicketButtonState())
    h.OnTicketButtonState(tasks_.Guarded([this] { entry_->ticketButtonHandler(); }));
}

void Controller::setupCycleMonitor() { barrier_->createCycleMonitor(state_.gate()->MaxLifeCycleDuration); }

bool Controller::setupPromptPlayer() {
  // The player is made from the board at start-up, or handed in by a test.
  if (!parts_.audio) return true;
  if (!parts_.runAudio) parts_.runAudio = [player = parts_.audio](const std::string& file) { player->Run(file); };
  if (!state_.flag().GetSpeakerState()) return true;
  Error err = parts_.audio->Initialize([display = parts_.ui](const std::string& message, const std::string& code,
                                                             const std::string& icon) {
    return display->Alert(message, code, icon);
  });
  if (!err) return true;
  const std::string type = "emergency_speakerdisconnected";
  if (help_->askHelp({.Type = type,
                      .TitleFormat = "Speaker tidak terhubung pada %s %s",
                      .MessageFormat = "Segera lakukan pengecekan pada %s %s",
                      .Date = GetTimeStr()})) {
    parts_.log->Errorf("Help sent. ask type: %s", type);
    return false;
  }
  parts_.log->Infof("Help sent. ask type: %s success", type);
  return true;
}

void Controller::startQrScanner(const Board& board) {
  if (!state_.flag().GetQRScannerState()) return;
  if (!parts_.qrScanner)
    parts_.qrScanner = std::make_shared<QrScanner>(QrScannerConfigFrom(*state_.pinout()), board.usb, clock());
  QrScanner& scanner = *parts_.qrScanner;
  // Both run only while the controller is up: codes on tasks of their own,
  // the loss on the scanner's reader (it reopens once the handler returns).
  scanner.OnQrCode(tasks_.GuardedArgs<const std::string&>(
      std::function<void(const std::string&)>([this](const std::string& code) { qr_->qrHandler(code); })));
  scanner.OnScannerLost(tasks_.GuardedArgs<const std::string&>(
      std::function<void(const std::string&)>([this](const std::string& reason) { qr_->scannerLostHandler(reason); })));
  scanner.Start();
}

void Controller::setupFailedTransactionLog() {
  if (!parts_.logCSVService)
    parts_.logCSVService = std::make_shared<LogCSVService>(CardFlow::kFailedTransactionFile, parts_.log);
  parts_.logCSVService->RemoveLeftovers();
}

bool Controller::startPaymentSession() {
  const auto gate = state_.gate();
  // An entry gate takes cards through the NFC service and the local API.
  if (TypeOf(*gate) != GateType::Out || gate->STIDisable || !state_.flag().GetEmoneyScannerState()) return true;
  const auto pinout = state_.pinout();
  // The reader's receive task reports line failures; once the controller is
  // taken down (tests) they are ignored.
  auto errorCb = tasks_.GuardedArgs<const Error&>(
      std::function<void(const Error&)>([this](const Error& e) { card_->paymentSerialErrorHandler(e); }));
  auto [sti, err] = STI::Initialize(
      pinout->STIKey, pinout->STIPort, errorCb, [this] { return state_.LprDetected(); },
      [display = parts_.ui](const std::string& message, const std::string& code, const std::string& icon) {
        return display->Alert(message, code, icon);
      },
      [this](const std::string& file) {
        if (parts_.runAudio) parts_.runAudio(file);
      });
  if (err || !sti) {
    // The line's failure handler has already called an operator and ended
    // the process when the port could not be opened.
    if (card_->serialExitRequested()) return false;
    const std::string type = "emergency_emoneyscannerdisconnected";
    if (help_->askHelp({.Type = type,
                        .TitleFormat = "Emoney scanner tidak terhubung pada %s %s",
                        .MessageFormat = "Segera lakukan pengecekan pada %s %s",
                        .Date = GetTimeStr()})) {
      parts_.log->Errorf("Help sent. ask type: %s", type);
      return false;
    }
    parts_.log->Infof("Help sent. ask type: %s success", type);
    (void)tasks_.SleepFor("emoney.restart_pause", 100ms);
    endProcess(1);
    return false;
  }
  sti->OnSetSaveFile([log = parts_.log](const std::vector<uint8_t>& data, const std::string& path) {
    return SaveFileCsv(data, path, log);
  });
  sti->SetLoopReader([this] { return barrier_->loop1Occupied(); });
  sti->SetReadcardCallback([this](const std::string& type, const std::string& number, uint32_t balance) {
    card_->stiOut(type, number, balance);
  });
  sti->SetDeductCallback([this](const std::string& type, const std::string& number, uint32_t balance,
                                const std::string& settlement, const CardError& e) {
    card_->stiDeductHandler(type, number, balance, settlement, e);
  });
  sti->SetReadTransactionStatus([this] { return state_.flag().GetTransactionStatus(); });
  // Asked of the session before the record's lock is taken.
  const std::string tid = sti->GetTID();
  const std::string mid = sti->GetMID();
  state_.Update(GateState::Record::Vehicle, [&](Transaction& t) {
    t.TID = tid;
    t.MID = mid;
  });
  sti->SetTempTransaction([this] { return card_->getTemporaryData(); });
  // Every deduction is noted in the working folder before it is sent.
  auto journal = std::make_shared<PaymentJournal>(PaymentJournal::kFileName, parts_.log);
  if (Error e = journal->Load()) parts_.log->Errorf("payment journal: %v", e);
  InstallFaultInjection();
  sti->SetJournal(journal, [this] { return card_->deductContext(); });
  card_->setJournal(journal);
  cardSession_->setSession(sti);
  // Ends with the controller (tests); production runs it for the process's
  // life. What a crash left half done is finished before the first step.
  tasks_.Spawn([this, session = sti, stop = tasks_.StopToken()] {
    card_->recoverPayments();
    session->Run(stop);
  });
  return true;
}

void Controller::registerApiCallbacks() {
  // The controller operations behind the local API are wired here as they
  // are built; an unset slot answers as the route documents.
  ApiServer& server = *parts_.apiServer;
  if (parts_.maintenance) parts_.maintenance->RegisterApiHandlers(server);
  operator_->RegisterApiHandlers(server);
  if (parts_.intercom) {
    server.onIntercomEventHandler = [intercom = parts_.intercom](const IntercomEventRequest& req) {
      return intercom->intercomEventHandler(req.SdpOffer);
    };
  }
}

void Controller::createMaintenance(const BenchEnv& env) {
  MaintenanceDeps deps;
  deps.log = parts_.log;
  deps.clock = parts_.clock;
  deps.executor = parts_.executor;
  deps.ui = parts_.ui;
  deps.cloud = parts_.apiClient;
  deps.flag = &state_.flag();
  deps.gate = [this] { return *state_.gate(); };
  deps.checkInternet = [this] { return help_->checkInternetConnection(); };
  deps.vehicleAtLoop1 = [this] { return barrier_->loop1Occupied(); };
  deps.printerConnected = [this] { return parts_.printer && parts_.printer->CheckConnection(); };
  deps.exitProcess = [this](int status) { endProcess(status); };
  deps.root = env.root;
  deps.feStartScriptUrl = env.feStartScriptUrl;
  parts_.maintenance = std::make_shared<Maintenance>(std::move(deps));
}

void Controller::applyLockState() {
  const auto gate = state_.gate();
  parts_.log->Info("Gate Lock State: " + LogSafe(gate->GateLockState));
  const GateLock lock = ParseGateLock(gate->GateLockState);
  state_.flag().SetGateLockState(lock);
  if (lock == GateLock::Lock) {
    state_.flag().SetGatePosition(GatePosition::Opening);
    parts_.gpioHandler->OpenGate();
  }
}

}  // namespace manless
