#include "server/gate_property_update.h"

#include <nlohmann/json.hpp>

#include "server/json_fields.h"

namespace manless {

const std::vector<GatePropertyKey>& GatePropertyUpdateKeys() {
  using U = GatePropertyUpdate;
  static const std::vector<GatePropertyKey> keys = {
      {"gate_id", &U::GateID},
      {"bridge_url", &U::BridgeUrl},
      {"max_opened_gate_duration", &U::MaxOpenedGateDuration},
      {"max_life_cycle_duration", &U::MaxLifeCycleDuration},
      {"gate_lock_state", &U::GateLockState},
      {"ui_base_url", &U::UiBaseUrl},
      {"webserver_base_url", &U::WebserverBaseUrl},
      {"check_lpr_delay", &U::CheckLprDelay},
      {"manless_delay_check_xendit", &U::ManlessDelayCheckXendit},
      {"ho_gate", &U::HoGate},
      {"ip", &U::Ip},
      {"version_update_url", &U::VersionUpdateUrl},
      {"version_service2_update_url", &U::VersionService2UpdateUrl},
      {"version_fe_update_url", &U::VersionFEUpdateUrl},
      {"light_mode", &U::LightMode},
      {"dark_mode", &U::DarkMode},
      {"show_ads", &U::ShowAds},
      {"ads_width", &U::AdsWidth},
      {"ads_height", &U::AdsHeight},
      {"ads_start_date", &U::AdsStartDate},
      {"ads_stop_date", &U::AdsStopDate},
      {"main_engine_base_url", &U::MainEngineBaseUrl},
      {"main_engine_check_delay", &U::MainEngineCheckDelay},
      {"ota_fe_schedule", &U::OTAFESchedule},
      {"ota_fe_download", &U::OTAFEDownload},
      {"restart_fe_delay", &U::RestartFeDelay},
      {"client_logo_url", &U::ClientLogoUrl},
      {"pinout_loop1", &U::PinoutLoop1},
      {"pinout_loop2", &U::PinoutLoop2},
      {"pinout_limit_up", &U::PinoutLimitUp},
      {"pinout_limit_down", &U::PinoutLimitDown},
      {"pinout_relay1", &U::PinoutRelay1},
      {"pinout_relay2", &U::PinoutRelay2},
      {"pinout_relay3", &U::PinoutRelay3},
      {"pinout_relay4", &U::PinoutRelay4},
      {"pinout_relay5", &U::PinoutRelay5},
      {"pinout_emergency", &U::PinoutEmergency},
      {"pinout_ticket", &U::PinoutTicket},
      {"qr_endpoint", &U::QREndpoint},
      {"qr_vid", &U::QRVID},
      {"qr_pid", &U::QRPID},
      {"printer_vid", &U::PrinterVID},
      {"printer_pid", &U::PrinterPID},
      {"loop2_debouncing_time", &U::Loop2DebouncingTime},
      {"relay_open_duration", &U::RelayOpenDuration},
      {"relay_close_duration", &U::RelayCloseDuration},
  };
  return keys;
}

Error DecodeGatePropertyUpdate(const nlohmann::json& data, GatePropertyUpdate& out) {
  server_detail::FieldReader r(data, "data");
  for (const auto& k : GatePropertyUpdateKeys()) r.OptString(k.key, out.*(k.member));
  return r.Failure();
}

nlohmann::ordered_json EncodeGatePropertyUpdate(const GatePropertyUpdate& update) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& k : GatePropertyUpdateKeys()) {
    const auto& v = update.*(k.member);
    if (v) j[k.key] = *v;
  }
  return j;
}

}  // namespace manless
