// Operator help: the help button, help requests raised by the controller, the
// passage tracking code and milestones, and the connectivity check.
#include <chrono>
#include <random>

#include "controller/help_flow.h"

#include "cloud/client.h"
#include "display/display_codes.h"
#include "display/icons.h"
#include "foundation/gate_type.h"
#include "foundation/http_client.h"
#include "foundation/strings.h"
#include "foundation/timeutil.h"

namespace manless {

using namespace std::chrono_literals;

namespace {
// Holds 62 characters; generateRandomStr derives its index range from the size, so the two cannot
// drift apart.
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// The connectivity check answers quickly or the gate counts as offline.
constexpr auto kConnectivityTimeout = 5s;
}  // namespace

// Each press sends one request and waits for its answer. The cycle noted before sending decides
// afterwards whether the screen still belongs to the same vehicle.
void HelpFlow::emergencyButtonHandler() {
  GateState& s = ctx_.state();
  Flag& flag = s.flag();
  if (!flag.GetEmergencyButtonState()) {
    ctx_.log()->Warn("Emergency button disabled, skip");
    return;
  }
  std::string ticketId, trxId, lprData, inDateLocal;
  bool lprDetected;
  // The callback only copies fields out, so the slow work below runs on local values and not
  // inside the read.
  s.Read(GateState::Record::Vehicle, [&](const TransactionData& t) {
    ticketId = t.TicketId;
    trxId = t.TransactionId;
    lprData = t.LprData;
    lprDetected = t.LprDetected;
    inDateLocal = t.InDateLocal;
  });
  // In process: the plate check is running or succeeded.
  const bool checking = flag.GetCheckLprState() == StateInProcess;
  // Fetched once, so the type choice and the GateID in the request rest on the same gate value.
  const auto gate = s.gate();
  // Must be taken before the cloud call: taken afterwards, it could already name the next
  // vehicle's cycle and the check on the answer would mean nothing.
  const Cycle cycle = s.CurrentCycle();
  std::string type;
  if (TypeOf(*gate) == GateType::In) {
    // A detected plate, a running check or a missing transaction id each lead to "help"; only when
    // none of them holds is "lpr" sent.
    type = lprDetected || checking || trxId.empty() ? "help" : "lpr";
  } else if (TypeOf(*gate) == GateType::Out) {
    type = "help";
    if (!checking) {
      // First match wins. With code 313 and a checked rate the type is "plate_not_similiar", not
      // "payment_cash". The spelling is part of the value sent, so changing it changes the
      // request.
      if (flag.GetCheckParkingRateErrorCode() == 313) {
        type = "plate_not_similiar";
      } else if (flag.GetParkingRateChecked()) {
        type = "payment_cash";
      } else if (ticketId.empty()) {
        type = lprDetected ? "help" : "lpr_out";
      }
    }
  }

  const bool paymentCash = type == "payment_cash";
  // The payment case goes through showParkingRate_ at every stage, so the driver keeps seeing the
  // amount due while the headline changes.
  if (paymentCash) {
    // The payment screen stays, with the calling message as its headline.
    showParkingRate_("Sedang memanggil petugas. Mohon tunggu...", cycle);
    flag.SetAskHelpType("payment_cash");
  } else {
    (void)ctx_.parts().ui->Alert("Sedang memanggil petugas. Mohon tunggu...", "", Icons()->ProsesMemanggilPetugas);
  }

  Error err = ctx_.parts().apiClient->AskHelp({.GateID = gate->GateID,
                                               .Type = type,
                                               .Lpr = lprData,
                                               .TicketID = ticketId,
                                               .TransactionID = trxId,
                                               .Date = inDateLocal});
  // The answer of a vehicle that has left is not shown to the next driver.
  const bool show = !paymentCash && s.InCycle(cycle, "help answer");
  if (!err) {
    ctx_.log()->Infof("Help sent. ask type: %s status: success", type);
    // No InCycle test is made on this path; the cycle is handed on with the message instead.
    if (paymentCash) showParkingRate_("Berhasil memanggil petugas. Mohon tunggu...", cycle);
    if (show) (void)ctx_.parts().ui->Alert("Berhasil memanggil petugas. Mohon tunggu...", "", Icons()->BerhasilMemanggilPetugas);
  } else {
    ctx_.log()->Errorf("Help sent. ask type: %s status: failed: %v", type, err);
    if (paymentCash) showParkingRate_(std::string(kAlertHelpFailed.message), cycle);
    if (show) (void)ctx_.parts().ui->Alert(kAlertHelpFailed);
  }
}

// Runs the update inside UpdateTracking, which supplies the record that newTrackingCodeLocked
// expects to be locked.
void HelpFlow::generateTrackingCode() {
  ctx_.state().UpdateTracking([&](LifeCycleTracking& tracking) { newTrackingCodeLocked(tracking); });
}

void HelpFlow::newTrackingCodeLocked(LifeCycleTracking& tracking) {
  // The entry time comes from the context's clock, while generateRandomStr seeds itself from the
  // system clock. Replacing the context's clock therefore changes TimeIn but does not make the
  // code predictable.
  tracking.TimeIn = ctx_.clock().WallNow();
  // With LocationId "L1" and GateID "G2" the code is "L1G2" plus 20 random characters, 24 in all.
  tracking.TrackingCode = generateRandomStr(tracking.LocationId + ctx_.state().gate()->GateID, 20);
  ctx_.parts().apiClient->SetTrackingCode(tracking.TrackingCode);
}

// Order holds the latest milestone, while OrderBool keeps the earlier ones marked. `order` starts
// at 1 and is not checked here, so the caller must keep it within the array.
void HelpFlow::reachMilestoneLocked(LifeCycleTracking& tracking, int order) {
  tracking.Order = order;
  tracking.OrderBool[static_cast<size_t>(order - 1)] = true;
}

// The prefix is kept as given and n characters are added; n of 0 or less adds none. Two calls with
// the same prefix and the same clock reading would return the same text.
std::string HelpFlow::generateRandomStr(const std::string& init, int n) {
  const auto seed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  std::mt19937_64 rng(static_cast<uint64_t>(seed));
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string out = init;
  for (int i = 0; i < n; ++i) out += kAlphabet[pick(rng)];
  return out;
}

Error HelpFlow::sendTrackingHandler(const LifeCycleTrackingRequest& milestone) {
  // LogSafe applies to the log line only; the request carries the order unchanged.
  ctx_.log()->Info("sending life cycle tracking, order: " + LogSafe(milestone.Order));
  return ctx_.parts().apiClient->LifeCycleTracking(milestone);
}

bool HelpFlow::checkInternetConnection() {
  // Initialised once, on the first call, and reused by later checks.
  static HttpClient client(std::chrono::duration_cast<std::chrono::milliseconds>(kConnectivityTimeout));
  HttpRequest req;
  req.method = "GET";
  req.url = ctx_.parts().connectivityUrl;
  auto [response, err] = client.Do(req);
  // True means the request completed without an error; what was answered is not looked at here.
  return !err;
}

// The call's title and message are formats, filled in by gateText before sending, so a literal
// percent sign in them needs escaping.
Error HelpFlow::askHelp(const HelpCall& call) {
  return ctx_.parts().apiClient->AskHelp({.GateID = ctx_.state().gate()->GateID,
                                          .Type = call.Type,
                                          .Title = gateText(call.TitleFormat),
                                          .Message = gateText(call.MessageFormat),
                                          .Lpr = call.Lpr,
                                          .TicketID = call.TicketID,
                                          .TransactionID = call.TransactionID,
                                          .Date = call.Date});
}

void HelpFlow::logHelpResult(const std::string& type, const Error& err) {
  if (err) {
    ctx_.log()->Errorf("Help sent. ask type: %s status: %s", type, "failed");
  } else {
    ctx_.log()->Infof("Help sent. ask type: %s status: %s", type, "success");
  }
}

std::string HelpFlow::gateText(const char* format) const {
  // The local keeps the gate value at hand while both fields are read, so name and location come
  // from the same one.
  const auto gate = ctx_.state().gate();
  return Sprintf(format, gate->Name, gate->LocationName);
}

WaitingWatch HelpFlow::startWaitingWatch(const Cycle& cycle) {
  auto state = std::make_shared<WaitingWatch::State>();
  const auto period = std::chrono::seconds(ctx_.state().serverTimeoutTime());
  // The cycle is captured by value because the caller's reference may be gone when the task runs.
  // `this` is captured as a pointer, so the flow must outlive the task.
  ctx_.tasks().Spawn([this, state, period, cycle] {
    WaitingWatch::Watch(state, period, ctx_.clock(), ctx_.tasks().StopToken(), cycle.stop,
                        [this] { (void)ctx_.parts().ui->Alert(kAlertServerTimeout); });
  });
  return WaitingWatch(state);
}

}  // namespace manless
