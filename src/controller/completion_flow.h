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

  // Completes the passage of `cycle`: opens the barrier, greets the driver,
  // marks the transaction done. False (and nothing done) when that cycle has
  // already ended.
  bool transactionSuccess(const Cycle& cycle) override;
  // The same for the cycle running now (operator commands).
  bool transactionSuccess();
  // Ends the vehicle cycle: standby screen, records and flags emptied, the
  // cycle's in-flight calls cancelled.
  void resetControl() override;

 private:
  FlowContext& ctx_;
  Barrier& barrier_;
  OperatorCall& help_;
  Prompts& prompts_;
  CardSession& cards_;
  PendingQris qris_;
};

}  // namespace manless
