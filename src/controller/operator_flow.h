// Remote operation through the local API: an operator (the monitoring
// application or the cloud bridge) or a computer-vision loop detector takes
// over a step the gate could not finish by itself. Each command checks that
// it fits the gate's state, changes the shared records and starts the same
// follow-up steps the gate's own handlers use. The remote property update
// (property_update.cpp) lives here too: it is the other writer of the gate
// parameters and of the lock state.
//
// Every callback runs on a server worker. An error's text is the route's
// answer message; none means success.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "controller/card_session.h"
#include "controller/flow_context.h"
#include "controller/flow_ports.h"
#include "controller/gate_state.h"
#include "foundation/error.h"
#include "server/api_server.h"

namespace manless {

// An operator command whose vehicle cycle was reset (the vehicle left, or
// another command came) between its checks and its change: nothing changed.
inline constexpr const char* kCycleEnded = "the vehicle's transaction has ended, please retry";
// How long a reset or close waits for the outcome of a deduct attempt in
// progress before it is refused.
inline constexpr std::chrono::seconds kDebitWait{5};

class OperatorFlow {
 public:
  OperatorFlow(FlowContext& ctx, Barrier& barrier, LoopEdges& loops, Prompts& prompts, Completion& completion,
               QrisPayment& qris, ExitRate& rate, CardSession& cards);

  // Stores every callback below into its slot of `server` (start-up stage
  // 31). Each runs inside the controller's task guard: once the controller is
  // taken down (tests) a request is answered "controller stopped".
  void RegisterApiHandlers(ApiServer& server);

  // set_lpr: the plate result supplied by an operator; at an exit gate with
  // card payments the card session goes back to reading cards.
  Error serverSetLprHandler(const SetLprStateRequest& req);
  // set_state: "open" completes the passage by hand, "close" ends it.
  Error serverSetGateState(const SetGateStateRequest& req);
  // set_lock_state: "lock" or "unlock", kept until the next start.
  Error serverSetGateLockState(const SetLockGateRequest& req);
  // set_nfc: a card read by the NFC service; entry and exit gate forms
  // (the slot picks one by the gate's type).
  Error serverNfcInHandler(const SetNFCRequest& req);
  Error serverNfcOutHandler(const SetNFCRequest& req);
  // set_nfc_status: the card-reader service reports it is alive.
  Error serverUpdateNfcStatusHandler(const UpdateNFCStatusRequest& req);
  // reset_transaction: the vehicle's books are emptied and a waiting vehicle
  // checked afresh.
  Error serverResetTransaction(const ResetTransactionRequest& req);
  // logger: the journal of the service for a period.
  Result<std::string> serverGetLogHandler(const GetLogRequest& req);
  // restart_service: answers at once; the process ends with status 0 about a
  // second later and the service manager starts it again.
  Error serverRestartServiceHandler();
  // get_gate_state: barrier position and lock state.
  Result<GateStateInfo> serverGetGateStateHandler();
  // cv_loop_event / cv_loop_state: the camera's loops.
  Error cvasLoopEventhandler(const CVLoopEventRequest& req);
  Error cvasLoopStateHandler(const CVLoopStateRequest& req);
  // check-vehicle-lock: the member application's lock on the vehicle.
  Error vehicleLockCheckHandler(const VehicleLockCheckRequest& req);
  // manless-version: the gate and the versions of the version file.
  Result<ManlessVersionInfo> getManlessVersionHandler();
  // update-property: the number of changed parameters (never an error).
  Result<int> updatePropertyHandler(const UpdatePropertyRequest& req);
  // set_parking_rate: the rate of the vehicle at an exit; an amount due
  // shows the payment, none completes the exit (parking_rate_command.cpp).
  Error serverSetParkingRateHandler(const SetParkingRateRequest& req);

  // How the process ends (the controller's exit path; tests record instead).
  void SetExitProcess(std::function<void(int)> exitProcess);
  // Where the lock command rewrites the configuration ("config.yaml") and
  // where the version file lies (".").
  void SetConfigPath(std::string path);
  void SetVersionDir(std::string dir);

 private:
  Error serverNfcHandler(const SetNFCRequest& req);
  // The checks both set_nfc forms share; true when the card goes on.
  bool nfcCardAccepted(const SetNFCRequest& req);
  void openByOperator(const Cycle& cycle, const SetGateStateRequest& req, double confidence);
  // Ends the vehicle cycle for a reset or close, refused with an answer
  // while an entry or exit is being registered or a card debited.
  Error resetByOperator(const char* what);
  void runPropertyEffects(const GateParams& now, const GatePropertyChanges& changes);
  struct OperatorRate;
  void operatorRatePayment(const OperatorRate& rate);
  void operatorRateAlreadyPaid(const Cycle& cycle);
  bool markRateChecked(const Cycle& cycle, std::string_view step);

  FlowContext& ctx_;
  Barrier& barrier_;
  LoopEdges& loops_;
  Prompts& prompts_;
  Completion& completion_;
  QrisPayment& qris_;
  ExitRate& rate_;
  CardSession& cards_;

  std::mutex hookMu_;
  std::function<void(int)> exitProcess_;
  std::string configPath_ = "config.yaml";
  std::string versionDir_ = ".";

  // The lock command and the property update both write the lock state and
  // the parameter records: one at a time. Never held across a call to
  // another part.
  std::mutex paramsMu_;
  // A property update passes its values on to other parts (the display among
  // them) after publishing them: one update at a time, so the parts never end
  // up holding an older value than the records.
  std::mutex effectsMu_;
};

}  // namespace manless
