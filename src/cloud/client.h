// The cloud backend client: login and bearer token, the request conventions
// shared by every cloud operation, and the operations themselves.
//
// One client is created at start-up (NewApiClient) and shared by every thread.
// Operations may run in parallel over its one HTTP client (one keep-alive
// pool). Every operation returns its error as a value whose text is what the
// controller examines: the backend's result code ("411"), "911"/"912" for the
// rate check, a fixed text named below, or the underlying transport/decoding
// error text (never three characters long).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cloud/cloud_error.h"
#include "cloud/cloud_time.h"
#include "cloud/form.h"
#include "cloud/request.h"
#include "foundation/build_defaults.h"
#include "foundation/error.h"
#include "foundation/gate_params.h"
#include "foundation/gate_type.h"
#include "foundation/http_client.h"
#include "foundation/logger.h"
#include "foundation/periodic_job.h"

namespace manless {

struct ApiClientConfig {
  std::string BaseUrl;    // without a trailing slash
  int64_t Timeout = 0;    // seconds, whole request (connect, send, read)
  std::string Username;
  std::string Password;   // never logged
  int64_t RenewRate = 0;  // seconds between re-logins; <= 0: never renewed
  // Bases of the default OTA and main-engine addresses of the gate parameters.
  std::string OtaBaseUrl = kDefaultOtaBaseUrl;
  std::string MainEngineUrl = kDefaultMainEngineUrl;
};

// The "CLIENT" logger of the cloud client.
Logger ClientLog();
// Turns on its file output (GlobalLogPath, GlobalGateID) and default styles;
// only the first call does anything.
void InitClientLog();

// The plate check of the vehicle at a gate.
struct CheckLPRRequest {
  std::string GateID{};
  std::string Type{};  // the gate's type parameter: "in" or "out" (any other reaches no server)
  std::string VehicleType{};
  std::string PlateNumber{};
  std::string Date{};
  // Ends the call at once with a transport error (the vehicle left).
  std::stop_token Cancel{};
};

// Results of CheckLPR. With a backend code other than 200 (and HTTP 200) every
// value read is delivered together with the code as error.
struct CheckLPRResult {
  std::string trxId;
  std::string plateNumber;
  std::string lprData;  // the "lpr_data" JSON text, unchanged
  double confidenceLPR = 0;
  std::string vehicleTypeResp;  // the answer's message when it reads "ambulance"
  bool lprDetected = false;
  bool isMember = false;
  bool isMembership = false;
  std::string nameMember;
  std::string lpImage;
  std::string vehicleImage;
  std::string faceImage;
  CloudError err;
};

// The entry registration (GateIn). CredType is "ticket" or "paymentcard";
// CredData is the card number for a card entry (empty for a ticket).
struct GateInRequest {
  std::string GateID{};
  std::string CredType{};
  std::string CredData{};
  std::string VehicleType{};
  std::string LprData{};
  std::string TransactionID{};
  std::string PlateNumber{};
  std::string Date{};  // local time text of the entry
  // Ends the call at once (a transport error) when the vehicle's cycle ends.
  std::stop_token Cancel{};
};

struct GateInResult {
  std::string ticketId;
  std::string plateNumber;
  std::string lpImage;
  std::string vhImage;
  std::string fcImage;
  bool cardBalStatus = false;
  std::string nameMember;
  std::string inDate;
  CloudError err;  // a code, "there is no plate number", "there is no lpr data", ...
};

// Results of CheckParkingRates; also delivered with a non-200 code. err is
// "911" without an answer and "912" for an undecodable one.
struct CheckParkingRatesResult {
  std::string lp;
  CloudTime ti = ZeroCloudTime();  // entry time; zero time when absent/unreadable
  CloudTime to = ZeroCloudTime();  // exit time
  int64_t pr = 0;                  // parking rate, whole rupiah
  int64_t fine = 0;
  int64_t eWalletBalance = 0;
  std::string qris;
  std::string trxId;
  std::string lpImage;
  std::string vehicleImage;
  std::string faceImage;
  std::string eWalletType;
  std::string nameMember;
  CloudError err;
};

// Reads the "data" of a rate answer with result code `code` into `r` (every
// member but err). Absent keys give empty text, 0 or the zero time; a time
// that cannot be read, or lies outside the years the gate can handle, gives
// the zero time. With a code whose amounts the controller goes on to charge
// (200, 611, 612, 615) the amounts must be readable: `data` present,
// "parking_rate" a whole non-negative amount, "amount_fine" one too or
// absent/empty. Otherwise (absent data, "5000,00", "NaN", "1e20", "-5000")
// the cloud reported a failure as success and the error says which value;
// the caller treats the answer as undecodable rather than as a free exit.
// A value of the wrong JSON type is an error with any code.
Error DecodeParkingRates(int64_t code, const nlohmann::json& data, CheckParkingRatesResult& r);

// The exit report (GateOut). The card fields (PaymentCardType,
// PaymentCardNumber, Settlement) are sent only with a card type; QR only
// when not empty.
struct GateOutRequest {
  std::string GateID{};
  std::string TransactionID{};
  std::string Settlement{};
  std::string PaymentCardType{};
  std::string PaymentCardNumber{};
  std::string PlateNumber{};
  std::string QR{};
  std::string Date{};     // "date": the local time of the report
  std::string OutDate{};  // "scan_date": when the exit was paid or scanned
};

struct GateOutResult {
  std::string transactionId;
  CloudError err;
};

struct GenerateQRISResult {
  std::string qris;
  CloudError err;  // "qris value is nill" for a success without payload
};

struct CheckXenditStatusResult {
  std::string transactionId;
  int64_t code = 0;  // 200 paid now, 404 already settled by the cloud
  CloudError err;         // none for 200 and 404
};

// A help request to the operators. Title and Message are sent only when
// not empty.
struct AskHelpRequest {
  std::string GateID{};
  std::string Type{};  // the help type ("1", "emergency_...")
  std::string Title{};
  std::string Message{};
  std::string Lpr{};  // LPR data
  std::string TicketID{};
  std::string TransactionID{};
  std::string Date{};
};

// A milestone of a vehicle's passage.
struct LifeCycleTrackingRequest {
  std::string TrackingID{};
  std::string GateID{};
  std::string TrackingCode{};
  std::string Order{};
  std::string Description{};
};

// One record of a gate log sent to the log bridge.
struct GateLogRecord {
  std::string Tag;        // "INDICATOR" or "RESOURCES"
  std::string Timestamp;  // YYYY-MM-DD hh:mm:ss
  std::string Message;    // a JSON document as text
};

class ApiClient {
 public:
  // Builds the client only; NewApiClient also logs in and starts the renewal.
  explicit ApiClient(ApiClientConfig config);
  // Stops the renewal task (production never destroys the client).
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // Replaces the token on success; a failure keeps the old token.
  Error Login();

