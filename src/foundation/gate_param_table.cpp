/*
 * Describes the gate's parameters in one constant table and answers questions from it: which row
 * belongs to an id or an update key, what a text default is, whether a duration is acceptable and
 * how the parameters read in the start-up log. The table is built at the first call that needs it
 * and does not change afterwards, so the lookups can hand out references and pointers into it. The
 * id index is built from the table, and the log lines go through that index in an order of their
 * own. Parsing and range checks only report their result; applying a default is left to the
 * caller.
 */
#include "foundation/gate_param_table.h"

#include <charconv>
#include <iterator>
#include <cstdlib>
#include <limits>

#include "foundation/format.h"
#include "foundation/strings.h"

namespace manless {

namespace {

using P = GateParam;
using R = ParamRule;
using U = DurationUnit;
using E = ParamEffect;

// A row ties a parameter's id and key to the Gate or Pinout member that holds it, with its rule,
// default, unit and log text. The initializers are designated, so their order must follow the
// declaration order of GateParamDef, which is why `positive` stands after `logFormat`. A default
// is written in the row's own unit: 500 with Milliseconds is half a second, 60 with Minutes an
// hour. A new parameter needs a row here, and an entry in kLogOrder too if it is to be logged.
std::vector<GateParamDef> buildTable() {
  // Only the rows marked required depend on their order here. Lookups by id do not, and the log
  // has its own order. A log format either contains a verb that suits the member's type ("%d" for
  // a number, "%s" for a text, "%t" for a bool) or is a bare label ending in a blank, which the
  // value is appended to.
  return {
      // The gate list item's own members.
      {.id = P::GateID, .key = "gate_id", .member = &Gate::GateID, .rule = R::Item, .logFormat = "Gate ID: "},
      {.id = P::Name, .key = "name", .member = &Gate::Name, .rule = R::Item, .logFormat = "Gate Name: "},
      {.id = P::Type, .key = "type", .member = &Gate::Type, .rule = R::Item, .logFormat = "Gate Type: "},
      {.id = P::VehicleType, .key = "vehicle_type", .member = &Gate::VehicleType, .rule = R::Item,
       .logFormat = "Gate Vehicle Type: "},
      {.id = P::LocationID, .key = "location_id", .member = &Gate::LocationID, .rule = R::Item},
      {.id = P::LocationName, .key = "location_name", .member = &Gate::LocationName, .rule = R::Item,
       .logFormat = "Gate Location: "},

      // Required, in the order their absence is reported.
      {.id = P::Loop1, .key = "pinout_loop1", .member = &Pinout::Loop1, .rule = R::Decimal, .required = true,
       .updateLabel = "Pinout loop 1", .logFormat = "Pin Loop1: %d"},
      {.id = P::Loop2, .key = "pinout_loop2", .member = &Pinout::Loop2, .rule = R::Decimal, .required = true,
       .updateLabel = "Pinout loop 2", .logFormat = "Pin Loop2: %d"},
      {.id = P::LimitUp, .key = "pinout_limit_up", .member = &Pinout::LimitUp, .rule = R::Decimal, .required = true,
       .updateLabel = "Pinout limit up", .logFormat = "Pin Limit Up: %d"},
      {.id = P::LimitDown, .key = "pinout_limit_down", .member = &Pinout::LimitDown, .rule = R::Decimal,
       .required = true, .updateLabel = "Pinout limit down", .logFormat = "Pin Limit Down: %d"},
      {.id = P::Relay1, .key = "pinout_relay1", .member = &Pinout::Relay1, .rule = R::Decimal, .required = true,
       .updateLabel = "Pinout relay 1", .logFormat = "Pin Relay 1: %d"},
      {.id = P::Relay2, .key = "pinout_relay2", .member = &Pinout::Relay2, .rule = R::Decimal, .required = true,
       .updateLabel = "Pinout relay 2", .logFormat = "Pin Relay 2: %d"},
      {.id = P::Relay3, .key = "pinout_relay3", .member = &Pinout::Relay3, .rule = R::Decimal, .required = true,
       .updateLabel = "Pinout relay 3", .logFormat = "Pin Relay 3: %d"},
      {.id = P::Relay4, .key = "pinout_relay4", .member = &Pinout::Relay4, .rule = R::Decimal, .required = true,
       .updateLabel = "Pinout relay 4", .logFormat = "Pin Relay 4: %d"},
      {.id = P::Relay5, .key = "pinout_relay5", .member = &Pinout::Relay5, .rule = R::Decimal, .required = true,
       .updateLabel = "Pinout relay 5", .logFormat = "Pin Relay 5: %d"},
      {.id = P::Emergency, .key = "pinout_emergency", .member = &Pinout::Emergency, .rule = R::Decimal,
       .required = true, .updateLabel = "Pinout emergency button", .logFormat = "Pin Emergency: %d"},
      {.id = P::Ticket, .key = "pinout_ticket", .member = &Pinout::Ticket, .rule = R::Decimal, .required = true,
       .updateLabel = "Pinout ticket button", .logFormat = "Pin Ticket: %d"},
      {.id = P::QREndpoint, .key = "qr_endpoint", .member = &Pinout::QREndpoint, .rule = R::Decimal,
       .required = true, .updateLabel = "Pinout QR endpoint", .logFormat = "Qr Scanner Endpoint: %d"},
      {.id = P::QRVID, .key = "qr_vid", .member = &Pinout::QRVID, .rule = R::Decimal, .required = true,
       .updateLabel = "Pinout QR VID", .logFormat = "Qr Scanner VID: %d"},
      {.id = P::QRPID, .key = "qr_pid", .member = &Pinout::QRPID, .rule = R::Decimal, .required = true,
       .updateLabel = "Pinout QR PID", .logFormat = "Qr Scanner PID: %d"},
      {.id = P::STIKey, .key = "payment_key", .member = &Pinout::STIKey, .rule = R::TextOrEmpty, .required = true,
       .secret = true, .logFormat = "STI Key: %s"},
      {.id = P::STIPort, .key = "payment_port", .member = &Pinout::STIPort, .rule = R::TextOrEmpty,
       .required = true, .logFormat = "STI Port: %s"},
      {.id = P::Loop2DebouncingTime, .key = "loop2_debouncing_time", .member = &Pinout::Loop2DebouncingTime,
       .rule = R::Decimal, .required = true, .def = {.integer = 500}, .unit = U::Milliseconds,
       .updateLabel = "Pinout loop 2 debouncing time", .effect = E::GpioLoop2Debouncing,
       .logFormat = "Loop 2 debouncing time: %d ms"},
      {.id = P::PrinterVID, .key = "printer_vid", .member = &Pinout::PrinterVID, .rule = R::Decimal,
       .required = true, .updateLabel = "Pinout printer VID", .logFormat = "Printer VID: %d"},
      {.id = P::PrinterPID, .key = "printer_pid", .member = &Pinout::PrinterPID, .rule = R::Decimal,
       .required = true, .updateLabel = "Pinout printer PID", .logFormat = "Printer PID: %d"},
      {.id = P::BridgeBaseUrl, .key = "bridge_url", .member = &Gate::BridgeBaseUrl, .rule = R::Text,
       .required = true, .updateLabel = "Gate bridge base url", .effect = E::CloudBridgeUrl,
       .logFormat = "Bridge URL: "},
      {.id = P::GateLockState, .key = "gate_lock_state", .member = &Gate::GateLockState, .rule = R::Text,
       .required = true, .updateLabel = "Gate lock state", .effect = E::LockState,
       .logFormat = "Gate Lock State: %s"},
      {.id = P::UiBaseUrl, .key = "ui_base_url", .member = &Gate::UiBaseUrl, .rule = R::Text, .required = true,
       .updateLabel = "Gate ui base url", .effect = E::DisplayBaseUrl, .logFormat = "UI Service Base URL: %s"},
      // Logged with the cloud address on the "Internal Web Server" line.
      {.id = P::WebserverBaseUrl, .key = "webserver_base_url", .member = &Gate::WebserverBaseUrl, .rule = R::Text,
       .required = true, .updateLabel = "Gate web server base url"},
      {.id = P::CheckLprDelay, .key = "check_lpr_delay", .member = &Gate::CheckLprDelay, .rule = R::Decimal,
       .required = true, .def = {.integer = 1000}, .unit = U::Milliseconds, .updateLabel = "Gate check lpr delay",
       .logFormat = "Check LPR delay: %d ms"},
      {.id = P::MaxOpenedGateDuration, .key = "max_opened_gate_duration", .member = &Gate::MaxOpenedGateDuration,
       .rule = R::Decimal, .required = true, .def = {.integer = 60}, .unit = U::Seconds,
       .updateLabel = "Gate max opened gate duration", .logFormat = "Max Gate Opened Duration: %d s"},
      {.id = P::MaxLifeCycleDuration, .key = "max_life_cycle_duration", .member = &Gate::MaxLifeCycleDuration,
       .rule = R::Decimal, .required = true, .def = {.integer = 300}, .unit = U::Seconds,
       .updateLabel = "Gate max life cycle duration", .effect = E::CycleMonitorTimeout,
       .logFormat = "Max Life Cycle Duration: %d s"},
      {.id = P::RelayOpenDuration, .key = "relay_open_duration", .member = &Pinout::RelayOpenDuration,
       .rule = R::Decimal, .required = true, .def = {.integer = 500}, .unit = U::Milliseconds,
       .updateLabel = "Pinout relay open duration", .effect = E::GpioRelayOpen,
       .logFormat = "Relay Open Duration: %d ms", .positive = true},
      {.id = P::RelayCloseDuration, .key = "relay_close_duration", .member = &Pinout::RelayCloseDuration,
       .rule = R::Decimal, .required = true, .def = {.integer = 500}, .unit = U::Milliseconds,
       .updateLabel = "Pinout relay close duration", .effect = E::GpioRelayClose,
       .logFormat = "Relay Close Duration: %d ms", .positive = true},
      // Logged with the listen address on the "Internal Web Server" line.
      {.id = P::BaseUrl, .key = "ip", .member = &Gate::BaseUrl, .rule = R::TextOrEmpty, .required = true,
       .updateLabel = "Gate base url", .effect = E::CloudBaseUrl},

      // Optional.
      {.id = P::HO, .key = "ho_gate", .member = &Gate::HO, .rule = R::FlagTrue, .updateLabel = "Gate HO"},
      {.id = P::ManlessDelayCheckXendit, .key = "manless_delay_check_xendit",
       .member = &Gate::ManlessDelayCheckXendit, .rule = R::Decimal, .def = {.integer = 30}, .unit = U::Seconds,
       .updateLabel = "Gate Manless delay check xendit", .logFormat = "Manless Check Xendit Delay: %d s"},
      {.id = P::STIDisable, .key = "sti_disable", .member = &Gate::STIDisable, .rule = R::FlagTrue},
      {.id = P::VersionUpdateUrl, .key = "version_update_url", .member = &Gate::VersionUpdateUrl, .rule = R::Text,
       .def = {.text = "/ota-update/qvx-manless/version.txt", .base = DefaultBase::OtaServer},
       .updateLabel = "Gate version update url", .logFormat = "Version updater URL: %s"},
      {.id = P::VersionService2UpdateUrl, .key = "version_service2_update_url",
       .member = &Gate::VersionService2UpdateUrl, .rule = R::Text,
       .def = {.text = "/ota-update/qvx-manless/version_service2.txt", .base = DefaultBase::OtaServer},
       .updateLabel = "Gate version 2 update url"},
      {.id = P::VersionFEUpdateURL, .key = "version_fe_update_url", .member = &Gate::VersionFEUpdateURL,
       .rule = R::Text, .def = {.text = "/ota-update/qvx-frontend/version.txt", .base = DefaultBase::OtaServer},
       .updateLabel = "Gate version FE update url", .logFormat = "Version FE updater URL: %s"},
      {.id = P::OTAFEDownload, .key = "ota_fe_download", .member = &Gate::OTAFEDownload, .rule = R::DecimalKeep,
       .def = {.integer = 60}, .unit = U::Minutes, .updateLabel = "Gate ota FE download",
       .logFormat = "FE Binary Downloading Schedule: %d minutes before restart schedule"},
      {.id = P::OTAFESchedule, .key = "ota_fe_schedule", .member = &Gate::OTAFESchedule, .rule = R::Text,
       .updateLabel = "Gate ota FE schedule", .logFormat = "FE Update Version Schedule: %s"},
      {.id = P::DarkModeTime, .key = "dark_mode", .member = &Gate::DarkModeTime, .rule = R::Text,
       .def = {.text = "18:00:00 - 04:59:59"}, .updateLabel = "Gate dark mode time",
       .logFormat = "Dark mode time: %s"},
      {.id = P::MainEngineCheckDelay, .key = "main_engine_check_delay", .member = &Gate::MainEngineCheckDelay,
       .rule = R::Decimal, .def = {.integer = 60}, .unit = U::Minutes, .updateLabel = "Gate main engine check delay",
       .logFormat = "Main Engine Check Delay: %d minutes"},
      {.id = P::ShowAds, .key = "show_ads", .member = &Gate::ShowAds, .rule = R::DecimalIsOne,
       .def = {.integer = 1}, .updateLabel = "Gate show ads", .refreshesDisplay = true,
       .logFormat = "Show ads status: %t"},
      {.id = P::AdsWidth, .key = "ads_width", .member = &Gate::AdsWidth, .rule = R::DecimalKeep,
       .def = {.integer = 1237}, .updateLabel = "Gate ads width", .refreshesDisplay = true,
       .logFormat = "Ads width: %d"},
      {.id = P::AdsHeight, .key = "ads_height", .member = &Gate::AdsHeight, .rule = R::DecimalKeep,
       .def = {.integer = 103}, .updateLabel = "Gate ads height", .refreshesDisplay = true,
       .logFormat = "Ads height: %d"},
      {.id = P::AdsStartDate, .key = "ads_start_date", .member = &Gate::AdsStartDate, .rule = R::Text,
       .def = {.text = "01-01-2025 01:00:00"}, .updateLabel = "Gate ads start date",
       .logFormat = "Ads start date: %s"},
      {.id = P::AdsStopDate, .key = "ads_end_date", .member = &Gate::AdsStopDate, .rule = R::Text,
       .def = {.text = "31-12-2025 23:59:59"}, .updateLabel = "Gate ads stop date", .updateKey = "ads_stop_date",
       .logFormat = "Ads stop date: %s"},
      {.id = P::MainEngineBaseUrl, .key = "main_engine_base_url", .member = &Gate::MainEngineBaseUrl,
       .rule = R::Text, .def = {.base = DefaultBase::MainEngine}, .updateLabel = "Gate main engine base url",
       .logFormat = "Main Engine base URL: %s"},
      {.id = P::DefaultAdsUrl, .key = "default_ads_base_url", .member = &Gate::DefaultAdsUrl, .rule = R::Text,
       .def = {.text = "/ads-banner/default_ads.jpg", .base = DefaultBase::CloudBase}},
      {.id = P::TimedAdsUrl, .key = "timed_ads_url", .member = &Gate::TimedAdsUrl, .rule = R::NameList},
      {.id = P::SampleRate, .key = "sample_rate", .member = &Gate::SampleRate, .rule = R::NumberInt,
       .def = {.integer = 48000}, .logFormat = "Sample rate: "},
      {.id = P::FrameSize, .key = "frame_size", .member = &Gate::FrameSize, .rule = R::NumberInt,
       .def = {.integer = 480}, .logFormat = "Frame size: "},
      {.id = P::ChannelsIntercom, .key = "channels_intercom", .member = &Gate::ChannelsIntercom,
       .rule = R::NumberInt, .def = {.integer = 1}, .logFormat = "Channels: "},
      {.id = P::OpusWriteDuration, .key = "opus_write_duration", .member = &Gate::OpusWriteDuration,
       .rule = R::NumberInt, .def = {.integer = 10}, .unit = U::Milliseconds, .logFormat = "Opus write duration: "},
      {.id = P::InputGain, .key = "input_gain", .member = &Gate::InputGain, .rule = R::NumberFloat,
       .def = {.real = 20}, .logFormat = "Input gain: "},
      {.id = P::OutputGain, .key = "output_gain", .member = &Gate::OutputGain, .rule = R::NumberFloat,
       .def = {.real = 1}, .logFormat = "Output gain: "},
      {.id = P::RestartFeDelay, .key = "restart_fe_delay", .member = &Gate::RestartFeDelay, .rule = R::Decimal,
       .def = {.integer = 3}, .unit = U::Seconds, .updateLabel = "Restart fe delay",
       .logFormat = "Restart FE delay: %d seconds"},
      {.id = P::MinConfidenceLPR, .key = "min_confidence_threshold_lpr_voice_spelling",
       .member = &Gate::MinConfidenceLPR, .rule = R::Real, .def = {.real = 0.8},
       .logFormat = "Minimum LPR confidence value: %f"},
      {.id = P::IsKivo, .key = "is_kivo", .member = &Gate::IsKivo, .rule = R::FlagTrue, .logFormat = "Is Kivo: %t"},
  };
}

// The start-up log table's order. Two lines are not a single parameter's.
enum class LogSpecial { None, InternalWebServer, ClientLogo };
// One place in the log order: either a parameter or a special line. The constructors are implicit
// on purpose of use, so that kLogOrder can list both kinds side by side.
struct LogEntry {
  constexpr LogEntry(GateParam p) : param(p) {}
  // `param` keeps its GateID default here and means nothing; a reader must test `special` first.
  constexpr LogEntry(LogSpecial s) : special(s) {}
  GateParam param = GateParam::GateID;
  LogSpecial special = LogSpecial::None;
};

// This list alone decides what is logged and in which order. A table row that is not named here
// produces no line even if it has a log format, and a parameter named twice would be logged twice.
// The web server and client logo entries stand where their composed lines belong.
constexpr LogEntry kLogOrder[] = {
    P::LocationName,
    P::Name,
    P::GateID,
    P::Type,
    P::VehicleType,
    P::BridgeBaseUrl,
    P::UiBaseUrl,
    LogSpecial::InternalWebServer,
    P::GateLockState,
    P::MaxOpenedGateDuration,
    P::MaxLifeCycleDuration,
    P::CheckLprDelay,
    P::ManlessDelayCheckXendit,
    P::MainEngineCheckDelay,
    P::Loop2DebouncingTime,
    P::DarkModeTime,
    P::ShowAds,
    P::AdsWidth,
    P::AdsHeight,
    P::AdsStartDate,
    P::AdsStopDate,
    LogSpecial::ClientLogo,
    P::Loop1,
    P::Loop2,
    P::LimitUp,
    P::LimitDown,
    P::Ticket,
    P::Emergency,
    P::Relay1,
    P::Relay2,
    P::Relay3,
    P::Relay4,
    P::Relay5,
    P::RelayOpenDuration,
    P::RelayCloseDuration,
    P::QRVID,
    P::QRPID,
    P::QREndpoint,
    P::PrinterVID,
    P::PrinterPID,
    P::STIPort,
    P::STIKey,
    P::VersionUpdateUrl,
    P::MainEngineBaseUrl,
    P::VersionFEUpdateURL,
    P::OTAFEDownload,
    P::OTAFESchedule,
    P::RestartFeDelay,
    P::MinConfidenceLPR,
    P::IsKivo,
    P::FrameSize,
    P::SampleRate,
    P::ChannelsIntercom,
    P::OpusWriteDuration,
    P::InputGain,
    P::OutputGain,
};

// A member's value as a formatting argument; texts made safe for a log line.
FmtArg logValue(const GateParams& params, const GateParamDef& entry) {
  // The row's member is a variant of member pointers, so the visit picks the struct and the value
  // type at compile time for each alternative. The lambda names FmtArg as its return type because
  // std::visit needs the same type from every branch, while the branches yield texts, numbers and
  // bools.
  return std::visit(
      [&](auto member) -> FmtArg {
        using M = decltype(member);
        // Pinout holds texts and 64-bit integers as far as this test knows. A pointer to a Pinout
        // member of another type would fall to the Gate branch and not compile, so a new member
        // type in Pinout must be added here.
        if constexpr (std::is_same_v<M, std::string Pinout::*> || std::is_same_v<M, int64_t Pinout::*>) {
          const auto& v = params.pinout.*member;
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>)
            return LogSafe(v);
          else
            return v;
        } else {
          const auto& v = params.gate.*member;
          using V = std::decay_t<decltype(v)>;
          // Texts pass through LogSafe before they become arguments, so callers need not do it
          // again. Numbers and bools convert directly and keep their kind, which "%d", "%f" and
          // "%t" rely on.
          if constexpr (std::is_same_v<V, std::string>) {
            return LogSafe(v);
          } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
            // A list becomes one bracketed text with blanks between the names: "a.jpg" and "b.jpg"
            // give "[a.jpg b.jpg]", an empty list gives "[]". LogSafe runs once, over the joined
            // result.
            std::string joined;
            for (const auto& s : v) joined += (joined.empty() ? "" : " ") + s;
            return LogSafe("[" + joined + "]");
          } else {
            return v;
          }
        }
      },
      entry.member);
}

}  // namespace

