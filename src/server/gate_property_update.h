// The gate parameters that the cloud pushes through the update-property route.
// Every member is optional text: absent or JSON null means "not supplied", and
// numbers and switches travel as strings too ("500", "true").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/error.h"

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

// One wire key and the member it fills.
struct GatePropertyKey {
  const char* key;
  std::optional<std::string> GatePropertyUpdate::*member;
};

// All members in declaration order, which is also the order in which the
// update applies them.
const std::vector<GatePropertyKey>& GatePropertyUpdateKeys();

// Fills `out` from the JSON object `data`; a member that is neither a string
// nor null makes it fail. Unknown keys are ignored.
Error DecodeGatePropertyUpdate(const nlohmann::json& data, GatePropertyUpdate& out);

// The supplied members as a JSON object, in declaration order (absent ones left out).
nlohmann::ordered_json EncodeGatePropertyUpdate(const GatePropertyUpdate& update);

}  // namespace manless
