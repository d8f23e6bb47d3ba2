// Operator help: the help button, help requests raised by the controller, the
// passage tracking code and milestones, the connectivity check and the
// waiting watch shown while a cloud answer is late.
#pragma once

#include <string>

#include "cloud/client.h"
#include "controller/gate_state.h"
#include "controller/waiting_watch.h"
#include "foundation/error.h"

namespace manless {

class Controller;

// A help request raised by the controller. The title and message are formats
// filled with the gate's Name and LocationName.
struct HelpCall {
  std::string Type{};
  const char* TitleFormat = "";
  const char* MessageFormat = "";
  std::string Lpr{};
  std::string TicketID{};
  std::string TransactionID{};
  std::string Date{};
};

class HelpFlow {
 public:
  explicit HelpFlow(Controller& c) : c_(c) {}

  void emergencyButtonHandler();

  Error askHelp(const HelpCall& call);
  // "Help sent. ask type: %s status: success|failed".
  void logHelpResult(const std::string& type, const Error& err);

  // Tracking: a new code for the passage, and the milestones reached.
  void generateTrackingCode();
  // The caller holds the tracking record's mutex.
  void newTrackingCodeLocked(LifeCycleTracking& tracking);
  void reachMilestoneLocked(LifeCycleTracking& tracking, int order);
  static std::string generateRandomStr(const std::string& init, int n);
  Error sendTrackingHandler(const LifeCycleTrackingRequest& milestone);

  bool checkInternetConnection();

  // Starts the waiting watch ("911" alert every serverTimeoutTime seconds)
  // for a step of `cycle`; it ends with the signal, the cycle or the
  // controller.
  WaitingWatch startWaitingWatch(const Cycle& cycle);

 private:
  std::string gateText(const char* format) const;

  Controller& c_;
};

}  // namespace manless