// A function-local static is initialised once even when several threads make the first call
// together. Since the vector is const, addresses of its rows stay valid until the statics are
// destroyed at exit, which GateParamDefOf and FindGateParamByUpdateKey depend on.
const std::vector<GateParamDef>& GateParamTable() {
  static const std::vector<GateParamDef> table = buildTable();
  return table;
}

// Looks a row up by the numeric value of its id, through an index built on the first call. That
// build also checks that no id up to IsKivo lacks a row, so a forgotten row ends the process at
// the first lookup rather than when that parameter is read.
const GateParamDef& GateParamDefOf(GateParam id) {
  static const std::vector<const GateParamDef*> byId = [] {
    // Sized so that IsKivo is the highest index. An enumerator with a larger value does not fit:
    // `at` throws std::out_of_range for it, both here and in the final lookup, so the bound must
    // move when the enum grows past IsKivo.
    std::vector<const GateParamDef*> v(static_cast<size_t>(GateParam::IsKivo) + 1, nullptr);
    // Stores addresses of the static table's own rows, hence the loop by reference; a copy would
    // leave dangling pointers. If two rows carried the same id, the later one would win without
    // notice.
    for (const auto& s : GateParamTable()) v.at(static_cast<size_t>(s.id)) = &s;
    for (const auto* s : v)
      if (!s) std::abort();  // a parameter without a row is a programming error caught at first use
    return v;
  }();
  return *byId.at(static_cast<size_t>(id));
}

