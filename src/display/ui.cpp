/*
 * Sends the driver's screens, the display configuration and the indicator strip to the frontend as
 * HTTP POSTs. A screen call passes the monitor check in beginRequest, records its state and texts
 * under mu_, then builds a JSON body that sendScreen encodes and posts. RefreshCurrentUI replays
 * that record through the same methods, so the record has to be complete before the post. mu_ is
 * not recursive: it is released before a getter runs, before another locking method is called and
 * before network traffic, so a slow frontend does not hold up the setters.
 */
#include "display/ui.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "display/date_text.h"
#include "display/log_api.h"
#include "foundation/strings.h"

namespace manless {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kShowQrisRefused = "can not show QRIS now, QRIS will be shown the next payment ui";
constexpr const char* kSixBlanks = "      ";

// Screen texts put "..." where the frontend would otherwise leave a gap.
std::string orDots(const std::string& s) { return s.empty() ? "..." : s; }

// The frontend shows line feeds as line breaks; a log line keeps them visible.
// Screen texts may carry cloud text, so the rest goes through LogSafe.
std::string oneLine(std::string s) {
  // Done before LogSafe, so the breaks are already visible marks when it sees the text: "A\nB"
  // goes in as "A|B".
  std::replace(s.begin(), s.end(), '\n', '|');
  return LogSafe(s);
}

// A time the frontend cannot be given as a date text is left empty.
std::string dateText(const std::string& time) {
  // The empty result becomes "..." on the gate screens through orDots, while the payment screen
  // sends it empty.
  auto [text, err] = FormatDateToMonthName(time);
  return err ? std::string() : text;
}

// Refuses control characters, DEL and blanks before a request is built. The bytes are read as
// unsigned char; as signed values, bytes from 0x80 up would be negative and fail the < 0x20 test.
Error checkUrl(const std::string& url) {
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f || c == ' ')
      return Err("parse \"" + url + "\": net/url: invalid control character in URL");
  return std::nullopt;
}

}  // namespace

ApiUI::ApiUI(std::string baseUrl, std::vector<std::string> adsSource, std::chrono::milliseconds timeout, Logger log)
    : log_(log ? std::move(log) : UiLog()),
      http_(timeout),
      baseUrl_(std::move(baseUrl)),
      adsSource_(std::move(adsSource)) {}

// The getter is copied under the lock and called after it is released. It may therefore use this
// client without deadlocking, and the copy keeps it alive if SetMonitorStateGetter replaces it
// meanwhile.
bool ApiUI::monitorEnabled() const {
  std::shared_ptr<const std::function<bool()>> getter;
  {
    std::lock_guard<std::mutex> l(mu_);
    getter = monitorStateGetter_;
  }
  // A getter that was never set and one set to an empty function both count as enabled; calling
  // the empty one would throw.
  return !getter || !*getter || (*getter)();
}

// Indent -1 gives a compact body on one line, and the false leaves valid UTF-8 unescaped. An
// exception ends here as an Error, so callers need no try block of their own.
template <typename J>
Result<std::string> ApiUI::encode(const J& body, const char* failLine) {
  try {
    // Invalid UTF-8 in a driver text becomes U+FFFD rather than losing the screen.
    return {body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), std::nullopt};
  } catch (const std::exception& e) {
    log_->Error(failLine, LogSafe(e.what()));
    return {"", Err(e.what())};
  }
}

