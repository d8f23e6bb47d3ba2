// Client of the frontend, the separate local program that draws the driver's
// screen. One operation per screen, one for the display configuration (ads,
// logo, light/dark mode), one for the hardware indicator strip and one that
// asks the frontend to restart itself. The client remembers the last screen
// and its texts so that a mode change can redraw it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "display/display_codes.h"
#include "foundation/error.h"
#include "foundation/http_client.h"
#include "foundation/logger.h"
#include "foundation/timeutil.h"

namespace manless {

// The texts of the payment screen (also the QRIS redraw). Times are
// "YYYY-MM-DD hh:mm:ss[.fff]" and are shown as Indonesian date texts.
struct PaymentScreen {
  std::string Message{};
  std::string LicensePlate{};
  std::string TimeIn{};
  std::string TimeOut{};
  std::string Duration{};
  std::string Price{};
  std::string Fine{};
  std::string Qris{};
  std::string QrisMessage{};
  std::string TotalPrice{};
};

// The entry screen; TimeIn as for PaymentScreen. Images are URLs.
struct GateInScreen {
  std::string Message{};
  std::string MemberName{};
  std::string LicensePlate{};
  std::string TimeIn{};
  std::string Image1{};  // licence plate
  std::string Image2{};  // vehicle
  std::string Image3{};  // face
};

// The exit screen; times as for PaymentScreen.
struct GateOutScreen {
  std::string Message{};
  std::string MemberName{};
  std::string CardBalance{};
  std::string LicensePlate{};
  std::string TimeIn{};
  std::string TimeOut{};
  std::string Price{};
  std::string TotalPrice{};
  std::string Duration{};
  std::string Image1{};  // licence plate
  std::string Image2{};  // vehicle
  std::string Image3{};  // face
};

// The hardware indicator strip; true is shown as working / active.
struct IndicatorState {
  bool Loop1 = false;
  bool Loop2 = false;
  bool LimitTop = false;
  bool LimitBottom = false;
  bool Network = false;
  bool PaymentReader = false;
  bool QrReader = false;
  bool Printer = false;
  bool Button1 = false;  // ticket button
  bool Button2 = false;  // help button
};

enum ScreenState : int {
  ScreenStandby = 0,
  ScreenWait = 1,
  ScreenPayment = 2,
  ScreenGateIn = 3,
  ScreenGateOut = 4,
  ScreenAlert = 5,
};

class ApiUI {
 public:
  // A frontend that accepts a request and never answers must not hold a
  // controller thread: every request ends after this long.
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

  // `log` defaults to the "UI" logger.
  explicit ApiUI(std::string baseUrl, std::vector<std::string> adsSource = {},
                 std::chrono::milliseconds timeout = kDefaultTimeout, Logger log = nullptr);
  ApiUI(const ApiUI&) = delete;
  ApiUI& operator=(const ApiUI&) = delete;

  // Screens. Each returns an error only when the request could not be built or
  // sent; the answer's status and body are not examined. With the monitor
  // disabled nothing is sent and each reports success.
  Error Standby();
  Error Config();
  // `cancel` (the vehicle cycle of the step) ends a call still in flight at once.
  Error Wait(const std::string& message, const std::string& customCode, std::stop_token cancel = {});
  Error Payment(const PaymentScreen& screen);
  Error GateIn(const GateInScreen& screen);
  Error GateOut(const GateOutScreen& screen);
  Error Alert(const std::string& message, const std::string& customCode, const std::string& iconUrl,
              std::stop_token cancel = {});
  Error Alert(const DisplayAlert& alert) {
    return Alert(std::string(alert.message), std::string(alert.code), alert.IconUrl());
  }
  Error Indicator(const IndicatorState& state);
  Error RestartUIService();

  // Redraws the payment screen with a QRIS, only while it is the screen shown.
  Error ShowQRIS(const PaymentScreen& screen);
  // Sends the last screen again with the texts it was last sent with.
  Error RefreshCurrentUI();

  void SetBaseUrl(std::string url);
  void SetDefaultAds(std::string url);
  void SetIsKivoLogo(bool on);
  void SetLogoUrl(std::string url);
  void SetVersion(std::string version);
  // "light" or "dark"; none means "light". Replaced as a whole.
  void SetModeGetter(std::function<std::string()> getter);
  // Is the customer display enabled; none counts as enabled.
  void SetMonitorStateGetter(std::function<bool()> getter);
  void SetAdsStatus(bool on);
  void SetAdsWidth(int64_t width);
  void SetAdsHeight(int64_t height);
  // The timed ads and the window in which they replace the default ad.
  void SetAdsSource(std::vector<std::string> source, SysTime start, SysTime end);

  ScreenState GetState() const;
  std::string GetBaseUrl() const;
  std::string GetLogoUrl() const;
  bool GetIsKivoLogo() const;
  std::string GetMode() const;
  // The timed ads while now lies in their window, else the default ad alone.
  std::vector<std::string> GetCurrentAds() const;
  std::vector<std::string> GetCurrentAds(SysTime now) const;

 private:
  // What a post logs when it fails.
  struct FailureLog {
    bool enabled = true;
    const char* sendFailed = "Failed to send request: ";
    const char* bodyLine = nullptr;  // "<op> request body: ", followed by the body
  };

  // Where a screen is posted and what it logs on failure.
  struct ScreenPost {
    const char* path;
    const char* marshalFailed;  // "<op> failed marshal JSON: ", followed by the error
    const char* bodyLine;       // logged with the body when the post fails
  };

  bool monitorEnabled() const;
  // With the monitor off logs `skipLine` and gives false; else logs `requestLine`.
  bool beginRequest(const char* skipLine, const char* requestLine);
  // Encodes a screen body, posts it as JSON and logs `success` once sent.
  template <typename Json>
  Error sendScreen(const Json& body, const ScreenPost& where, const std::string& success,
                   std::stop_token cancel = {});
  Error showPayment(PaymentScreen t, bool timesFormatted);
  Error showGateIn(GateInScreen t, bool timesFormatted);
  Error showGateOut(GateOutScreen t, bool timesFormatted);
  // Encodes a JSON body; on failure logs `failLine` and the error.
  template <typename Json>
  Result<std::string> encode(const Json& body, const char* failLine);
  Error post(const std::string& path, const std::string& contentType, const std::string& body,
             const FailureLog& failure, std::stop_token cancel = {});

  Logger log_;
  HttpClient http_;

  mutable std::mutex mu_;
  std::string baseUrl_;
  ScreenState state_ = ScreenStandby;
  std::shared_ptr<const std::function<std::string()>> modeGetter_;
  std::shared_ptr<const std::function<bool()>> monitorStateGetter_;
  std::string logoUrl_;
  std::vector<std::string> adsSource_;
  std::string defaultAds_;
  SysTime startTimeAds_ = SysTime::min();
  SysTime endTimeAds_ = SysTime::min();
  bool adsStatus_ = false;
  int64_t adsWidth_ = 0;
  int64_t adsHeight_ = 0;
  // The texts each screen was last sent with (times already as date texts),
  // for RefreshCurrentUI; the wait and alert screens share theirs.
  PaymentScreen lastPayment_;
  GateInScreen lastGateIn_;
  GateOutScreen lastGateOut_;
  std::string lastMessage_, lastCustomCode_, lastIconUrl_;
  std::string version_;
  bool isKivoLogo_ = false;
};

}  // namespace manless
