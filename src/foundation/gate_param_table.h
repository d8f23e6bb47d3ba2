// Every gate parameter declared once: the key it travels under, the member it
// fills, how its value is read, its default, whether start-up needs it, how
// the remote property update names, logs and passes it on, and its line in
// the start-up log. The gate-list decoder, the property update, the start-up
// log table and the test fakes all read this one table, so a parameter is
// added or changed in one place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "foundation/gate_params.h"

namespace manless {

// One value per member of `Gate` and `Pinout`.
enum class GateParam {
  // From the gate list item itself.
  GateID, Name, Type, VehicleType, LocationID, LocationName,
  // Pinout.
  Loop1, Loop2, LimitUp, LimitDown, Relay1, Relay2, Relay3, Relay4, Relay5, Emergency, Ticket,
  QREndpoint, QRVID, QRPID, STIKey, STIPort, Loop2DebouncingTime, PrinterVID, PrinterPID,
  RelayOpenDuration, RelayCloseDuration,
  // Gate, from the property list.
  BridgeBaseUrl, GateLockState, UiBaseUrl, WebserverBaseUrl, CheckLprDelay, MaxOpenedGateDuration,
  MaxLifeCycleDuration, BaseUrl, HO, ManlessDelayCheckXendit, STIDisable, VersionUpdateUrl,
  VersionService2UpdateUrl, VersionFEUpdateURL, OTAFEDownload, OTAFESchedule, DarkModeTime,
  MainEngineCheckDelay, ShowAds, AdsWidth, AdsHeight, AdsStartDate, AdsStopDate, MainEngineBaseUrl,
  DefaultAdsUrl, TimedAdsUrl, SampleRate, FrameSize, ChannelsIntercom, OpusWriteDuration, InputGain,
  OutputGain, RestartFeDelay, MinConfidenceLPR, IsKivo,
};

// How the gate list gives a parameter.
enum class ParamRule {
  Item,          // a member of the gate list item itself, not of its property list
  Text,          // the text as it is
  TextOrEmpty,   // the text; a value of another JSON type is present, as empty text
  Decimal,       // a signed decimal integer; a text that is not one gives 0
  DecimalKeep,   // as Decimal, but a text that is not one leaves the member as it was
  FlagTrue,      // true exactly for the text "true"
  DecimalIsOne,  // true exactly when the text's decimal value is 1
  Real,          // a decimal floating-point number; a text that is not one gives 0
  NumberInt,     // a decimal text or a JSON integer; anything else gives the default
  NumberFloat,   // a decimal text or a JSON number a 32-bit float holds; else the default
  NameList,      // a text holding a JSON array of file names
};

// The unit of a duration parameter. A duration below 0 or above the unit's
// maximum (a millisecond time stamp sent as seconds, say) would overflow the
// clock arithmetic of its users or raise operator alarms at once; it is
// refused with a warning instead.
enum class DurationUnit { None, Milliseconds, Seconds, Minutes };

// Where a default text starts, for defaults built on deployment addresses.
enum class DefaultBase { None, OtaServer, MainEngine, CloudBase };

// What a parameter changed by a property update must also reach at once.
enum class ParamEffect {
  None,
  CloudBridgeUrl,       // the cloud client's log bridge URL
  CycleMonitorTimeout,  // the cycle monitor's time-out
  LockState,            // the gate flags' lock state; "lock" also opens the barrier
  DisplayBaseUrl,       // the display client's base URL
  CloudBaseUrl,         // the cloud client's base URL
  DisplayRefresh,       // ads switch and size to the display, its configuration re-sent, screen redrawn
  GpioLoop2Debouncing,  // the GPIO handler's loop-2 debouncing time
  GpioRelayOpen,        // the GPIO handler's open pulse
  GpioRelayClose,       // the GPIO handler's close pulse
};

using GateParamMember =
    std::variant<std::string Gate::*, int64_t Gate::*, bool Gate::*, double Gate::*, float Gate::*,
                 std::vector<std::string> Gate::*, std::string Pinout::*, int64_t Pinout::*>;

struct GateParamDefault {
  int64_t integer = 0;    // integers; flags as 0 or 1
  double real = 0;        // reals and gains
  const char* text = "";  // texts, following `base`
  DefaultBase base = DefaultBase::None;
};

struct GateParamDef {
  GateParam id;
  const char* key;  // property-list key (the item's own key for ParamRule::Item)
  GateParamMember member;
  ParamRule rule;
  bool required = false;       // start-up ends when the gate list lacks it
  GateParamDefault def = {};   // when absent; for durations also when out of range
  DurationUnit unit = DurationUnit::None;
  bool secret = false;                 // never logged; the log says only whether it is set
  const char* updateLabel = nullptr;   // property update's log label; nullptr: not updatable
  const char* updateKey = nullptr;     // property update's key where it differs from `key`
  ParamEffect effect = ParamEffect::None;  // when a property update changes it
  bool refreshesDisplay = false;       // supplying it in a property update refreshes the display
  const char* logFormat = nullptr;     // start-up log line; nullptr: none of its own
  // A duration that must stay above 0 (a relay pulse of 0 ms never moves
  // the barrier): 0 is out of range like a negative value.
  bool positive = false;

