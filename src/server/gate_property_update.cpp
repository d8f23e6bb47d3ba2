/*
 * Turns the text members of an update into typed changes of a GateParams record. One key list ties
 * each wire key to a member and a role, and decoding, encoding and applying all walk it, so they
 * agree on keys and order. For a Parameter row, applyProperties calls updateField, which hands
 * over to the text, integer or switch updater; these return 1 for a change and 0 otherwise, and
 * that result decides what is recorded. applyProperties does not check the gate id itself, so the
 * caller has to ask PropertyUpdateAddressed first.
 */
#include "server/gate_property_update.h"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "foundation/strings.h"
#include "server/json_fields.h"

namespace manless {

namespace {

using U = GatePropertyUpdate;
using Member = std::optional<std::string> GatePropertyUpdate::*;

// The row keeps the address of the table entry, so that entry has to outlive the key list, which
// lives until the program ends.
GatePropertyKey param(GateParam id, Member member) {
  const GateParamDef& entry = GateParamDefOf(id);
  // A key list naming a parameter the table does not let the update change is
  // a programming error, caught when the list is first built.
  if (!entry.Updatable()) std::abort();
  return {entry.UpdateKey(), member, GatePropertyRole::Parameter, &entry};
}

// The parameter pointer is null here, and applyProperties dereferences it for the Parameter role,
// so pass one of the other roles.
GatePropertyKey other(const char* key, Member member, GatePropertyRole role) { return {key, member, role, nullptr}; }

// An empty text is a real value here and replaces a non-empty target, unlike in updateIntField.
int updateStringField(const Logger& log, const char* name, std::string& target, const std::optional<std::string>& source) {
  if (!source || *source == target) return 0;
  log->Infof("%s updated from %s to %s", name, LogSafe(target), LogSafe(*source));
  target = *source;
  return 1;
}

int updateIntField(const Logger& log, const GateParamDef& entry, int64_t& target,
                   const std::optional<std::string>& source) {
  // An empty text is not read as 0: with 500 in use, "" returns here and 500 stays, while "0" goes
  // on to the range check.
  if (!source || source->empty()) return 0;
  int64_t value = 0;
  if (!ParseParamDecimal(*source, value)) {
    // A duration that is no number would become 0 (a relay pulse that never
    // moves the barrier, a watch that fires at once): keep the value in use.
    if (entry.unit != DurationUnit::None) {
      log->Warnf("%s not updated: %s is not a number", entry.updateLabel, LogSafe(*source, 64));
      return 0;
    }
    // Reached only by parameters without a unit: the text "abc" goes on as 0, whatever the failed
    // parse left in value.
    value = 0;
  }
  if (!DurationInRange(entry, value)) {
    // The value in use passed the same check; keep it rather than overflow.
    const char* unit = DurationUnitText(entry.unit);
    log->Warnf("%s not updated: %d %s is out of range (allowed %d to %d %s)", entry.updateLabel, value, unit,
               MinDuration(entry), MaxDuration(entry.unit), unit);
    return 0;
  }
  if (value == target) return 0;
  log->Infof("%s updated from %d to %d", entry.updateLabel, target, value);
  target = value;
  return 1;
}

int updateBoolField(const Logger& log, const char* name, bool& target, const std::optional<std::string>& source) {
  if (!source) return 0;
  // Any other supplied text, "" and "TRUE" included, counts as false and so turns off a switch
  // that is on.
  const bool value = *source == "true" || *source == "1";
  if (value == target) return 0;
  log->Infof("%s updated from %t to %t", name, target, value);
  target = value;
  return 1;
}

// The first non-null pointer from ParamField picks the updater, which then writes through it
// straight into params.
int updateField(const Logger& log, GateParams& params, const GateParamDef& entry,
                const std::optional<std::string>& source) {
  if (auto* text = ParamField<std::string>(params, entry)) return updateStringField(log, entry.updateLabel, *text, source);
  if (auto* number = ParamField<int64_t>(params, entry)) return updateIntField(log, entry, *number, source);
  if (auto* flag = ParamField<bool>(params, entry)) return updateBoolField(log, entry.updateLabel, *flag, source);
  std::abort();  // the table lets only texts, integers and switches be updated
}

}  // namespace

const std::vector<GatePropertyKey>& GatePropertyUpdateKeys() {
  using P = GateParam;
  using Role = GatePropertyRole;
  // Built once, on the first call. The client_logo_url row has to stay below the parameters that
  // refresh the display, because applyProperties decides there from what the rows above it
  // supplied.
  static const std::vector<GatePropertyKey> keys = {
      other("gate_id", &U::GateID, Role::Addressing),
      param(P::BridgeBaseUrl, &U::BridgeUrl),
      param(P::MaxOpenedGateDuration, &U::MaxOpenedGateDuration),
      param(P::MaxLifeCycleDuration, &U::MaxLifeCycleDuration),
      param(P::GateLockState, &U::GateLockState),
      param(P::UiBaseUrl, &U::UiBaseUrl),
      param(P::WebserverBaseUrl, &U::WebserverBaseUrl),
      param(P::CheckLprDelay, &U::CheckLprDelay),
      param(P::ManlessDelayCheckXendit, &U::ManlessDelayCheckXendit),
      param(P::HO, &U::HoGate),
      param(P::BaseUrl, &U::Ip),
      param(P::VersionUpdateUrl, &U::VersionUpdateUrl),
      param(P::VersionService2UpdateUrl, &U::VersionService2UpdateUrl),
      param(P::VersionFEUpdateURL, &U::VersionFEUpdateUrl),
      other("light_mode", &U::LightMode, Role::Ignored),
      param(P::DarkModeTime, &U::DarkMode),
      param(P::ShowAds, &U::ShowAds),
      param(P::AdsWidth, &U::AdsWidth),
      param(P::AdsHeight, &U::AdsHeight),
      param(P::AdsStartDate, &U::AdsStartDate),
      param(P::AdsStopDate, &U::AdsStopDate),
      param(P::MainEngineBaseUrl, &U::MainEngineBaseUrl),
      param(P::MainEngineCheckDelay, &U::MainEngineCheckDelay),
      param(P::OTAFESchedule, &U::OTAFESchedule),
      param(P::OTAFEDownload, &U::OTAFEDownload),
      param(P::RestartFeDelay, &U::RestartFeDelay),
      other("client_logo_url", &U::ClientLogoUrl, Role::DisplayRefresh),
      param(P::Loop1, &U::PinoutLoop1),
      param(P::Loop2, &U::PinoutLoop2),
      param(P::LimitUp, &U::PinoutLimitUp),
      param(P::LimitDown, &U::PinoutLimitDown),
      param(P::Relay1, &U::PinoutRelay1),
      param(P::Relay2, &U::PinoutRelay2),
      param(P::Relay3, &U::PinoutRelay3),
      param(P::Relay4, &U::PinoutRelay4),
      param(P::Relay5, &U::PinoutRelay5),
      param(P::Emergency, &U::PinoutEmergency),
      param(P::Ticket, &U::PinoutTicket),
      param(P::QREndpoint, &U::QREndpoint),
      param(P::QRVID, &U::QRVID),
      param(P::QRPID, &U::QRPID),
      param(P::PrinterVID, &U::PrinterVID),
      param(P::PrinterPID, &U::PrinterPID),
      param(P::Loop2DebouncingTime, &U::Loop2DebouncingTime),
      param(P::RelayOpenDuration, &U::RelayOpenDuration),
      param(P::RelayCloseDuration, &U::RelayCloseDuration),
  };
  return keys;
}

// An absent or null key leaves its member as it was, so pass a fresh record. After a failure the
// members read earlier stay filled; use the record only when no error comes back.
Error DecodeGatePropertyUpdate(const nlohmann::json& data, GatePropertyUpdate& out) {
  server_detail::FieldReader r(data, "data");
  for (const auto& k : GatePropertyUpdateKeys()) r.OptString(k.key, out.*(k.member));
  return r.Failure();
}

nlohmann::ordered_json EncodeGatePropertyUpdate(const GatePropertyUpdate& update) {
  // Starting from an explicit object makes an update with no members encode as {} rather than
  // null.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& k : GatePropertyUpdateKeys()) {
    const auto& v = update.*(k.member);
    // Tests presence, not content: a member supplied as "" is still written.
    if (v) j[k.key] = *v;
  }
  return j;
}

