// The physical side of a passage: loop and limit-switch handlers, opening and
// closing the barrier with watches on its limit switches, and the cycle
// monitor with its alarm.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "controller/cycle_monitor.h"

namespace manless {

class Controller;

class BarrierFlow {
 public:
  explicit BarrierFlow(Controller& c);
  ~BarrierFlow();
  BarrierFlow(const BarrierFlow&) = delete;
  BarrierFlow& operator=(const BarrierFlow&) = delete;

  // Edge handlers (each runs on its own task).
  void loop1FallHandler();
  void loop1RiseHandler();
  void loop2FallHandler();
  void loop2RiseHandler();
  void limitTopFallHandler();
  void limitTopRiseHandler();
  void limitDownFallHandler();
  void limitDownRiseHandler();

  // Pulses relay 1 and watches the upper switch.
  void openGate();
  // Pulses relay 2, watches the lower switch and loop 2 while closing.
  void closeGate();
  // Calls an operator when the barrier is still not down after
  // `limitSeconds` (the open-too-long watch).
  void closeGateHelp(int64_t limitSeconds);

  // A vehicle stands on loop 1 (physical or camera loop).
  bool loop1Occupied() const;

  // The cycle monitor (start-up creates it with MaxLifeCycleDuration).
  void createCycleMonitor(int64_t timeoutSeconds);
  CycleMonitor* cycleMonitor() { return cycleMonitor_.get(); }
  void monitorStart();
  void monitorStop(const std::string& reason);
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
  void checkNextVehicle();

  Controller& c_;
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