// Scans the rows in table order and returns the first match. Rows whose UpdateKey() is null cannot
// be found this way, and the null test must come before the comparison, because a string_view
// cannot be compared with a null pointer. An unknown key gives null, which the caller has to
// handle.
const GateParamDef* FindGateParamByUpdateKey(std::string_view key) {
  for (const auto& s : GateParamTable())
    if (const char* k = s.UpdateKey(); k && key == k) return &s;
  return nullptr;
}

// Puts the base address chosen by the row in front of the row's text. This is plain concatenation
// with no slash added, so the texts in the table that follow a base start with their own. A row
// without a base gives its text alone: dark_mode gives "18:00:00 - 04:59:59".
std::string DefaultText(const GateParamDef& entry, const GateParamDefaultBases& bases) {
  switch (entry.def.base) {
    case DefaultBase::OtaServer: return bases.otaServer + entry.def.text;
    case DefaultBase::MainEngine: return bases.mainEngine + entry.def.text;
    case DefaultBase::CloudBase: return bases.cloudBase + entry.def.text;
    case DefaultBase::None: break;
  }
  return entry.def.text;
}

// The largest value accepted, counted in the unit itself, so callers compare without converting:
// 3600000 for milliseconds, 86400 for seconds, 1440 for minutes. Without a unit the limit is the
// largest int64_t, which no value can exceed.
int64_t MaxDuration(DurationUnit unit) {
  switch (unit) {
    case DurationUnit::Milliseconds: return 60 * 60 * 1000;  // an hour
    case DurationUnit::Seconds: return 24 * 60 * 60;         // a day
    case DurationUnit::Minutes: return 24 * 60;              // a day
    case DurationUnit::None: break;
  }
  return std::numeric_limits<int64_t>::max();
}

