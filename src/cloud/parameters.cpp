// The gate parameters of the gate list, read by the rules and defaults of the
// parameter table.
#include <cmath>
#include <limits>

#include "cloud/client.h"
#include "cloud/envelope.h"
#include "foundation/gate_param_table.h"
#include "foundation/strings.h"

namespace manless {

using cloudjson::Json;

namespace {

// Typed reads over one gate's property list. The readers differ mainly in two cases, an absent key
// and a text that does not parse, so choose one by what it gives for each.
class Properties {
 public:
  explicit Properties(const Json& list) : list_(list) {}

  // The value of a key, nullptr when it is absent or null.
  const Json* Raw(std::string_view key) const { return cloudjson::DataValue(list_, key); }
  // The text of a key, nullptr when absent, null or not a JSON string.
  const std::string* Text(std::string_view key) const {
    // The returned pointer leads into the list itself and is valid only as long as the list is.
    const Json* v = Raw(key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
  }

  // Decides whether a required parameter is there. TextOrEmpty accepts any non-null value, because
  // a value of another type is read as empty text under that rule.
  bool Present(const GateParamDef& entry) const {
    return entry.rule == ParamRule::TextOrEmpty ? Raw(entry.key) != nullptr : Text(entry.key) != nullptr;
  }

  // An empty text is present and therefore wins over the fallback.
  std::string TextOr(std::string_view key, const std::string& fallback) const {
    const std::string* t = Text(key);
    return t ? *t : fallback;
  }
  // Gives 0 both for an absent key and for a text that does not parse; a caller that must tell
  // them apart asks Text first, as DecimalOr does.
  int64_t Decimal(std::string_view key) const {
    const std::string* t = Text(key);
    int64_t v = 0;
    return t && ParseDecimal(*t, v) ? v : 0;
  }
  // With a fallback of 30, an absent key gives 30, "45" gives 45 and "abc" gives 0.
  int64_t DecimalOr(std::string_view key, int64_t fallback) const { return Text(key) ? Decimal(key) : fallback; }
  // Absent gives the fallback; a text that is no number keeps `current`.
  int64_t DecimalKeep(std::string_view key, int64_t fallback, int64_t current) const {
    // With a fallback of 30 and a current value of 12, an absent key gives 30, "45" gives 45 and
    // "abc" gives 12.
    const std::string* t = Text(key);
    if (!t) return fallback;
    int64_t v = 0;
    return ParseDecimal(*t, v) ? v : current;
  }
  // The comparison is exact: "True", "1" and a JSON true all read as false, as does an absent key.
  bool FlagTrue(std::string_view key) const {
    const std::string* t = Text(key);
    return t && *t == "true";
  }
  // Follows DecimalOr: the fallback is for an absent key only, and a text that does not parse
  // gives 0.
  double RealOr(std::string_view key, double fallback) const {
    const std::string* t = Text(key);
    if (!t) return fallback;
    double v = 0;
    return ParseReal(*t, v) ? v : 0.0;
  }
  // Accepts JSON numbers as well as texts, and gives the fallback, not 0, for anything it cannot
  // use.
  int64_t IntercomInt(std::string_view key, int64_t fallback) const {
    const Json* v = Raw(key);
    if (!v) return fallback;
    if (v->is_string()) {
      int64_t n = 0;
      return ParseDecimal(v->get_ref<const std::string&>(), n) ? n : fallback;
    }
    // Must come before the is_number_integer test, which is true for unsigned values too. A value
    // such as 9223372036854775808 is one above the int64_t maximum and gives the fallback instead
    // of wrapping to a negative number.
    if (v->is_number_unsigned())
      return v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? cloudjson::AsInt(v)
                                                                                             : fallback;
    if (v->is_number_integer()) return cloudjson::AsInt(v);
    if (v->is_number_float()) {
      double d = v->get<double>();
      // Only whole values pass: 5.0 gives 5, 5.5 gives the fallback. The 9e18 bound lies below the
      // int64_t maximum of about 9.22e18, so the cast stays defined.
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e18) return static_cast<int64_t>(d);
    }
    return fallback;
  }
  // Reads through a double first, so that the range can be checked before narrowing to float.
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
  // Borrowed: the JSON list must outlive this reader.
  const Json& list_;
};

// The "timed_ads_url" text: a JSON array of file names.
Error parseNameList(const std::string& text, std::vector<std::string>& names) {
  // Starts from an empty list, so after an error `names` holds at most the elements before the bad
  // one.
  names.clear();
  Json doc;
  if (auto err = cloudjson::Parse(text, doc)) return err;
  // The text "null" is a valid list without names.
  if (doc.is_null()) return std::nullopt;
  if (!doc.is_array())
    return Err("json: cannot unmarshal " + cloudjson::TypeName(doc) + " into value of type []string");
  for (const Json& e : doc) {
    // A null element becomes an empty name, not an error; the caller skips empty names.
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

// Fetches the location's gate list, picks the gate by id and fills `gate` and `pinout` by the
// parameter table. Until the check for required parameters has passed, only the identity fields of
// `gate` are written and `pinout` is untouched, so an error return can still leave a new name or
// location behind.
Error ApiClient::GetParameters(int64_t locationId, const std::string& gateId, Gate& gate, Pinout& pinout) {
  // One snapshot serves the request, the default texts and the banner URLs, so all of them use the
  // same base URL.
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
  // Status 0 is treated as a refusal: the service's message goes to the caller, while the log gets
  // only the fixed line.
  if (resp.Status == 0) {
    log_->Error("Get parameter failed");
    return Err(resp.Message);
  }

  // Points into resp, so `answer` has to stay alive while item and the Properties reader below are
  // in use. The first entry with a matching id wins.
  const cloud::GateListItem* item = nullptr;
  for (const auto& it : resp.GateList) {
    if (it.GateId == gateId) {
      item = &it;
      break;
    }
  }
  if (!item) {
    std::string text = Sprintf("Gate with gate_id %s not found", gateId);
    log_->Error(LogSafe(text));
    return Err(text);
  }

  gate.GateID = item->GateId;
  gate.Name = item->Name;
  gate.Type = item->Type;
  gate.VehicleType = item->VehicleType;
  gate.LocationID = item->LocationId;
  gate.LocationName = item->LocationName;

  Properties p(item->PropertyList);
  const auto& table = GateParamTable();

  // A value of another JSON type where a text is read counts as absent (the
  // TextOrEmpty keys give empty text); say so, by key only.
  for (const GateParamDef& entry : table) {
    // Item entries are not read from the property list; the switch below passes over them too.
    if (entry.rule == ParamRule::Item) continue;
    const Json* v = p.Raw(entry.key);
    bool numberAllowed = entry.rule == ParamRule::NumberInt || entry.rule == ParamRule::NumberFloat;
    if (!v || v->is_string() || (numberAllowed && v->is_number())) continue;
    if (entry.rule == ParamRule::TextOrEmpty)
      log_->Warnf("parameter %s is not a text, read as empty text", entry.key);
    else
      log_->Warnf("parameter %s is not a text, treated as absent", entry.key);
  }

  // The loop runs to its end before returning, so the log names all missing keys at once.
  bool missing = false;
  for (const GateParamDef& entry : table) {
    if (entry.required && !p.Present(entry)) {
      log_->Errorf("missing required parameter: %s", entry.key);
      missing = true;
    }
  }
  if (missing) return Err(kMissingRequiredParameters);

  // ParamField finds its target inside a GateParams, so both structs are moved in here and moved
  // back after the loop. Do not return in between: the caller would be left with moved-from
  // objects.
  GateParams params{std::move(gate), std::move(pinout)};
  const GateParamDefaultBases bases{config_.OtaBaseUrl, config_.MainEngineUrl, snap.baseUrl};
  // A duration out of range falls back to its default with one warning
  // rather than overflowing its users' clock arithmetic.
  auto duration = [&](const GateParamDef& entry, int64_t v) {
    if (DurationInRange(entry, v)) return v;
    log_->Warn(DurationFallbackText(entry, v));
    return entry.def.integer;
  };
  // Apart from Item, each rule writes its field even when the key is absent, so values from an
  // earlier call do not linger.
  for (const GateParamDef& entry : table) {
    const std::string key = entry.key;
    switch (entry.rule) {
      case ParamRule::Item:
        break;
      case ParamRule::Text:
        *ParamField<std::string>(params, entry) = p.TextOr(key, DefaultText(entry, bases));
        break;
      case ParamRule::TextOrEmpty:
        *ParamField<std::string>(params, entry) = p.TextOr(key, "");
        break;
      case ParamRule::Decimal:
        *ParamField<int64_t>(params, entry) = duration(entry, p.DecimalOr(key, entry.def.integer));
        break;
      // The field still holds its value from before this call, which is what an unparsable text
      // keeps. The kept value passes the range check as well.
      case ParamRule::DecimalKeep: {
        int64_t* field = ParamField<int64_t>(params, entry);
        *field = duration(entry, p.DecimalKeep(key, entry.def.integer, *field));
        break;
      }
      case ParamRule::FlagTrue:
        *ParamField<bool>(params, entry) = p.FlagTrue(key);
        break;
      // Only the number 1 switches this on; 0, 2 or a text that does not parse switch it off. The
      // table default counts only when the key is absent.
      case ParamRule::DecimalIsOne:
        *ParamField<bool>(params, entry) = p.Text(key) ? p.Decimal(key) == 1 : entry.def.integer != 0;
        break;
      case ParamRule::Real:
        *ParamField<double>(params, entry) = p.RealOr(key, entry.def.real);
        break;
      case ParamRule::NumberInt:
        *ParamField<int64_t>(params, entry) = duration(entry, p.IntercomInt(key, entry.def.integer));
        break;
      case ParamRule::NumberFloat:
        *ParamField<float>(params, entry) = p.IntercomFloat(key, static_cast<float>(entry.def.real));
        break;
      // The old URLs are cleared first, so an absent or undecodable list leaves none. A bad list
      // is logged and ends only this entry, not the call.
      case ParamRule::NameList: {
        std::vector<std::string>& urls = *ParamField<std::vector<std::string>>(params, entry);
        urls.clear();
        const std::string* text = p.Text(key);
        if (!text) break;
        std::vector<std::string> names;
        if (auto err = parseNameList(*text, names)) {
          log_->Error(entry.key, " invalid:", LogSafe(*err));
          break;
        }
        // The text ["a.mp4","",null] gives a single URL, ending in /ads-banner/a.mp4.
        for (const auto& name : names)
          if (!name.empty()) urls.push_back(snap.baseUrl + "/ads-banner/" + name);
        break;
      }
    }
  }
  // Gives the caller's objects their contents back, now with the parameters filled in.
  gate = std::move(params.gate);
  pinout = std::move(params.pinout);

  log_->Info("Get parameter success");
  return std::nullopt;
}

}  // namespace manless
