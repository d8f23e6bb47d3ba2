// Gate and hardware parameters fetched from the cloud at start-up. Filled once
// before any other component starts; afterwards only the remote property
// update changes them, by publishing a new snapshot (gate_params_store.h).
// How each member is read, defaulted, updated and logged is declared once in
// gate_param_table.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace manless {

struct Gate {
  std::string GateID;
  std::string Name;
  std::string Type;  // "in" or "out"
  std::string VehicleType;
  int64_t LocationID = 0;
  std::string LocationName;
  std::string BridgeBaseUrl;
  int64_t MaxOpenedGateDuration = 0;  // seconds
  int64_t MaxLifeCycleDuration = 0;   // seconds
  std::string GateLockState;
  std::string UiBaseUrl;
  std::string WebserverBaseUrl;
  int64_t CheckLprDelay = 0;            // ms
  int64_t ManlessDelayCheckXendit = 0;  // seconds
  bool HO = false;
  bool STIDisable = false;
  std::string BaseUrl;
  std::string VersionUpdateUrl;
  std::string VersionService2UpdateUrl;
  std::string DarkModeTime;
  bool ShowAds = false;
  int64_t AdsWidth = 0;
  int64_t AdsHeight = 0;
  std::string AdsStartDate;
  std::string AdsStopDate;
  std::string MainEngineBaseUrl;
  int64_t MainEngineCheckDelay = 0;  // minutes
  std::string DefaultAdsUrl;
  std::vector<std::string> TimedAdsUrl;
  int64_t RestartFeDelay = 0;  // seconds
  std::string VersionFEUpdateURL;
  int64_t OTAFEDownload = 0;  // minutes
  std::string OTAFESchedule;
  bool IsKivo = false;
  double MinConfidenceLPR = 0;
  int64_t SampleRate = 0;
  int64_t FrameSize = 0;
  int64_t ChannelsIntercom = 0;
  int64_t OpusWriteDuration = 0;  // ms
  float InputGain = 0;
  float OutputGain = 0;

  friend bool operator==(const Gate&, const Gate&) = default;
};

struct Pinout {
  int64_t Loop1 = 0;
  int64_t Loop2 = 0;
  int64_t LimitUp = 0;
  int64_t LimitDown = 0;
  int64_t Relay1 = 0;
  int64_t Relay2 = 0;
  int64_t Relay3 = 0;
  int64_t Relay4 = 0;
  int64_t Relay5 = 0;
  int64_t Emergency = 0;
  int64_t Ticket = 0;
  int64_t QREndpoint = 0;
  int64_t QRVID = 0;
  int64_t QRPID = 0;
  int64_t PrinterVID = 0;
  int64_t PrinterPID = 0;
  std::string STIKey;  // secret: never logged
  std::string STIPort;
  int64_t Loop2DebouncingTime = 0;  // ms
  int64_t RelayOpenDuration = 0;    // ms
  int64_t RelayCloseDuration = 0;   // ms

  friend bool operator==(const Pinout&, const Pinout&) = default;
};

// Both records as one value, so that a reader sees a gate and a pinout of the
// same moment.
struct GateParams {
  Gate gate;
  Pinout pinout;

  friend bool operator==(const GateParams&, const GateParams&) = default;
};

}  // namespace manless