// Zero is a valid duration except on rows marked positive, the two relay durations, where the
// smallest value is 1. Negative durations are below both bounds.
int64_t MinDuration(const GateParamDef& entry) { return entry.positive ? 1 : 0; }

// Both bounds are inclusive. For relay_open_duration, 0 fails, 1 and 3600000 pass, and 3600001
// fails.
bool DurationInRange(const GateParamDef& entry, int64_t value) {
  // Pins, sizes and other plain numbers have no unit and are not limited here. This has to come
  // first, since the lower bound below would refuse their negative values.
  if (entry.unit == DurationUnit::None) return true;
  return value >= MinDuration(entry) && value <= MaxDuration(entry.unit);
}

// The units as messages show them; an empty text stands for a value that is no duration.
const char* DurationUnitText(DurationUnit unit) {
  switch (unit) {
    case DurationUnit::Milliseconds: return "ms";
    case DurationUnit::Seconds: return "s";
    case DurationUnit::Minutes: return "minutes";
    case DurationUnit::None: break;
  }
  return "";
}

// Only composes the message; it neither checks the range nor applies the default. A
// relay_open_duration of 0 reads "parameter relay_open_duration out of range: 0 ms (allowed 1 to
// 3600000 ms), using the default 500 ms". It suits rows that have a unit, as the unit is printed
// after each figure.
std::string DurationFallbackText(const GateParamDef& entry, int64_t value) {
  const char* unit = DurationUnitText(entry.unit);
  return Sprintf("parameter %s out of range: %d %s (allowed %d to %d %s), using the default %d %s", entry.key, value,
                 unit, MinDuration(entry), MaxDuration(entry.unit), unit, entry.def.integer, unit);
}

