// What every flow shares: the gate's state, the parts, the task guard of the
// controller's background work, and the way the process ends. The controller
// owns all of it and hands each flow this one object; flows never see the
// controller itself.
#pragma once

#include <functional>
#include <utility>

#include "controller/gate_state.h"
#include "controller/parts.h"
#include "controller/tasks.h"

namespace manless {

class FlowContext {
 public:
  FlowContext(GateState& state, ControllerParts& parts, Tasks& tasks, std::function<void(int)> endProcess)
      : state_(state), parts_(parts), tasks_(tasks), endProcess_(std::move(endProcess)) {}
  FlowContext(const FlowContext&) = delete;
  FlowContext& operator=(const FlowContext&) = delete;

  GateState& state() { return state_; }
  ControllerParts& parts() { return parts_; }
  Tasks& tasks() { return tasks_; }
  Clock& clock() { return *parts_.clock; }
  const Logger& log() const { return parts_.log; }
  // Ends the process with `status` so that the service manager starts it
  // again (the controller's exit path).
  void endProcess(int status) { endProcess_(status); }

 private:
  GateState& state_;
  ControllerParts& parts_;
  Tasks& tasks_;
  std::function<void(int)> endProcess_;
};

}  // namespace manless