  bool Updatable() const { return updateLabel != nullptr; }
  // The property update's key, or nullptr when it cannot be updated.
  const char* UpdateKey() const { return updateLabel ? (updateKey ? updateKey : key) : nullptr; }
};

// Every parameter, in the order of the gate list's parsing rules: the required
// keys first, in the order their absence is reported.
const std::vector<GateParamDef>& GateParamTable();
const GateParamDef& GateParamDefOf(GateParam id);
// The parameter a property update key names, or nullptr.
const GateParamDef* FindGateParamByUpdateKey(std::string_view key);

// The deployment addresses that some defaults start from.
struct GateParamDefaultBases {
  std::string otaServer;
  std::string mainEngine;
  std::string cloudBase;  // the cloud client's base URL
};
// The default text of a text parameter.
std::string DefaultText(const GateParamDef& entry, const GateParamDefaultBases& bases);

// Allowed durations: 0 (1 for a positive one) up to one hour in
// milliseconds, one day in seconds or in minutes.
int64_t MaxDuration(DurationUnit unit);
int64_t MinDuration(const GateParamDef& entry);
// Always true for a parameter that is no duration.
bool DurationInRange(const GateParamDef& entry, int64_t value);
// "ms", "s", "minutes" (empty for no unit).
const char* DurationUnitText(DurationUnit unit);
// "parameter <key> out of range: <v> <unit> (allowed <min> to <max> <unit>), using
// the default <d> <unit>": the one warning of a refused duration.
std::string DurationFallbackText(const GateParamDef& entry, int64_t value);

// A signed decimal integer ("+" or "-" then digits only) that fits in 64 bits.
bool ParseParamDecimal(std::string_view text, int64_t& out);

// The start-up log table, one line per entry, in its order: the parameters'
// own lines, "Internal Web Server Base URL: %s | %s" with the listen address
// and the cloud address, and "Client Logo URL: %s" with the logo URL of the
// package check. Texts are made safe for a log line; a secret shows only
// "set" or "not set".
std::vector<std::string> GateParamLogLines(const GateParams& params, const std::string& clientLogoUrl);

// Typed access to a parameter's member: nullptr when the member is not a T.
namespace gate_param_detail {
template <class P, class V>
inline constexpr bool kHolds = false;
template <class P, class... A>
inline constexpr bool kHolds<P, std::variant<A...>> = (std::is_same_v<P, A> || ...);
}  // namespace gate_param_detail

template <class T>
T* ParamField(GateParams& params, const GateParamDef& entry) {
  using gate_param_detail::kHolds;
  if constexpr (kHolds<T Gate::*, GateParamMember>)
    if (auto m = std::get_if<T Gate::*>(&entry.member)) return &(params.gate.**m);
  if constexpr (kHolds<T Pinout::*, GateParamMember>)
    if (auto m = std::get_if<T Pinout::*>(&entry.member)) return &(params.pinout.**m);
  return nullptr;
}

template <class T>
const T* ParamField(const GateParams& params, const GateParamDef& entry) {
  return ParamField<T>(const_cast<GateParams&>(params), entry);
}

}  // namespace manless
