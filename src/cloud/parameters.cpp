// The gate parameters of the gate list and their parsing rules and defaults.
#include <cmath>
#include <limits>

#include "cloud/client.h"
#include "cloud/envelope.h"
#include "foundation/bench_env.h"

namespace manless {

using cloudjson::Json;

namespace {

constexpr const char* kRequired[] = {
    "pinout_loop1",          "pinout_loop2",        "pinout_limit_up",          "pinout_limit_down",
    "pinout_relay1",         "pinout_relay2",       "pinout_relay3",            "pinout_relay4",
    "pinout_relay5",         "pinout_emergency",    "pinout_ticket",            "qr_endpoint",
    "qr_vid",                "qr_pid",              "payment_key",              "payment_port",
    "loop2_debouncing_time", "printer_vid",         "printer_pid",              "bridge_url",
    "gate_lock_state",       "ui_base_url",         "webserver_base_url",       "check_lpr_delay",
    "max_opened_gate_duration", "max_life_cycle_duration", "relay_open_duration", "relay_close_duration",
    "ip",
};

constexpr const char* kOptional[] = {
    "ho_gate",          "manless_delay_check_xendit", "sti_disable",         "version_update_url",
    "version_service2_update_url", "version_fe_update_url", "ota_fe_download", "ota_fe_schedule",
    "dark_mode",        "main_engine_base_url",       "show_ads",            "ads_width",
    "ads_height",       "ads_start_date",             "ads_end_date",        "default_ads_base_url",
    "timed_ads_url",    "restart_fe_delay",           "min_confidence_threshold_lpr_voice_spelling",
    "is_kivo",          "main_engine_check_delay",
};

// The intercom settings may come as decimal texts or as JSON numbers.
constexpr const char* kIntercom[] = {"sample_rate", "frame_size", "channels_intercom",
                                     "opus_write_duration", "input_gain", "output_gain"};

// These three keep a value of another JSON type as present, with empty text.
bool emptyWhenNotText(std::string_view key) {
  return key == "payment_key" || key == "payment_port" || key == "ip";
}

class Properties {
 public:
  explicit Properties(const Json& list) : list_(list) {}

  // The value of a key, nullptr when it is absent or null.
  const Json* Raw(std::string_view key) const { return cloudjson::DataValue(list_, key); }
  // The text of a key, nullptr when absent, null or not a JSON string.
  const std::string* Text(std::string_view key) const {
    const Json* v = Raw(key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
  }

  bool Present(std::string_view key) const { return emptyWhenNotText(key) ? Raw(key) != nullptr : Text(key) != nullptr; }

  std::string TextOr(std::string_view key, const std::string& fallback) const {
    const std::string* t = Text(key);
    return t ? *t : fallback;
  }
  int64_t Decimal(std::string_view key) const {
    const std::string* t = Text(key);
    int64_t v = 0;
    return t && ParseDecimal(*t, v) ? v : 0;
  }
  int64_t DecimalOr(std::string_view key, int64_t fallback) const { return Text(key) ? Decimal(key) : fallback; }
  // Absent gives the fallback; a text that is no number keeps `current`.
  int64_t DecimalKeep(std::string_view key, int64_t fallback, int64_t current) const {
    const std::string* t = Text(key);
    if (!t) return fallback;
    int64_t v = 0;
    return ParseDecimal(*t, v) ? v : current;
  }
  bool FlagTrue(std::string_view key) const {
    const std::string* t = Text(key);
    return t && *t == "true";
  }
  double RealOr(std::string_view key, double fallback) const {
    const std::string* t = Text(key);
    if (!t) return fallback;
    double v = 0;
    return ParseReal(*t, v) ? v : 0.0;
  }
  int64_t IntercomInt(std::string_view key, int64_t fallback) const {
    const Json* v = Raw(key);
    if (!v) return fallback;
    if (v->is_string()) {
      int64_t n = 0;
      return ParseDecimal(v->get_ref<const std::string&>(), n) ? n : fallback;
    }
    if (v->is_number_unsigned())
      return v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? cloudjson::AsInt(v)
                                                                                             : fallback;
    if (v->is_number_integer()) return cloudjson::AsInt(v);
    if (v->is_number_float()) {
      double d = v->get<double>();
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e18) return static_cast<int64_t>(d);
    }
    return fallback;
  }
  float IntercomFloat(std::string_view key, float fallback) const {
    const Json* v = Raw(key);
    if (!v) return fallback;
    double d = 0;
    if (v->is_string()) {
      if (!ParseReal(v->get_ref<const std::string&>(), d)) return fallback;
    } else if (v->is_number()) {
      d = v->get<double>();
    } else {
      return fallback;
    }
    // A value a 32-bit float cannot hold is no gain at all.
    if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max()) return fallback;
    return static_cast<float>(d);
  }