// Checks the URL, sends the body and reports only failures to build or send. The response is left
// unread, so an empty error does not mean the frontend accepted the screen.
Error ApiUI::post(const std::string& path, const std::string& contentType, const std::string& body,
                  const FailureLog& failure, std::stop_token cancel) {
  std::string url;
  {
    // Only the URL is built under the lock; Do can block until the timeout, and holding mu_ that
    // long would stall the getters and setters.
    std::lock_guard<std::mutex> l(mu_);
    url = baseUrl_ + path;
  }
  auto logBody = [&] {
    // Config and RestartUIService give no bodyLine, so a failed post of theirs logs the error
    // alone.
    if (failure.enabled && failure.bodyLine) log_->Info(failure.bodyLine, LogSafe(body));
  };
  if (Error err = checkUrl(url)) {
    if (failure.enabled) log_->Error("Failed to create request: ", LogSafe(*err));
    logBody();
    return err;
  }
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", contentType}};
  request.body = body;
  request.hasBody = true;
  // A default stop_token has no stop state, so callers that pass none are bounded by the timeout
  // alone.
  request.cancel = std::move(cancel);
  auto [response, err] = http_.Do(request);
  if (err) {
    err = Err("Post \"" + url + "\": " + *err);
    if (failure.enabled) log_->Error(failure.sendFailed, LogSafe(*err));
    logBody();
    return err;
  }
  return std::nullopt;
}

// Callers turn false into success. They ask before recording anything, so a skipped screen is not
// remembered and a later redraw shows the one before it.
bool ApiUI::beginRequest(const char* skipLine, const char* requestLine) {
  if (!monitorEnabled()) {
    log_->Info(skipLine);
    return false;
  }
  log_->Info(requestLine);
  return true;
}

template <typename J>
Error ApiUI::sendScreen(const J& body, const ScreenPost& where, const std::string& success, std::stop_token cancel) {
  auto [text, encErr] = encode(body, where.marshalFailed);
  if (encErr) return encErr;
  // Naming only bodyLine keeps the other FailureLog defaults: logging on and the general
  // send-failure text.
  if (Error err = post(where.path, "application/json", text, {.bodyLine = where.bodyLine}, std::move(cancel))) return err;
  log_->Info(success);
  return std::nullopt;
}

Error ApiUI::Standby() {
  if (!beginRequest("Monitor is disabled. skip standby request", "Standby request")) return std::nullopt;
  {
    // Recorded before the post, so a screen whose sending failed is still the current one and
    // RefreshCurrentUI tries it again.
    std::lock_guard<std::mutex> l(mu_);
    state_ = ScreenStandby;
  }
  // An explicit object encodes as "{}"; a default-constructed Json would go out as "null".
  return sendScreen(Json::object(), {"/standby", "Failed to marshal JSON: ", "Standby request body: "},
                    "Set Standby");
}

Error ApiUI::Config() {
  if (!beginRequest("Monitor is disabled. skip config request", "Config request")) return std::nullopt;
  Json j;
  // GetCurrentAds and, further down, GetMode lock mu_ themselves, so both calls must stay outside
  // the locked block.
  j["ads_source"] = GetCurrentAds();
  {
    std::lock_guard<std::mutex> l(mu_);
    j["ads_status"] = adsStatus_;
    j["ads_width"] = adsWidth_;
    j["ads_height"] = adsHeight_;
    j["logo_url"] = logoUrl_;
  }
  j["mode"] = GetMode();
  auto [body, encErr] = encode(j, "Failed to marshal JSON: ");
  if (encErr) return encErr;
  // Unlike the screens, the config body is logged before it is sent.
  log_->Info("Config request body: ", LogSafe(body));
  // The empty FailureLog has no bodyLine, so a failure does not log the body a second time.
  if (Error err = post("/config", "application/json", body, {})) return err;
  log_->Info("Set Config");
  return std::nullopt;
}

Error ApiUI::Wait(const std::string& message, const std::string& customCode, std::stop_token cancel) {
  if (!beginRequest("Monitor is disabled. skip wait request", "Wait request")) return std::nullopt;
  {
    // State and texts change under one lock, so a redraw cannot pair this state with the texts of
    // another screen.
    std::lock_guard<std::mutex> l(mu_);
    state_ = ScreenWait;
    lastMessage_ = message;
    lastCustomCode_ = customCode;
  }
  Json j;
  j["message"] = message;
  j["custom_code"] = customCode;
  // Only the log line is flattened; the JSON body keeps the line feeds for the frontend.
  return sendScreen(j, {"/wait", "Wait failed marshal JSON: ", "Wait request body: "},
                    "Wait success with message: " + oneLine(message), std::move(cancel));
}

