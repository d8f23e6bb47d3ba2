// The gate parameters that the cloud pushes through the update-property route.
// Every member is optional text: absent or JSON null means "not supplied", and
// numbers and switches travel as strings too ("500", "true"). Which parameter
// each key updates, its label and its immediate effect come from the
// parameter table (foundation/gate_param_table.h).
//
// An update is decoded whole first (a member of the wrong JSON type refuses
// the body), then applied to a private copy of the parameters, which the
// caller publishes as one snapshot and only then runs the effects:
//
//   GatePropertyChanges changes;
//   auto now = store.Update([&](GateParams& next) {
//     if (!PropertyUpdateAddressed(next.gate, locationId, update, log)) return false;
//     changes = applyProperties(next, update, log);
//     return changes.Count() > 0;
//   });
//   for (ParamEffect e : changes.effects) ...   // with *now
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/error.h"
#include "foundation/gate_param_table.h"
#include "foundation/logger.h"

namespace manless {

struct GatePropertyUpdate {
  std::optional<std::string> GateID;
  std::optional<std::string> BridgeUrl;
  std::optional<std::string> MaxOpenedGateDuration;
  std::optional<std::string> MaxLifeCycleDuration;
  std::optional<std::string> GateLockState;
  std::optional<std::string> UiBaseUrl;
  std::optional<std::string> WebserverBaseUrl;
  std::optional<std::string> CheckLprDelay;
  std::optional<std::string> ManlessDelayCheckXendit;
  std::optional<std::string> HoGate;
  std::optional<std::string> Ip;
  std::optional<std::string> VersionUpdateUrl;
  std::optional<std::string> VersionService2UpdateUrl;
  std::optional<std::string> VersionFEUpdateUrl;
  std::optional<std::string> LightMode;
  std::optional<std::string> DarkMode;
  std::optional<std::string> ShowAds;
  std::optional<std::string> AdsWidth;
  std::optional<std::string> AdsHeight;
  std::optional<std::string> AdsStartDate;
  std::optional<std::string> AdsStopDate;
  std::optional<std::string> MainEngineBaseUrl;
  std::optional<std::string> MainEngineCheckDelay;
  std::optional<std::string> OTAFESchedule;
  std::optional<std::string> OTAFEDownload;
  std::optional<std::string> RestartFeDelay;
  std::optional<std::string> ClientLogoUrl;
  std::optional<std::string> PinoutLoop1;
  std::optional<std::string> PinoutLoop2;
  std::optional<std::string> PinoutLimitUp;
  std::optional<std::string> PinoutLimitDown;
  std::optional<std::string> PinoutRelay1;
  std::optional<std::string> PinoutRelay2;
  std::optional<std::string> PinoutRelay3;
  std::optional<std::string> PinoutRelay4;
  std::optional<std::string> PinoutRelay5;
  std::optional<std::string> PinoutEmergency;
  std::optional<std::string> PinoutTicket;
  std::optional<std::string> QREndpoint;
  std::optional<std::string> QRVID;
  std::optional<std::string> QRPID;
  std::optional<std::string> PrinterVID;
  std::optional<std::string> PrinterPID;
  std::optional<std::string> Loop2DebouncingTime;
  std::optional<std::string> RelayOpenDuration;
  std::optional<std::string> RelayCloseDuration;
};

// What a key of the update does.
enum class GatePropertyRole {
  Parameter,       // updates the parameter `param`
  Addressing,      // "gate_id": names the gate the update is meant for
  Ignored,         // "light_mode": accepted, not applied
  DisplayRefresh,  // "client_logo_url": not stored; where the display refresh runs
};

// One wire key, the member it fills and what it does.
struct GatePropertyKey {
  const char* key;
  std::optional<std::string> GatePropertyUpdate::*member;
  GatePropertyRole role = GatePropertyRole::Parameter;
  const GateParamDef* param = nullptr;  // role Parameter only
};

// All members in declaration order, which is also the order in which the
// update applies them.
const std::vector<GatePropertyKey>& GatePropertyUpdateKeys();

// The outcome of applying an update.
struct GatePropertyChanges {
  std::vector<GateParam> changed;    // parameters whose value changed, in update order
  std::vector<ParamEffect> effects;  // to run after publishing, in update order
  int Count() const { return static_cast<int>(changed.size()); }
  bool Changed(GateParam param) const;
};

// True when the update names this gate's location and gate id; otherwise it
// logs "Skip update: different location ID. gate=%d request=%d" or "Skip
// update: different gate ID. gate=%s request=%s" and returns false.
bool PropertyUpdateAddressed(const Gate& gate, int64_t locationId, const GatePropertyUpdate& update,
                             const Logger& log);

// Applies every supplied member to `params` in update order and logs each
// change ("<label> updated from <old> to <new>"). Texts replace the value;
// integers are decimal texts ("" changes nothing, a text that is no integer
// counts as 0); switches are true for "true" or "1". A duration out of range
// (a relay pulse must stay above 0) or that is no integer changes nothing
// and logs one warning. Never fails. The effects list holds
// the effect of each changed parameter that has one and, where
// "client_logo_url" stands, ParamEffect::DisplayRefresh when any of
// "show_ads", "ads_width", "ads_height" or "client_logo_url" was supplied.
GatePropertyChanges applyProperties(GateParams& params, const GatePropertyUpdate& update, const Logger& log);

// Fills `out` from the JSON object `data`; a member that is neither a string
// nor null makes it fail. Unknown keys are ignored.
Error DecodeGatePropertyUpdate(const nlohmann::json& data, GatePropertyUpdate& out);

// The supplied members as a JSON object, in declaration order (absent ones left out).
nlohmann::ordered_json EncodeGatePropertyUpdate(const GatePropertyUpdate& update);

}  // namespace manless