 private:
  const Json& list_;
};

// The "timed_ads_url" text: a JSON array of file names.
Error parseNameList(const std::string& text, std::vector<std::string>& names) {
  names.clear();
  Json doc;
  if (auto err = cloudjson::Parse(text, doc)) return err;
  if (doc.is_null()) return std::nullopt;
  if (!doc.is_array())
    return Err("json: cannot unmarshal " + cloudjson::TypeName(doc) + " into value of type []string");
  for (const Json& e : doc) {
    if (e.is_null()) {
      names.emplace_back();
    } else if (!e.is_string()) {
      return Err("json: cannot unmarshal " + cloudjson::TypeName(e) + " into array element of type string");
    } else {
      names.push_back(e.get<std::string>());
    }
  }
  return std::nullopt;
}

}  // namespace

Error ApiClient::GetParameters(int64_t locationId, const std::string& gateId, Gate& gate, Pinout& pinout) {
  Snapshot snap = snapshot();
  cloud::Form form;
  form.Add("source", "MANLESS");
  // The gate list has no answer lines of its own.
  static constexpr cloud::CallLines kGetParameters{
      .build = {"Get parameter failed: "},
      .transport = {"Get parameter failed: "},
      .decode = {"Get parameter failed: "},
      .answer = {},
  };
  auto answer = exchange("GET", snap.baseUrl + "/api/v2/gate/list?location_id=" + std::to_string(locationId), form,
                         kGetParameters, cloud::GateListResponse{});
  if (answer.err) return answer.err;
  const cloud::GateListResponse& resp = answer.envelope;
  if (resp.Status == 0) {
    log_->Error("Get parameter failed");
    return Err(resp.Message);
  }

  const cloud::GateListItem* item = nullptr;
  for (const auto& it : resp.GateList) {
    if (it.GateId == gateId) {
      item = &it;
      break;
    }
  }
  if (!item) {
    std::string text = Sprintf("Gate with gate_id %s not found", gateId);
    log_->Error(text);
    return Err(text);
  }

  gate.GateID = item->GateId;
  gate.Name = item->Name;
  gate.Type = item->Type;
  gate.VehicleType = item->VehicleType;
  gate.LocationID = item->LocationId;
  gate.LocationName = item->LocationName;

  Properties p(item->PropertyList);

  // A value of another JSON type where a text is read counts as absent (the
  // three keys of emptyWhenNotText give empty text); say so, by key only.
  auto warnType = [&](const char* key, bool numberAllowed) {
    const Json* v = p.Raw(key);
    if (!v || v->is_string() || (numberAllowed && v->is_number())) return;
    if (emptyWhenNotText(key))
      log_->Warnf("parameter %s is not a text, read as empty text", key);
    else
      log_->Warnf("parameter %s is not a text, treated as absent", key);
  };
  for (const char* key : kRequired) warnType(key, false);
  for (const char* key : kOptional) warnType(key, false);
  for (const char* key : kIntercom) warnType(key, true);

  bool missing = false;
  for (const char* key : kRequired) {
    if (!p.Present(key)) {
      log_->Errorf("missing required parameter: %s", key);
      missing = true;
    }
  }
  if (missing) return Err(kMissingRequiredParameters);

  pinout.Loop1 = p.Decimal("pinout_loop1");
  pinout.Loop2 = p.Decimal("pinout_loop2");
  pinout.LimitUp = p.Decimal("pinout_limit_up");
  pinout.LimitDown = p.Decimal("pinout_limit_down");
  pinout.Relay1 = p.Decimal("pinout_relay1");
  pinout.Relay2 = p.Decimal("pinout_relay2");
  pinout.Relay3 = p.Decimal("pinout_relay3");
  pinout.Relay4 = p.Decimal("pinout_relay4");
  pinout.Relay5 = p.Decimal("pinout_relay5");
  pinout.Emergency = p.Decimal("pinout_emergency");
  pinout.Ticket = p.Decimal("pinout_ticket");
  pinout.QREndpoint = p.Decimal("qr_endpoint");
  pinout.QRVID = p.Decimal("qr_vid");
  pinout.QRPID = p.Decimal("qr_pid");
  pinout.STIKey = p.TextOr("payment_key", "");
  pinout.STIPort = p.TextOr("payment_port", "");
  pinout.Loop2DebouncingTime = p.Decimal("loop2_debouncing_time");
  pinout.PrinterVID = p.Decimal("printer_vid");
  pinout.PrinterPID = p.Decimal("printer_pid");
  pinout.RelayOpenDuration = p.Decimal("relay_open_duration");
  pinout.RelayCloseDuration = p.Decimal("relay_close_duration");

  gate.BridgeBaseUrl = p.TextOr("bridge_url", "");
  gate.GateLockState = p.TextOr("gate_lock_state", "");
  gate.UiBaseUrl = p.TextOr("ui_base_url", "");
  gate.WebserverBaseUrl = p.TextOr("webserver_base_url", "");
  gate.CheckLprDelay = p.Decimal("check_lpr_delay");
  gate.MaxOpenedGateDuration = p.Decimal("max_opened_gate_duration");
  gate.MaxLifeCycleDuration = p.Decimal("max_life_cycle_duration");
  gate.BaseUrl = p.TextOr("ip", "");

  gate.HO = p.FlagTrue("ho_gate");
  gate.ManlessDelayCheckXendit = p.DecimalOr("manless_delay_check_xendit", 30);
  gate.STIDisable = p.FlagTrue("sti_disable");
  const std::string ota = OtaBaseUrl();
  gate.VersioUpdateUrl = p.TextOr("version_update_url", ota + "/ota-update/qvx-manless/version.txt");
  gate.VersionService2UpdateUrl =
      p.TextOr("version_service2_update_url", ota + "/ota-update/qvx-manless/version_service2.txt");
  gate.VersionFEUpdateURL = p.TextOr("version_fe_update_url", ota + "/ota-update/qvx-frontend/version.txt");
  gate.OTAFEDownload = p.DecimalKeep("ota_fe_download", 60, gate.OTAFEDownload);
  gate.OTAFESchedule = p.TextOr("ota_fe_schedule", "");
  gate.DarkModeTime = p.TextOr("dark_mode", "18:00:00 - 04:59:59");
  gate.MainEngineCheckDelay = p.DecimalOr("main_engine_check_delay", 60);
  gate.ShowAds = p.Text("show_ads") ? p.Decimal("show_ads") == 1 : true;
  gate.AdsWidth = p.DecimalKeep("ads_width", 1237, gate.AdsWidth);
  gate.AdsHeight = p.DecimalKeep("ads_height", 103, gate.AdsHeight);
  gate.AdsStartDate = p.TextOr("ads_start_date", "01-01-2025 01:00:00");
  gate.AdsStopDate = p.TextOr("ads_end_date", "31-12-2025 23:59:59");
  gate.MainEngineBaseUrl = p.TextOr("main_engine_base_url", MainEngineUrl());
  gate.DefaultAdsUrl = p.TextOr("default_ads_base_url", snap.baseUrl + "/ads-banner/default_ads.jpg");

  gate.TimedAdsUrl.clear();
  if (const std::string* text = p.Text("timed_ads_url")) {
    std::vector<std::string> names;
    if (auto err = parseNameList(*text, names)) {
      log_->Error("timed_ads_url invalid:", *err);
    } else {
      for (const auto& name : names)
        if (!name.empty()) gate.TimedAdsUrl.push_back(snap.baseUrl + "/ads-banner/" + name);
    }
  }

  gate.SampleRate = p.IntercomInt("sample_rate", 48000);
  gate.FrameSize = p.IntercomInt("frame_size", 480);
  gate.ChannelsIntercom = p.IntercomInt("channels_intercom", 1);
  gate.OpusWriteDuration = p.IntercomInt("opus_write_duration", 10);
  gate.InputGain = p.IntercomFloat("input_gain", 20);
  gate.OutputGain = p.IntercomFloat("output_gain", 1);
  gate.RestartFeDelay = p.DecimalOr("restart_fe_delay", 3);
  gate.MinConfidenceLPR = p.RealOr("min_confidence_threshold_lpr_voice_spelling", 0.8);
  gate.IsKivo = p.FlagTrue("is_kivo");

  log_->Info("Get parameter success");
  return std::nullopt;
}

}  // namespace manless