  void SetBaseUrl(const std::string& url);
  void SetBridgeBaseUrl(const std::string& url);
  void SetTrackingCode(const std::string& code);
  std::string BaseUrl() const;
  std::string BridgeBaseUrl() const;
  std::string TrackingCode() const;
  std::string Token() const;

  // Fills `gate` and `pinout` from the gate list. When required parameters
  // are missing it logs each and returns kMissingRequiredParameters; ending
  // the process is the caller's decision.
  Error GetParameters(int64_t locationId, const std::string& gateId, Gate& gate, Pinout& pinout);
  static constexpr const char* kMissingRequiredParameters = "missing required parameters";

  // Entry side.
  CheckLPRResult CheckLPR(const CheckLPRRequest& request);
  GateInResult GateIn(const GateInRequest& request);
  CloudError CancelGateIn(const std::string& trxId, const std::string& gateId);  // may return "data is nil"
  CloudError MemberLock(const std::string& trxId, const std::string& date, const std::string& gateId);

  // Exit side.
  CheckParkingRatesResult CheckParkingRates(const std::string& gateId, const std::string& ticketId, int64_t cardBal,
                                            const std::string& plateNumber, const std::string& lprData,
                                            const std::string& date, std::stop_token cancel = {});
  GateOutResult GateOut(const GateOutRequest& request);
  // Ends at once with the cancellation's transport error when `cancel` is
  // triggered while the request is in flight.
  GenerateQRISResult GenerateQRIS(std::stop_token cancel, const std::string& trxId, const std::string& gateId,
                                  const std::string& date);
  CheckXenditStatusResult CheckXenditStatus(const std::string& trxID);

  // Help, tracking and logs.
  CloudError AskHelp(const AskHelpRequest& request);
  CloudError LifeCycleTracking(const LifeCycleTrackingRequest& request);
  CloudError GateResponse(const std::string& gateType, const std::string& transactionId);
  // JSON to BridgeBaseUrl() + "/api/gate_log"; logs nothing.
  Error SendLog(const std::string& gateId, const std::vector<GateLogRecord>& data);

 private:
  friend std::shared_ptr<ApiClient> NewApiClient(const ApiClientConfig& config);

  // The values a request reads from the client, copied once per request.
  struct Snapshot {
    std::string baseUrl;
    std::string trackingCode;
    std::string bridgeBaseUrl;
  };
  Snapshot snapshot() const;
  std::string bearer() const;
  // The standard request: the encoded form as body, "Accept" and
  // "Content-Type" of a form, and the bearer token.
  cloud::Sent sendForm(const std::string& method, const std::string& url, const cloud::Form& form,
                       std::stop_token cancel = {});
  // A decoded answer, or the error of the step that failed.
  template <class Envelope>
  struct Answer {
    long status = 0;  // HTTP status
    Envelope envelope;
    CloudError err;
  };
  // sendForm, then the answer decoded into a copy of `envelope` (an answer
  // envelope of cloud/envelope.h); a failed step is logged by `lines` and its
  // error returned. The answer lines are left to the caller.
  template <class Envelope>
  Answer<Envelope> exchange(const std::string& method, const std::string& url, const cloud::Form& form,
                            const cloud::CallLines& lines, Envelope envelope = {}, std::stop_token cancel = {});
  Error login(std::stop_token cancel);
  void startRenewal();

  const ApiClientConfig config_;  // BaseUrl below replaces config_.BaseUrl
  HttpClient client_;
  Logger log_;

  mutable std::shared_mutex tokenMutex_;
  std::string token_;

  mutable std::mutex mu_;
  std::string baseUrl_;
  std::string trackingCode_;
  std::string bridgeBaseUrl_;

  std::unique_ptr<PeriodicJob> renewal_;  // last: stopped before the rest goes
};

// Builds the client, logs in once (a failure is logged, not returned),
// starts the renewal task and logs "API created". A Timeout of zero or less
// is logged once here: requests then use HttpClient::kMinTimeout.
std::shared_ptr<ApiClient> NewApiClient(const ApiClientConfig& config);

}  // namespace manless
