// Operator help: the help button, help requests raised by the controller, the
// passage tracking code and milestones, the connectivity check and the
// waiting watch shown while a cloud answer is late.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "cloud/client.h"
#include "controller/flow_context.h"
#include "controller/flow_ports.h"
#include "controller/gate_state.h"
#include "controller/waiting_watch.h"
#include "foundation/error.h"

namespace manless {

class HelpFlow : public OperatorCall {
 public:
  // Shows the amount due again under a message, for the vehicle of a cycle
  // (the QRIS flow's payment screen; the controller wires it).
  using ShowParkingRate = std::function<void(const std::string& message, const Cycle& cycle)>;

  HelpFlow(FlowContext& ctx, ShowParkingRate showParkingRate)
      : ctx_(ctx), showParkingRate_(std::move(showParkingRate)) {}

  void emergencyButtonHandler();

  Error askHelp(const HelpCall& call) override;
  // "Help sent. ask type: %s status: success|failed".
  void logHelpResult(const std::string& type, const Error& err) override;

  // Tracking: a new code for the passage, and the milestones reached.
  void generateTrackingCode() override;
  // The caller holds the tracking record's mutex.
  void newTrackingCodeLocked(LifeCycleTracking& tracking) override;
  void reachMilestoneLocked(LifeCycleTracking& tracking, int order) override;
  static std::string generateRandomStr(const std::string& init, int n);
  Error sendTrackingHandler(const LifeCycleTrackingRequest& milestone);

  bool checkInternetConnection();

  // Starts the waiting watch ("911" alert every serverTimeoutTime seconds)
  // for a step of `cycle`; it ends with the signal, the cycle or the
  // controller.
  WaitingWatch startWaitingWatch(const Cycle& cycle) override;

 private:
  std::string gateText(const char* format) const;

  FlowContext& ctx_;
  ShowParkingRate showParkingRate_;
};

}  // namespace manless
