// The single completion point and the single reset point of a vehicle cycle.
#pragma once

#include <functional>
#include <string>

#include "controller/card_session.h"
#include "controller/flow_context.h"
#include "controller/flow_ports.h"
#include "controller/gate_state.h"

namespace manless {

// The QRIS work an exit may still have running: the completion stops the
// generation, the reset stops it and the payment-status checker. It lives
// above the completion (its checker completes an exit), so the controller
// hands the completion these two calls when it wires the flows.
struct PendingQris {
  std::function<void(const std::string& reason)> stopGeneration;
  std::function<void()> stopChecker;
};

class CompletionFlow : public Completion {
 public:
  CompletionFlow(FlowContext& ctx, Barrier& barrier, OperatorCall& help, Prompts& prompts, CardSession& cards,
                 PendingQris qris)
      : ctx_(ctx), barrier_(barrier), help_(help), prompts_(prompts), cards_(cards), qris_(std::move(qris)) {}

  bool transactionSuccess(const Cycle& cycle) override;
  bool markComplete(const Cycle& cycle) override;
  void announceComplete(const Cycle& cycle) override;
  void resetControl() override;
  Flag::Busy resetControlUnlessBusy() override;

 private:
  // What follows the end of the cycle: standby, QRIS work stopped, tracking
  // code, monitor, card session, display memory check.
  void afterCycleEnd();

  FlowContext& ctx_;
  Barrier& barrier_;
  OperatorCall& help_;
  Prompts& prompts_;
  CardSession& cards_;
  PendingQris qris_;
};

}  // namespace manless
