// The single completion point and the single reset point of a vehicle cycle.
#pragma once

#include "controller/gate_state.h"

namespace manless {

class Controller;

class CompletionFlow {
 public:
  explicit CompletionFlow(Controller& c) : c_(c) {}

  // Completes the passage of `cycle`: opens the barrier, greets the driver,
  // marks the transaction done. False (and nothing done) when that cycle has
  // already ended.
  bool transactionSuccess(const Cycle& cycle);
  // The same for the cycle running now (operator commands).
  bool transactionSuccess();
  // Ends the vehicle cycle: standby screen, records and flags emptied, the
  // cycle's in-flight calls cancelled.
  void resetControl();

 private:
  Controller& c_;
};

}  // namespace manless
