// The gate controller: one owner of the shared state (GateState), the parts
// it works with (ControllerParts), and the flows that hold its behaviour, each
// in its own file:
//
//   BarrierFlow     loops, limit switches, opening and closing, watches
//   LprFlow         the plate check and its outcomes
//   EntryFlow       the ticket button, gate-in outcomes, printing
//   CompletionFlow  the single completion point and the single reset point
//   HelpFlow        the help button, help requests, tracking, waiting watch
//   Announcer       spoken prompts and plate read-outs
//   RateFlow        the exit's rate-check outcomes, free exit, exit report
//   QrisFlow        QRIS generation and the payment-status checker
//   QrFlow          QR tickets, cash codes and the scanner's loss
//   OperatorFlow    remote commands and property updates of the local API
//   CardFlow        prepaid cards: entry, exit, deduction, settlement
//
// Each flow is handed, through its constructor, the shared context
// (FlowContext: state, parts, tasks, log, clock) and the small interfaces of
// the flows below it that it uses (flow_ports.h); the prepaid-card side is
// one CardSession (card_session.h). Calls go one way: operator, QR and card
// -> entry, plate check and rate -> QRIS -> completion -> barrier, announcer,
// operator call and display. Where a call would go up (a loop edge starts the
// plate check, the barrier coming down ends the cycle, the completion stops
// the QRIS work, the help button redraws the payment screen, the card session
// passes a card the NFC service read on to the card flow) the controller
// hands the lower side a callback when it wires the flows here; no flow sees
// the controller. Start-up (Run) builds the parts from the board in its fixed
// order, wires the callbacks of the components and serves the local API for
// the life of the process.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "controller/board.h"
#include "controller/flow_context.h"
#include "controller/gate_state.h"
#include "controller/parts.h"
#include "controller/tasks.h"
#include "foundation/config.h"

namespace manless {

class BarrierFlow;
class LprFlow;
class EntryFlow;
class CompletionFlow;
class HelpFlow;
class Announcer;
class RateFlow;
class QrisFlow;
class QrFlow;
class OperatorFlow;
class CardFlow;
class ReaderCardSession;
struct Feature;

class Controller {
 public:
  Controller(Config config, ControllerParts parts);
  // Production never destroys the controller. Tests do: the destructor ends
  // the controller's watches and waits for its running tasks.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Start-up in its fixed order on `board`; returns only when the local API
  // stops serving. Ends the process itself (status 1) where a stage cannot
  // go on.
  void Run(const Board& board);

  // The start-up stages that need no peer, on parts already given and
  // parameters already set (tests build a controller this way):
  // failed-transaction log, tracking, printer ids, cycle monitor and prompt
  // player. False when the prompt
  // player stage ends start-up.
  [[nodiscard]] bool Assemble();
  // The GPIO wiring table (start-up registers it before the poll loop runs).
  void registerGpioHandlers();

  GateState& state() { return state_; }
  ControllerParts& parts() { return parts_; }
  Tasks& tasks() { return tasks_; }
  Clock& clock() { return *parts_.clock; }
  const Config& config() const { return config_; }
  const Logger& log() const { return parts_.log; }

  // Ends the process with `status` so that the service manager starts it
  // again (through parts().exitProcess when one is set).
  void endProcess(int status);

  // Each flow on its own, for tests that drive one handler directly. Nothing
  // in the controller's sources calls it: the flows reach each other only
  // through what the constructor wired.
  struct FlowsForTest {
    BarrierFlow& barrier;
    LprFlow& lpr;
    EntryFlow& entry;
    CompletionFlow& completion;
    HelpFlow& help;
    Announcer& announcer;
    RateFlow& rate;
    QrisFlow& qris;
    QrFlow& qr;
    OperatorFlow& operatorFlow;
    CardFlow& card;
  };
  FlowsForTest flowsForTest();

  // True once no controller task runs (tests wait for prompts and alerts).
  bool WaitTasksIdle(std::chrono::milliseconds timeout) { return tasks_.WaitIdle(timeout); }

 private:
  // Start-up stages, in their order.
  void initFlag();
  void applyFeatures(const std::vector<Feature>& features);
  void logParameters(const std::string& clientLogoUrl);
  void startDisplay(const std::string& clientLogoUrl);
  void createMaintenance(const BenchEnv& env);
  void setupTracking();
  void setupPrinter();
  void startGpio(const Board& board);
  void setupCycleMonitor();
  bool setupPromptPlayer();
  void startQrScanner(const Board& board);
  void setupFailedTransactionLog();
  // False when start-up must stop (the reader cannot start).
  bool startPaymentSession();
  void registerApiCallbacks();
  void applyLockState();
  [[noreturn]] void exitProcess(int status);

  Config config_;
  ControllerParts parts_;
  GateState state_;
  Tasks tasks_;
  std::shared_ptr<Executor::Thread> gpioThread_;  // the GPIO poll loop, stopped first on the way down
  FlowContext ctx_;
  // In the order they are built: each takes the ones before it.
  std::unique_ptr<Announcer> announcer_;
  std::unique_ptr<HelpFlow> help_;
  std::unique_ptr<BarrierFlow> barrier_;
  std::unique_ptr<ReaderCardSession> cardSession_;
  std::unique_ptr<CompletionFlow> completion_;
  std::unique_ptr<QrisFlow> qris_;
  std::unique_ptr<LprFlow> lpr_;
  std::unique_ptr<EntryFlow> entry_;
  std::unique_ptr<RateFlow> rate_;
  std::unique_ptr<QrFlow> qr_;
  std::unique_ptr<CardFlow> card_;
  std::unique_ptr<OperatorFlow> operator_;
};

// Start-up in its fixed order on this process's board; returns only when the
// local API stops serving.
void NewController(const Config& config);

}  // namespace manless
