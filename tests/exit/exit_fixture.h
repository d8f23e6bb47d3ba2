// An exit gate built over the controller fixture: a vehicle stands on loop 1
// with a recognised plate, the cloud answers the exit's operations, and the
// driver's QR codes are handed to the controller's QR handler directly.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "../controller/controller_fixture.h"
#include "controller/qr_flow.h"
#include "controller/qris_flow.h"
#include "controller/rate_flow.h"

namespace manless::testing {

inline constexpr const char* kRate = "/api/v2/check-parking-rates";
inline constexpr const char* kGateOut = "/api/v2/gate/out";
inline constexpr const char* kGenerate = "/api/v2/gate/generate-qris";
inline constexpr const char* kXendit = "/api/v2/gate/check-xendit-status";

// {"code", "status", "message", "data"} as the cloud answers.
Reply Envelope(int code, nlohmann::json data = nullptr);
// A rate answer for TRX-1 / B1234CD: 7500.75 due, no fine, no QRIS.
nlohmann::json RateData();

struct ExitOptions {
  int64_t checkPeriod = 10;  // ManlessDelayCheckXendit, s
  bool stiDisable = true;
  std::string type = "out";
};

class ExitTest : public ControllerTest {
 protected:
  ExitTest();

  // Builds the gate and puts a vehicle with plate B1234CD (transaction TRX-1)
  // on loop 1.
  void Arrive(const ExitOptions& options = {});
  // Puts the recognised vehicle into the (emptied) record again.
  void Recognised();
  // Scripts the rate answer.
  void SetRate(int code, const nlohmann::json& data = RateData());
  // The driver scans `code`.
  void Scan(const std::string& code) { flows().qr.qrHandler(code); }

  // Payment screens received, in order.
  std::vector<nlohmann::json> Payments() const;
  bool WaitPayments(size_t n) { return display.WaitForRequests("/payment", n, std::chrono::seconds(5)); }
  // Waits for a payment screen showing `qris`.
  bool WaitQris(const std::string& qris);
  bool WaitLog(const std::string& message) { return ctlLog.WaitFor(message); }
  // The barrier was opened (one relay-1 pulse).
  bool Opened() { return WaitPulse(kRelay1, std::chrono::milliseconds(60)); }
  // Ends background work still running (checker, generation) and waits.
  void StopAndSettle();

  std::atomic<int> exitStatus{-1};
  // The exit's card session (no payment reader at these gates).
  std::shared_ptr<CardSessionStandIn> cards = std::make_shared<CardSessionStandIn>();
};

}  // namespace manless::testing
