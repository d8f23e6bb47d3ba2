// QRIS at an exit: the generation of the payment string (a few attempts,
// superseded by a newer generation, stopped at completion and reset), the
// payment screen shown again with it, and the payment-status checker that
// polls the cloud and completes the exit once the payment is confirmed.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include "cloud/client.h"
#include "controller/card_session.h"
#include "controller/flow_context.h"
#include "controller/flow_ports.h"
#include "controller/gate_state.h"
#include "foundation/clock.h"

namespace manless {

class QrisFlow : public QrisPayment {
 public:
  // The cloud request of a generation; by default the cloud client's
  // GenerateQRIS. It must end at once when its token is stopped.
  using GenerateRequest = std::function<GenerateQRISResult(std::stop_token, const std::string& trxId,
                                                           const std::string& gateId, const std::string& date)>;

  static constexpr int kGenerateAttempts = 5;
  static constexpr std::chrono::milliseconds kGenerateRetryDelay{500};
  // The checker's period when the gate parameter gives none.
  static constexpr std::chrono::seconds kDefaultCheckPeriod{5};

  QrisFlow(FlowContext& ctx, Barrier& barrier, Completion& completion, CardSession& cards);

  // One generation for the vehicle of `cycle`, on the calling thread. Ends
  // when `gateOutState` is no longer idle or `loop1State` false before an
  // attempt; `eWalletState` shows the insufficient e-wallet headline.
  void generateQRIS(const Cycle& cycle, const std::function<State()>& gateOutState,
                    const std::function<bool()>& loop1State, bool eWalletState);
  // The same on a background task, with the gate-out state and loop 1 as
  // its stop conditions.
  void startGenerateQRIS(const Cycle& cycle, bool eWalletState) override;
  // Stops the running generation; a result already on its way is dropped.
  void stopGenerateQRIS(const std::string& reason);

  // Shows the amount due again under `message`, with the QRIS known (or a
  // new generation while none is).
  void showParkingRate(const std::string& message, const Cycle& cycle);

  // Polls the payment status of `trxID` once a period (ManlessDelayCheckXendit
  // seconds) for the vehicle of `cycle`, replacing a running checker.
  // Not started once that vehicle's cycle has ended (a late starter must not
  // end the next vehicle's checker).
  void startXenditChecker(const std::string& trxID, const Cycle& cycle) override;
  // Cancels a running checker (reset).
  void stopXenditChecker();

  void setGenerateQRISRequest(GenerateRequest request);

 private:
  struct Checker;
  void runChecker(const std::shared_ptr<Checker>& checker);
  // One status check; true when the checker must end.
  bool checkStatus(const std::shared_ptr<Checker>& checker);
  // Completes the exit of a confirmed payment; true when the checker ends.
  bool completePaid(const std::shared_ptr<Checker>& checker);
  void endChecker(const std::shared_ptr<Checker>& checker);
  void showQris(const Cycle& cycle, bool eWalletState);
  Clock::Duration checkPeriod();

  FlowContext& ctx_;
  Barrier& barrier_;
  Completion& completion_;
  CardSession& cards_;

  std::mutex generateQRISMu_;
  std::shared_ptr<std::stop_source> generateQRISCancel_;  // none: no generation runs
  uint64_t generateQRISGeneration_ = 0;
  GenerateRequest generateQRISRequest_;

  std::mutex xenditCancelMu_;
  std::shared_ptr<Checker> xenditChecker_;  // none: no checker runs
  std::atomic<bool> periodWarned_{false};
};

}  // namespace manless
