// The plate check: asks the cloud to recognise the vehicle on loop 1, keeps
// the answer in the vehicle record and tells the driver what to do next.
#pragma once

#include <string>

#include "cloud/cloud_error.h"
#include "controller/flow_context.h"
#include "controller/flow_ports.h"
#include "controller/gate_state.h"

namespace manless {

class LprFlow {
 public:
  LprFlow(FlowContext& ctx, Barrier& barrier, OperatorCall& help, Prompts& prompts)
      : ctx_(ctx), barrier_(barrier), help_(help), prompts_(prompts) {}

  // Claims the plate-check step of the current vehicle cycle and runs it.
  void checkLPR();
  // Shows and plays the outcome of a backend code (other errors change
  // nothing: the passage goes on by credential or operator); its step-state changes
  // and screens belong to `cycle` and are dropped once that has ended.
  void lprErrorHandler(const CloudError& err, const Cycle& cycle);

 private:
  FlowContext& ctx_;
  Barrier& barrier_;
  OperatorCall& help_;
  Prompts& prompts_;
};

}  // namespace manless
