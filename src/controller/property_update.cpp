// The remote property update: the cloud pushes changed gate parameters
// instead of waiting for the next start. The update is applied to a private
// copy of the parameter records and published as one snapshot; only then are
// the values passed on to the parts that keep their own copy, each from that
// snapshot.
#include "controller/cycle_monitor.h"
#include "controller/operator_flow.h"
#include "server/gate_property_update.h"

namespace manless {

Result<int> OperatorFlow::updatePropertyHandler(const UpdatePropertyRequest& req) {
  GateState& s = ctx_.state();
  GatePropertyChanges changes;
  {
    std::lock_guard<std::mutex> l(paramsMu_);
    (void)s.UpdateParameters([&](GateParams& next) {
      if (!PropertyUpdateAddressed(next.gate, req.LocationID, req.Data, ctx_.log())) return false;
      changes = applyProperties(next, req.Data, ctx_.log());
      return changes.Count() > 0;
    });
  }
  // Passed on outside the parameter lock: the display may take seconds to
  // answer, and the lock command must not wait for it. Updates pass their
  // values on one at a time, each from the records in force when it runs, so
  // the last one leaves every part with the newest values.
  std::lock_guard<std::mutex> l(effectsMu_);
  runPropertyEffects(*s.params(), changes);
  return {changes.Count(), std::nullopt};
}

void OperatorFlow::runPropertyEffects(const GateParams& now, const GatePropertyChanges& changes) {
  ControllerParts& parts = ctx_.parts();
  const Gate& gate = now.gate;
  const Pinout& pinout = now.pinout;
  for (ParamEffect effect : changes.effects) {
    switch (effect) {
      case ParamEffect::None:
        break;
      case ParamEffect::CloudBridgeUrl:
        if (parts.apiClient) parts.apiClient->SetBridgeBaseUrl(gate.BridgeBaseUrl);
        break;
      case ParamEffect::CycleMonitorTimeout:
        // Taken by the next vehicle's monitor.
        if (CycleMonitor* monitor = barrier_.cycleMonitor()) monitor->SetTimeout(gate.MaxLifeCycleDuration);
        break;
      case ParamEffect::LockState:
        ctx_.state().flag().SetGateLockState(ParseGateLock(gate.GateLockState));
        if (ParseGateLock(gate.GateLockState) == GateLock::Lock) {
          // A locked gate stands open.
          ctx_.state().flag().SetGatePosition(GatePosition::Opening);
          if (parts.gpioHandler) parts.gpioHandler->OpenGate();
        }
        break;
      case ParamEffect::DisplayBaseUrl:
        if (parts.ui) parts.ui->SetBaseUrl(gate.UiBaseUrl);
        break;
      case ParamEffect::CloudBaseUrl:
        if (parts.apiClient) parts.apiClient->SetBaseUrl(gate.BaseUrl);
        break;
      case ParamEffect::DisplayRefresh:
        if (parts.ui) {
          ApiUI& ui = *parts.ui;
          ui.SetAdsStatus(gate.ShowAds);
          ui.SetAdsWidth(gate.AdsWidth);
          ui.SetAdsHeight(gate.AdsHeight);
          (void)ui.Config();
          (void)ui.RefreshCurrentUI();
        }
        break;
      case ParamEffect::GpioLoop2Debouncing:
        if (parts.gpioHandler) parts.gpioHandler->SetLoop2DebouncingTime(pinout.Loop2DebouncingTime);
        break;
      case ParamEffect::GpioRelayOpen:
        if (parts.gpioHandler) parts.gpioHandler->SetRelayOpenDuration(pinout.RelayOpenDuration);
        break;
      case ParamEffect::GpioRelayClose:
        if (parts.gpioHandler) parts.gpioHandler->SetRelayCloseDuration(pinout.RelayCloseDuration);
        break;
    }
  }
}

}  // namespace manless
