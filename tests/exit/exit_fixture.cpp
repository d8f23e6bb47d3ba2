/*
 * Scripts the cloud's answers for an exit gate and brings a vehicle to the point where a code can
 * be scanned. The constructor sets default replies before a gate exists; Arrive then builds the
 * gate, applies the options, starts polling and writes the recognised vehicle. Tests swap single
 * replies afterwards and read the outcome from the requests the fakes recorded.
 */
#include "exit_fixture.h"

#include <algorithm>

namespace manless::testing {

using nlohmann::json;
using namespace std::chrono_literals;

// The HTTP status stays 200 whatever `code` is; a refusal exists only in the body. Envelope(402,
// ...) gives HTTP 200 with code 402, status 0 and "refused".
Reply Envelope(int code, json data) {
  json j = {{"code", code}, {"status", code == 200 ? 1 : 0}, {"message", code == 200 ? "Success" : "refused"},
            {"data", data}};
  return Reply{200, j.dump()};
}

json RateData() {
  return {{"transaction_id", "TRX-1"},
          {"plate_number", "B1234CD"},
          {"in_date", "2025-03-01 07:15:02"},
          {"out_date", "2025-03-01 09:20:05.250"},
          {"parking_rate", "7500.75"},
          {"amount_fine", "0"},
          {"ewallet_balance", "0"},
          {"ewallet_name", ""},
          {"qris_value", ""},
          {"member_name", ""},
          {"image", {{"license_plate", "lp.jpg"}, {"vehicle", "vh.jpg"}, {"face", "fc.jpg"}}}};
}

ExitTest::ExitTest() {
  // Both pointers share one object, so a test that sets cards->isPaid changes the session behind
  // cardSession.
  cardSession = cards;
  cloud.On("POST", kGateOut, Envelope(200, {{"transaction_id", "TRX-OUT"}}));
  cloud.On("POST", kGenerate, Envelope(200, {{"qris_value", "QRIS-GEN"}}));
  // Not paid yet.
  cloud.On("POST", kXendit, Envelope(402, {{"transaction_id", "TRX-1"}}));
  SetRate(200);
}

void ExitTest::Arrive(const ExitOptions& o) {
  GateOptions g;
  g.type = o.type;
  Build(g);
  UpdateGate([&](Gate& gate) {
    gate.ManlessDelayCheckXendit = o.checkPeriod;
    gate.STIDisable = o.stiDisable;
  });
  // Tests call Arrive repeatedly, so the status goes back to -1, meaning no exit was requested.
  exitStatus = -1;
  controller_->parts().exitProcess = [this](int status) { exitStatus = status; };
  StartPolling(false);
  SetLoop1(true);
  Recognised();
}

void ExitTest::Recognised() {
  SetTransaction([](Transaction& t) {
    t.LprDetected = true;
    t.LicensePlate = "B1234CD";
    t.LprData = R"({"detected":1})";
    t.InDateLocal = "2025-03-01 07:15:02";
    t.TransactionId = "TRX-1";
  });
}

void ExitTest::SetRate(int code, const json& data) { cloud.On("POST", kRate, Envelope(code, data)); }

std::vector<json> ExitTest::Payments() const {
  std::vector<json> out;
  // With exceptions off, a body that is not JSON becomes a discarded value instead of throwing
  // here.
  for (const auto& r : display.RequestsTo("/payment")) out.push_back(json::parse(r.body, nullptr, false));
  return out;
}

bool ExitTest::WaitQris(const std::string& qris) {
  return WaitUntil([&] {
    auto p = Payments();
    return std::any_of(p.begin(), p.end(), [&](const json& j) { return j.value("qris", "") == qris; });
  });
}

void ExitTest::StopAndSettle() {
  flows().qris.stopXenditChecker();
  flows().qris.stopGenerateQRIS("test");
  Settle();
}

}  // namespace manless::testing
