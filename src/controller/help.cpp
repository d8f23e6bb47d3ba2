// Operator help: the help button, help requests raised by the controller, the
// passage tracking code and milestones, and the connectivity check.
#include <chrono>
#include <random>

#include "controller/controller.h"
#include "display/display_codes.h"
#include "display/icons.h"
#include "foundation/bench_env.h"
#include "foundation/http_client.h"
#include "foundation/timeutil.h"

namespace manless {

using namespace std::chrono_literals;

namespace {
// The picker takes its range from this string's size, so characters can be added or removed here
// without touching generateRandomStr.
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// The connectivity check answers quickly or the gate counts as offline.
constexpr auto kConnectivityTimeout = 5s;
}  // namespace

// Works in a fixed order: copy the vehicle's data, choose the request type, show that staff are
// being called, send the request, then show and log the result.
void Controller::emergencyButtonHandler() {
  if (!flag.GetEmergencyButtonState()) {
    log->Warn("Emergency button disabled, skip");
    return;
  }
  std::string ticketId, trxId, lprData, inDateLocal;
  bool lprDetected;
  {
    // The fields are copied under the mutex and the lock is released before the screen and the
    // cloud call, so neither holds up other users of the transaction.
    std::lock_guard<std::mutex> l(transaction.mu);
    ticketId = transaction.TicketId;
    trxId = transaction.TransactionId;
    lprData = transaction.LprData;
    lprDetected = transaction.LprDetected;
    inDateLocal = transaction.InDateLocal;
  }
  // In process: the plate check is running or succeeded.
  const bool checking = flag.GetCheckLprState() == StateInProcess;
  std::string type;
  if (gate.Type == "in") {
    // "lpr" needs all three: no plate detected, no check in process and a transaction id. With an
    // empty trxId the same press sends "help".
    type = lprDetected || checking || trxId.empty() ? "help" : "lpr";
  } else if (gate.Type == "out") {
    type = "help";
    // While the plate check is in process an exit gate keeps "help", whatever the payment flags
    // say.
    if (!checking) {
      // The order sets the priority: code 313 wins over a checked rate, and the ticket counts only
      // when neither applies. With no ticket and no plate the type becomes "lpr_out"; with a
      // ticket id it stays "help".
      if (flag.GetCheckParkingRateErrorCode() == 313) {
        type = "plate_not_similiar";
      } else if (flag.GetParkingRateChecked()) {
        type = "payment_cash";
      } else if (ticketId.empty()) {
        type = lprDetected ? "help" : "lpr_out";
      }
    }
  }

  // Kept as a flag because it also suppresses both result alerts below, which would replace the
  // payment screen. The result is then only logged.
  const bool paymentCash = type == "payment_cash";
  if (paymentCash) {
    // The payment screen stays; showing the calling message on it is wired
    // with the QRIS flow.
    flag.SetAskHelpType("payment_cash");
  } else {
    (void)ui->Alert("Sedang memanggil petugas. Mohon tunggu...", "", Icons()->ProsesMemanggilPetugas);
  }

  Error err = apiClient->AskHelp({.GateID = gate.GateID,
                                  .Type = type,
                                  .Lpr = lprData,
                                  .TicketID = ticketId,
                                  .TransactionID = trxId,
                                  .Date = inDateLocal});
  if (!err) {
    log->Infof("Help sent. ask type: %s status: success", type);
    if (!paymentCash) (void)ui->Alert("Berhasil memanggil petugas. Mohon tunggu...", "", Icons()->BerhasilMemanggilPetugas);
  } else {
    log->Errorf("Help sent. ask type: %s status: failed: %v", type, err);
    if (!paymentCash) (void)ui->Alert(kAlertHelpFailed);
  }
}

// For callers that do not hold tracking.mu. The mutex is not recursive, so code already holding it
// must call newTrackingCodeLocked instead.
void Controller::generateTrackingCode() {
  std::lock_guard<std::mutex> l(tracking.mu);
  newTrackingCodeLocked();
}

// The caller must hold tracking.mu. The client gets the new code under the same lock, so the
// record and the client change together.
void Controller::newTrackingCodeLocked() {
  tracking.TimeIn = std::chrono::system_clock::now();
  tracking.TrackingCode = generateRandomStr(tracking.LocationId + gate.GateID, 20);
  apiClient->SetTrackingCode(tracking.TrackingCode);
}

// Milestones count from 1: order 1 sets OrderBool[0]. An order of 0 would turn into a huge index,
// so callers must stay between 1 and the size of OrderBool.
void Controller::reachMilestoneLocked(int order) {
  tracking.Order = order;
  tracking.OrderBool[static_cast<size_t>(order - 1)] = true;
}

// Returns `init` followed by n random characters, or `init` alone when n is 0 or less. The
// generator is seeded from the clock on each call, so the text varies with time and is no secret.
std::string Controller::generateRandomStr(const std::string& init, int n) {
  const auto seed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  std::mt19937_64 rng(static_cast<uint64_t>(seed));
  // Both ends of the range are included, hence the minus one: 62 characters give indexes 0 to 61.
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string out = init;
  for (int i = 0; i < n; ++i) out += kAlphabet[pick(rng)];
  return out;
}

Error Controller::sendTrackingHandler(const std::string& id, const std::string& gateId, const std::string& code,
                                      const std::string& order, const std::string& description) {
  log->Info("sending life cycle tracking, order: " + order);
  return apiClient->LifeCycleTracking(id, gateId, code, order, description);
}

bool Controller::checkInternetConnection() {
  // Built on the first call and shared by later ones, so the timeout is fixed from then on.
  static HttpClient client(std::chrono::duration_cast<std::chrono::milliseconds>(kConnectivityTimeout));
  HttpRequest req;
  req.method = "GET";
  req.url = ConnectivityUrl();
  auto [response, err] = client.Do(req);
  // Only the transport result counts; the response itself is not examined here.
  return !err;
}

Error Controller::askHelp(const std::string& type, const char* titleFormat, const char* messageFormat,
                          const std::string& lpr, const std::string& ticketId, const std::string& trxId,
                          const std::string& date) {
  return apiClient->AskHelp({.GateID = gate.GateID,
                             .Type = type,
                             .Title = gateText(titleFormat),
                             .Message = gateText(messageFormat),
                             .Lpr = lpr,
                             .TicketID = ticketId,
                             .TransactionID = trxId,
                             .Date = date});
}

void Controller::logHelpResult(const std::string& type, const Error& err) {
  if (err) {
    log->Errorf("Help sent. ask type: %s status: %s", type, "failed");
  } else {
    log->Infof("Help sent. ask type: %s status: %s", type, "success");
  }
}

// The name fills the first placeholder of the format and the location the second, so formats must
// keep that order.
std::string Controller::gateText(const char* format) const { return Sprintf(format, gate.Name, gate.LocationName); }

// The task and the returned WaitingWatch share the state through a shared pointer, so either may
// end first. A serverTimeoutTime of 3 gives a period of 3000 ms.
WaitingWatch Controller::startWaitingWatch() {
  auto state = std::make_shared<WaitingWatch::State>();
  const auto period = std::chrono::milliseconds(serverTimeoutTime * 1000);
  spawn([this, state, period] {
    WaitingWatch::Watch(state, period, stop_.get_token(), [this] { (void)ui->Alert(kAlertServerTimeout); });
  });
  return WaitingWatch(state);
}

}  // namespace manless
