// The physical side of a passage: loop and limit-switch handlers, opening and
// closing the barrier with watches on its limit switches, and the cycle
// monitor with its alarm.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "controller/cycle_monitor.h"
#include "controller/flow_context.h"
#include "controller/flow_ports.h"

namespace manless {

// What the barrier's edges start above it; the controller wires both.
struct BarrierEvents {
  // A vehicle stands on loop 1 and is to be recognised (the plate check).
  std::function<void()> vehicleArrived;
  // The vehicle left without completing, or passed and the barrier is down:
  // its cycle ends (the reset).
  std::function<void()> cycleEnded;
};

class BarrierFlow : public Barrier, public LoopEdges {
 public:
  BarrierFlow(FlowContext& ctx, OperatorCall& help, Prompts& prompts, BarrierEvents events);
  ~BarrierFlow();
  BarrierFlow(const BarrierFlow&) = delete;
  BarrierFlow& operator=(const BarrierFlow&) = delete;

  // Edge handlers (each runs on its own task).
  void loop1FallHandler() override;
  void loop1RiseHandler() override;
  void loop2FallHandler() override;
  void loop2RiseHandler() override;
  void limitTopFallHandler();
  void limitTopRiseHandler();
  void limitDownFallHandler();
  void limitDownRiseHandler();

  // Pulses relay 1 and watches the upper switch.
  void openGate() override;
  void openGate(const Cycle& cycle) override;
  // Pulses relay 2, watches the lower switch and loop 2 while closing.
  void closeGate() override;
  // Calls an operator when the barrier is still not down after
  // `limitSeconds` (the open-too-long watch).
  void closeGateHelp(int64_t limitSeconds);

  // A vehicle stands on loop 1 (physical or camera loop).
  bool loop1Occupied() const override;

  // The cycle monitor (start-up creates it with MaxLifeCycleDuration).
  void createCycleMonitor(int64_t timeoutSeconds);
  CycleMonitor* cycleMonitor() override { return cycleMonitor_.get(); }
  void monitorStart();
  // The vehicle on loop 1 is processed afresh: monitor, tracking code and,
  // through `vehicleArrived`, the plate check.
  void checkNextVehicle() override;
  void monitorStop(const std::string& reason) override;
  // Ends the monitor for good (the controller is taken down).
  void shutdown();

  // How long the arm may take to reach a limit switch before an operator is
  // called.
  void setBarrierMoveLimit(std::chrono::milliseconds limit) { barrierMoveLimit_ = limit; }

 private:
  // One running watch per kind: a newer watch of the same kind ends the
  // older one, so a broken switch never adds a watch per vehicle.
  enum WatchKind { kWatchOpen, kWatchClose, kWatchLoop2, kWatchOpenTooLong, kWatchKinds };
  std::stop_token startWatch(WatchKind kind);

  void watchLimit(bool upper, std::stop_token stop);
  void watchLoop2WhileClosing(std::stop_token stop);
  void cycleMonitorAlarm(int64_t timeout);

  FlowContext& ctx_;
  OperatorCall& help_;
  Prompts& prompts_;
  BarrierEvents events_;
  std::unique_ptr<CycleMonitor> cycleMonitor_;
  std::chrono::milliseconds barrierMoveLimit_{10000};

  std::mutex watchMu_;
  std::stop_source watches_[kWatchKinds];
  // An operator was called for an arm that has not reached that switch
  // since: a newer watch does not call again.
  bool failedOpenReported_ = false;
  bool failedCloseReported_ = false;
};

}  // namespace manless