bool GatePropertyChanges::Changed(GateParam param) const {
  return std::find(changed.begin(), changed.end(), param) != changed.end();
}

bool PropertyUpdateAddressed(const Gate& gate, int64_t locationId, const GatePropertyUpdate& update,
                             const Logger& log) {
  if (locationId != gate.LocationID) {
    log->Infof("Skip update: different location ID. gate=%d request=%d", gate.LocationID, locationId);
    return false;
  }
  // A request without a gate id is refused like one with the wrong id, and is logged with an empty
  // request id.
  if (!update.GateID || *update.GateID != gate.GateID) {
    log->Infof("Skip update: different gate ID. gate=%s request=%s", LogSafe(gate.GateID),
               LogSafe(update.GateID.value_or("")));
    return false;
  }
  return true;
}

GatePropertyChanges applyProperties(GateParams& params, const GatePropertyUpdate& update, const Logger& log) {
  GatePropertyChanges changes;
  bool refreshSupplied = false;
  for (const GatePropertyKey& k : GatePropertyUpdateKeys()) {
    const std::optional<std::string>& source = update.*(k.member);
    switch (k.role) {
      case GatePropertyRole::Addressing:
      case GatePropertyRole::Ignored:
        break;
      case GatePropertyRole::DisplayRefresh:
        // However many display parameters were supplied, this row adds one refresh, placed after
        // the effects of the rows above and before those of the rows below.
        if (source || refreshSupplied) changes.effects.push_back(ParamEffect::DisplayRefresh);
        break;
      case GatePropertyRole::Parameter:
        // Being supplied is enough: show_ads sent with the value already in use still leads to a
        // refresh, although updateField returns 0. The effects list can therefore hold an entry
        // while Count() is 0.
        if (k.param->refreshesDisplay && source) refreshSupplied = true;
        if (updateField(log, params, *k.param, source)) {
          changes.changed.push_back(k.param->id);
          if (k.param->effect != ParamEffect::None) changes.effects.push_back(k.param->effect);
        }
        break;
    }
  }
  return changes;
}

}  // namespace manless