// Reads a whole text as a signed 64-bit decimal: one optional sign, then digits only. Blanks, a
// second sign, a fraction or an exponent make it fail, so " 5", "+-5", "1.5" and "1e3" are
// refused, while "+7" and "007" both give 7. On failure `out` keeps its former value, so a caller
// may set it beforehand.
bool ParseParamDecimal(std::string_view text, int64_t& out) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches the empty text as well as a sign with nothing after it.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // The magnitude is read unsigned because that of the smallest int64_t, 9223372036854775808, is
  // one more than the largest int64_t and would not fit a signed variable.
  uint64_t mag = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), mag);
  // After the digit check above, the failure left to catch is a number too large even for 64
  // unsigned bits.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return false;
  constexpr uint64_t maxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (mag > maxPos + 1) return false;
    // The smallest value is returned as a constant because its magnitude has no positive int64_t
    // counterpart that could be negated. Every smaller magnitude fits and is simply negated.
    out = mag == maxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  } else {
    // Without a minus the limit is one lower: 9223372036854775807 passes, 9223372036854775808
    // fails.
    if (mag > maxPos) return false;
    out = static_cast<int64_t>(mag);
  }
  return true;
}

// Builds the start-up log lines in kLogOrder's order and returns them without logging anything.
// The client logo address is passed separately because it is not taken from `params`. Most entries
// give one line from their table row; the special ones are composed in the switch.
std::vector<std::string> GateParamLogLines(const GateParams& params, const std::string& clientLogoUrl) {
  std::vector<std::string> lines;
  lines.reserve(std::size(kLogOrder));
  for (const LogEntry& e : kLogOrder) {
    switch (e.special) {
      case LogSpecial::InternalWebServer:
        // These values are read straight from `params` and bypass logValue, so LogSafe must be
        // applied here.
        lines.push_back(Sprintf("Internal Web Server Base URL: %s | %s", LogSafe(params.gate.WebserverBaseUrl),
                                LogSafe(params.gate.BaseUrl)));
        // Inside the switch, `continue` moves on to the next entry of the loop; a `break` would
        // fall through to the parameter code below with a meaningless `param`.
        continue;
      case LogSpecial::ClientLogo:
        lines.push_back(Sprintf("Client Logo URL: %s", LogSafe(clientLogoUrl)));
        continue;
      case LogSpecial::None:
        break;
    }
    const GateParamDef& entry = GateParamDefOf(e.param);
    // Must come before the format is turned into a string_view, which cannot be made from a null
    // pointer.
    if (!entry.logFormat) continue;
    // The value of a secret is replaced before any formatting, so the key itself does not reach a
    // line. The test looks at the argument's text, which is filled only for text members: a number
    // marked secret would always read "not set".
    FmtArg value = logValue(params, entry);
    // A secret shows only whether it was received.
    if (entry.secret) value = FmtArg(value.text.empty() ? "not set" : "set");
    // With "Sample rate: " and 48000 the line is "Sample rate: 48000". The label is a text, so
    // SprintArgs adds no blank and the one at the label's end is needed. With "Ads width: %d" and
    // 1237 the value goes in at the verb. Any percent sign makes the text count as a format.
    std::string_view format = entry.logFormat;
    // A format without a verb is a label the value follows directly.
    lines.push_back(format.find('%') == std::string_view::npos ? SprintArgs({FmtArg(format), value})
                                                                : SprintfArgs(format, {value}));
  }
  return lines;
}

}  // namespace manless