Error ApiUI::Payment(const PaymentScreen& screen) { return showPayment(screen, false); }

// Shared by Payment, with raw times, and RefreshCurrentUI, with times already converted. The
// screen is taken by value because the conversion overwrites its time fields.
Error ApiUI::showPayment(PaymentScreen t, bool timesFormatted) {
  if (!beginRequest("Monitor is disabled. skip payment request", "Payment request")) return std::nullopt;
  // Remembered times are date texts already and must not go through dateText a second time.
  if (!timesFormatted) {
    t.TimeIn = dateText(t.TimeIn);
    t.TimeOut = dateText(t.TimeOut);
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    state_ = ScreenPayment;
    // Stored after the conversion, which is what allows RefreshCurrentUI to pass timesFormatted as
    // true.
    lastPayment_ = t;
  }
  // Fields go out as they are, with no "..." for empty ones, in the order they are added here.
  Json j;
  j["message"] = t.Message;
  j["license_plate"] = t.LicensePlate;
  j["time_in"] = t.TimeIn;
  j["time_out"] = t.TimeOut;
  j["duration"] = t.Duration;
  j["price"] = t.Price;
  j["fine"] = t.Fine;
  j["qris"] = t.Qris;
  j["qris_message"] = t.QrisMessage;
  j["total_price"] = t.TotalPrice;
  return sendScreen(j, {"/payment", "Payment failed marshal JSON: ", "Payment request body: "}, "UI payment success");
}

Error ApiUI::GateIn(const GateInScreen& screen) { return showGateIn(screen, false); }

Error ApiUI::showGateIn(GateInScreen t, bool timesFormatted) {
  if (!beginRequest("Monitor is disabled. skip gate in request", "Gate In request")) return std::nullopt;
  if (!timesFormatted) t.TimeIn = dateText(t.TimeIn);
  {
    std::lock_guard<std::mutex> l(mu_);
    state_ = ScreenGateIn;
    // The copy holds the texts without placeholders; a redraw builds the body anew and fills the
    // gaps the same way.
    lastGateIn_ = t;
  }
  Json j;
  j["message"] = orDots(t.Message);
  j["member_name"] = t.MemberName;
  // An empty plate becomes six blanks instead of dots, and an empty member name stays empty.
  j["license_plate"] = t.LicensePlate.empty() ? kSixBlanks : t.LicensePlate;
  j["time_in"] = orDots(t.TimeIn);
  j["image_1"] = orDots(t.Image1);
  j["image_2"] = orDots(t.Image2);
  j["image_3"] = orDots(t.Image3);
  return sendScreen(j, {"/gate_in", "GateIn failed marshal JSON: ", "GateIn request body: "}, "Gate In success");
}

Error ApiUI::GateOut(const GateOutScreen& screen) { return showGateOut(screen, false); }

Error ApiUI::showGateOut(GateOutScreen t, bool timesFormatted) {
  if (!beginRequest("Monitor is disabled. skip gate out request", "Gate Out request")) return std::nullopt;
  if (!timesFormatted) {
    t.TimeIn = dateText(t.TimeIn);
    t.TimeOut = dateText(t.TimeOut);
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    state_ = ScreenGateOut;
    lastGateOut_ = t;
  }
  Json j;
  j["message"] = orDots(t.Message);
  j["member_name"] = t.MemberName;
  // The balance gets no placeholder, so an empty CardBalance reaches the frontend as an empty
  // string.
  j["prepaid_balance"] = t.CardBalance;
  j["license_plate"] = t.LicensePlate.empty() ? kSixBlanks : t.LicensePlate;
  j["time_in"] = orDots(t.TimeIn);
  j["time_out"] = orDots(t.TimeOut);
  j["price"] = orDots(t.Price);
  j["total_price"] = orDots(t.TotalPrice);
  j["image_1"] = orDots(t.Image1);
  j["image_2"] = orDots(t.Image2);
  j["image_3"] = orDots(t.Image3);
  j["duration"] = orDots(t.Duration);
  return sendScreen(j, {"/gate_out", "GateOut failed marshal JSON: ", "GateOut request body: "}, "Gate Out success");
}

Error ApiUI::Alert(const std::string& message, const std::string& customCode, const std::string& iconUrl,
                   std::stop_token cancel) {
  if (!beginRequest("Monitor is disabled. skip alert request", "Alert request")) return std::nullopt;
  {
    // Overwrites the message and code of an earlier wait screen; state_ decides which of the two
    // screens a redraw sends them to.
    std::lock_guard<std::mutex> l(mu_);
    state_ = ScreenAlert;
    lastMessage_ = message;
    lastCustomCode_ = customCode;
    lastIconUrl_ = iconUrl;
  }
  Json j;
  j["message"] = message;
  j["custom_code"] = customCode;
  j["icon_url"] = iconUrl;
  return sendScreen(j, {"/alert", "Alert failed marshal JSON: ", "Alert request body: "},
                    "Alert success with message: " + oneLine(message), std::move(cancel));
}

// Asks monitorEnabled directly and posts with logging off, so neither a skip nor a failure leaves
// a log line. The failure is still returned, and the remembered screen stays untouched.
Error ApiUI::Indicator(const IndicatorState& s) {
  if (!monitorEnabled()) return std::nullopt;
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  // The frontend reads a plain form; its keys go out in alphabetical order.
  std::map<std::string, std::string> form = {
      {"loop_1", flag(s.Loop1)},         {"loop_2", flag(s.Loop2)},
      {"limit_top", flag(s.LimitTop)},   {"limit_bottom", flag(s.LimitBottom)},
      {"network", flag(s.Network)},      {"payment_reader", flag(s.PaymentReader)},
      {"qr_reader", flag(s.QrReader)},   {"printer", flag(s.Printer)},
      {"button_1", flag(s.Button1)},     {"button_2", flag(s.Button2)},
  };
  {
    std::lock_guard<std::mutex> l(mu_);
    form["version"] = version_;
  }
  std::string body;
  // The separator goes in front of each pair but the first, so the body has no leading or trailing
  // '&'.
  for (const auto& [k, v] : form) {
    if (!body.empty()) body += '&';
    body += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return post("/indicator", "application/x-www-form-urlencoded", body, {.enabled = false});
}

Error ApiUI::RestartUIService() {
  if (!beginRequest("Monitor is disabled. skip restart ui service request", "Restart UI service"))
    return std::nullopt;
  if (Error err = post("/restart-service", "application/json", "", {.sendFailed = "Restart UI service failed: "}))
    return err;
  log_->Info("Restart UI service success");
  return std::nullopt;
}

// A refusal leaves the remembered screen alone. An accepted call goes through Payment and replaces
// lastPayment_, so a later redraw still carries the QRIS.
Error ApiUI::ShowQRIS(const PaymentScreen& screen) {
  // With the monitor off the payment request skips like every other screen.
  if (monitorEnabled() && GetState() != ScreenPayment) {
    log_->Error("Show QRIS failed, ", kShowQrisRefused);
    return Err(kShowQrisRefused);
  }
  return Payment(screen);
}

// Copies the whole record under one lock and releases it, because the screen methods lock mu_
// again. Before the first screen is sent, state_ is ScreenStandby and this sends standby.
Error ApiUI::RefreshCurrentUI() {
  ScreenState state;
  PaymentScreen payment;
  GateInScreen gateIn;
  GateOutScreen gateOut;
  std::string message, code, icon;
  {
    std::lock_guard<std::mutex> l(mu_);
    state = state_;
    message = lastMessage_;
    code = lastCustomCode_;
    icon = lastIconUrl_;
    payment = lastPayment_;
    gateIn = lastGateIn_;
    gateOut = lastGateOut_;
  }
  switch (state) {
    case ScreenStandby: return Standby();
    case ScreenWait: return Wait(message, code);
    case ScreenPayment: return showPayment(payment, true);
    case ScreenGateIn: return showGateIn(gateIn, true);
    case ScreenGateOut: return showGateOut(gateOut, true);
    case ScreenAlert: return Alert(message, code, icon);
  }
  return std::nullopt;
}

// Applies from the next post on; a request in flight keeps the URL it was built with.
void ApiUI::SetBaseUrl(std::string url) {
  std::lock_guard<std::mutex> l(mu_);
  baseUrl_ = std::move(url);
}

void ApiUI::SetDefaultAds(std::string url) {
  std::lock_guard<std::mutex> l(mu_);
  defaultAds_ = std::move(url);
}

void ApiUI::SetIsKivoLogo(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  isKivoLogo_ = on;
}

// Only stores the value; the frontend sees it with the next Config call.
void ApiUI::SetLogoUrl(std::string url) {
  std::lock_guard<std::mutex> l(mu_);
  logoUrl_ = std::move(url);
}

void ApiUI::SetVersion(std::string version) {
  std::lock_guard<std::mutex> l(mu_);
  version_ = std::move(version);
}

// A GetMode call already running keeps the previous function alive through its own copy of the
// pointer.
void ApiUI::SetModeGetter(std::function<std::string()> getter) {
  auto p = std::make_shared<const std::function<std::string()>>(std::move(getter));
  std::lock_guard<std::mutex> l(mu_);
  modeGetter_ = std::move(p);
}

void ApiUI::SetMonitorStateGetter(std::function<bool()> getter) {
  auto p = std::make_shared<const std::function<bool()>>(std::move(getter));
  std::lock_guard<std::mutex> l(mu_);
  monitorStateGetter_ = std::move(p);
}

void ApiUI::SetAdsStatus(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  adsStatus_ = on;
}

void ApiUI::SetAdsWidth(int64_t width) {
  std::lock_guard<std::mutex> l(mu_);
  adsWidth_ = width;
}

void ApiUI::SetAdsHeight(int64_t height) {
  std::lock_guard<std::mutex> l(mu_);
  adsHeight_ = height;
}

// List and window change together, so GetCurrentAds cannot judge new ads by the old window.
void ApiUI::SetAdsSource(std::vector<std::string> source, SysTime start, SysTime end) {
  std::lock_guard<std::mutex> l(mu_);
  adsSource_ = std::move(source);
  startTimeAds_ = start;
  endTimeAds_ = end;
}

ScreenState ApiUI::GetState() const {
  std::lock_guard<std::mutex> l(mu_);
  return state_;
}

std::string ApiUI::GetBaseUrl() const {
  std::lock_guard<std::mutex> l(mu_);
  return baseUrl_;
}

std::string ApiUI::GetLogoUrl() const {
  std::lock_guard<std::mutex> l(mu_);
  return logoUrl_;
}

bool ApiUI::GetIsKivoLogo() const {
  std::lock_guard<std::mutex> l(mu_);
  return isKivoLogo_;
}

// Runs the getter outside the lock, for the same reasons as monitorEnabled.
std::string ApiUI::GetMode() const {
  std::shared_ptr<const std::function<std::string()>> getter;
  {
    std::lock_guard<std::mutex> l(mu_);
    getter = modeGetter_;
  }
  return getter && *getter ? (*getter)() : std::string("light");
}

std::vector<std::string> ApiUI::GetCurrentAds() const { return GetCurrentAds(std::chrono::system_clock::now()); }

std::vector<std::string> ApiUI::GetCurrentAds(SysTime now) const {
  std::lock_guard<std::mutex> l(mu_);
  // Both bounds are inclusive: with a window from 10:00 to 12:00, exactly 12:00 still gives the
  // timed ads and any later instant the default. Until SetAdsSource is called both bounds are
  // SysTime::min(), so the default ad is used.
  if (!adsSource_.empty() && !(now < startTimeAds_) && !(now > endTimeAds_)) return adsSource_;
  return {defaultAds_};
}

}  // namespace manless
