// The gate's local HTTP control API. A thin layer: each route decodes its JSON
// body, logs the request, calls the one callback slot the controller stored
// at start-up and answers with a small JSON envelope (always HTTP 200). It
// holds no gate state of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/executor.h"
#include "foundation/logger.h"
#include "server/gate_property_update.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace manless::server_detail {
class ApiHttpServer;
}  // namespace manless::server_detail

namespace manless {

// ---- What each route hands its callback ----
// The routes decode the wire keys into these records; the controller reads
// them by name, so two texts can never be passed in swapped places. Every
// member has a default, so a designated initializer may leave any out.

// POST /api/v1/gate/set_state. GateID is always empty (the route has none).
struct SetGateStateRequest {
  std::string GateID{};
  std::string State{};  // "open" or "close"
  std::string Reason{};
  std::string PlateNumber{};
  std::string InDate{};
  std::string OutDate{};
  std::string MemberName{};
  std::string PlateImage{};    // image.license_plate
  std::string VehicleImage{};  // image.vehicle
  std::string FaceImage{};     // image.face
};

// POST /api/v1/gate/set_lpr. The three flags are true for numbers above 0.
struct SetLprStateRequest {
  std::string TransactionID{};
  std::string PlateNumber{};
  std::string LprData{};
  bool LprDetected = false;
  bool IsMember = false;
  bool IsMembership = false;
};

// POST /api/v1/gate/set_nfc.
struct SetNFCRequest {
  int64_t Status = 0;
  std::string Raw{};
  std::string CardType{};
  std::string CardNumber{};
};

// POST /api/v1/gate/set_parking_rate. ParkingRate and Fine are the decimal
// texts of the body truncated toward zero (0 when not a number).
struct SetParkingRateRequest {
  int64_t ParkingRate = 0;
  int64_t Fine = 0;
  std::string QrisValue{};
  std::string InDate{};
  std::string OutDate{};
  std::string PlateNumber{};
  std::string LprData{};
  std::string PlateImage{};
  std::string VehicleImage{};
  std::string FaceImage{};
  std::string TransactionID{};
  std::string TicketID{};
  bool GenerateQris = false;
};

// POST /api/v1/gate/reset_transaction.
struct ResetTransactionRequest {
  std::string GateID{};
};

// POST /api/v1/gate/set_nfc_status.
struct UpdateNFCStatusRequest {
  int64_t Status = 0;
};

// GET /api/v1/gate/logger (with a JSON body).
struct GetLogRequest {
  std::string DateSince{};
  std::string HourSince{};
  std::string DateUntil{};
  std::string HourUntil{};
  std::string Tag{};
};

// POST /api/v1/gate/set_lock_state.
struct SetLockGateRequest {
  std::string State{};  // "lock" or "unlock"
  // Where the handler may leave a remark for the success answer ("note").
  std::string* Note = nullptr;
};

// POST /api/v1/gate/ota.
struct FirmwareUpdateRequest {
  std::string OtaURL{};
};

// POST /api/v1/gate/cv_loop_event.
struct CVLoopEventRequest {
  std::string LoopStatus{};  // "fall" or "rise"
  std::string LoopType{};    // "loop1" or "loop2"
};

// POST /api/v1/gate/cv_loop_state.
struct CVLoopStateRequest {
  bool Loop1State = false;
  bool Loop2State = false;
};

// POST /api/v1/gate/update-property.
struct UpdatePropertyRequest {
  int64_t LocationID = 0;
  GatePropertyUpdate Data{};
};

// POST /api/v1/gate/check-vehicle-lock.
struct VehicleLockCheckRequest {
  bool IsLocked = false;
};

// POST /api/v1/intercom/signaling.
struct IntercomEventRequest {
  std::string SdpOffer{};  // base64
};

// What the get_gate_state route reports.
struct GateStateInfo {
  std::string Position{};   // gate position
  std::string LockState{};  // lock state
};

// What the rollback callback reports (not part of the answer).
struct RollbackInfo {
  std::string RollbackVersion{};
  std::string ReplacedVersion{};
};

// What the controller-version route reports, in the order of its answer.
struct ManlessVersionInfo {
  std::string GateID{};
  std::string LocationName{};
  std::string ManlessVersion{};
  std::string OtaManlessVersion{};
  std::string FeVersion{};
  std::string OtaFeVersion{};
};

// How the server guards the threads that serve requests against clients that
// connect and do not send, send a byte at a time, send more than any route
// takes or stop reading. Waiting connections cost no thread of their own: one
// poller holds them until the whole request (head and body) has arrived, and
// only then hands it to the executor's blocking lane, so a worker never waits
// for a client's bytes.
struct ApiServerLimits {
  // The whole request, line, headers and body, must arrive within this long
  // of the connection (or of the first byte of a keep-alive request); one
  // timer per request, not per read, so a sender that trickles is cut off
  // then.
  std::chrono::milliseconds headTimeout{5000};
  // An idle keep-alive connection is closed after this long.
  std::chrono::milliseconds keepAliveTimeout{5000};
  // The whole answer must be taken by the client within this long.
  std::chrono::milliseconds writeTimeout{10000};
  // Requests served at the same time (each runs one callback).
  size_t workers = 8;
  // Open connections at most; past it the oldest waiting one is dropped.
  size_t maxConnections = 256;
  // Requests served on one connection before it is closed.
  size_t keepAliveMaxCount = 5;

  // Request bodies: most routes take a few hundred bytes, the intercom's
  // SDP offer a few kilobytes. A body announced larger than its route takes
  // is refused before it is read.
  static constexpr size_t kDefaultBody = 16 * 1024;
  static constexpr size_t kMaxBody = 64 * 1024;
};

class ApiServer {
 public:
  // Requests are served on `executor` (its blocking lane, since callbacks may
  // call the cloud or a device), and its named thread "api-poll" holds the
  // connections; the server starts no thread of its own.
  explicit ApiServer(Logger logger = LoggerSync::NewSync("SERVER", false), ApiServerLimits limits = {},
                     Executor& executor = ProcessExecutor());
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Callback slots. Stored once before Listen and only read afterwards; an
  // unset slot makes its route answer as documented per route.
  std::function<Error(const SetGateStateRequest&)> onSetGateStateHandler;
  std::function<Error(const SetLprStateRequest&)> onSetLprStateHandler;
  std::function<Error(const SetNFCRequest&)> onSetNFCHandler;
  std::function<Error(const SetParkingRateRequest&)> onSetParkingRateHandler;
  std::function<Error(const ResetTransactionRequest&)> onResetTransactionHandler;
  std::function<Error(const UpdateNFCStatusRequest&)> onUpdateNFCStatusHandler;
  // -> log text
  std::function<Result<std::string>(const GetLogRequest&)> onGetLogHandler;
  std::function<Error(const SetLockGateRequest&)> onSetLockGate;
  std::function<Error()> onRestartService;
  std::function<Result<GateStateInfo>()> onGetStateHandler;
  // -> offered version
  std::function<Result<std::string>(const FirmwareUpdateRequest&)> onFirmwareUpdateHandler;
  // -> rollbackable
  std::function<Result<bool>()> onIsRollbackableHandler;
  std::function<Result<RollbackInfo>()> onRollbackHandler;
  std::function<Error(const CVLoopEventRequest&)> onCVLoopEventHandler;
  std::function<Error(const CVLoopStateRequest&)> onCVLoopStateHandler;
  // -> number of changed fields
  std::function<Result<int>(const UpdatePropertyRequest&)> onUpdatePropertyHandler;
  std::function<Error(const VehicleLockCheckRequest&)> onVehicleLockCheckHandler;
  // -> base64 SDP answer
  std::function<Result<std::string>(const IntercomEventRequest&)> onIntercomEventHandler;
  std::function<Result<ManlessVersionInfo>()> onGetManlessVersionHandler;

  // With a key set, every route but ping and version answers only requests
  // that carry it ("X-Api-Key: <key>" or "Authorization: Bearer <key>");
  // others get the route's error answer with HTTP 401. Set before Listen.
  void SetApiKey(std::string key);

  // The body a request to `method` `path` may carry at most.
  static size_t BodyLimit(std::string_view method, std::string_view path);

  // Serves on "host:port" (an empty host means every IPv4 interface; port 0
  // picks a free one) until Stop. Returns an error when the address is
  // malformed or cannot be bound; after Stop it returns no error.
  Error Listen(const std::string& address);
  // Ends Listen (also when called before Listen got going); open connections
  // are dropped, the poller stopped and requests being served are waited for
  // (a request that calls Stop does not wait for itself). Further Listen
  // calls return at once.
  void Stop();
  // The bound port once Listen has bound, else 0.
  int Port() const { return port_.load(); }
  // Waits until Listen has bound its port (true) or failed/stopped/timed out (false).
  bool WaitListening(std::chrono::milliseconds timeout);

 public:
  struct Route;

 private:
  using Req = httplib::Request;
  using Res = httplib::Response;

  // The route a request names (path normalised here), or none.
  static const Route* findRoute(std::string_view method, std::string_view rawPath);

  void dispatch(const Req& req, Res& res);
  // Answers with the route's own error shape; `httpStatus` is used where the
  // route answers errors with a status of their own (plain text, or the
  // refusals of the key and host checks).
  static void refuse(const Route* route, Res& res, int httpStatus, const std::string& text);
  // Whether a request may reach its route: host, key and content type.
  bool admit(const Route& route, const std::string& method, const Req& req, Res& res);

  // One handler per route.
  void setGateStateHandler(const Req& req, Res& res);
  void setLprStateHandler(const Req& req, Res& res);
  void SetNFCHandler(const Req& req, Res& res);
  void updateNFCStatus(const Req& req, Res& res);
  void setParkingRateHandler(const Req& req, Res& res);
  void getLoggerHandler(const Req& req, Res& res);
  void ResetTransaction(const Req& req, Res& res);
  void pingManlessHandler(const Req& req, Res& res);
  void setLockGateState(const Req& req, Res& res);
  void setRestartServiceState(const Req& req, Res& res);
  void getGateStateHandler(const Req& req, Res& res);
  void getFirmwareVersion(const Req& req, Res& res);
  void firmwareUpdate(const Req& req, Res& res);
  void isRollbackable(const Req& req, Res& res);
  void rollback(const Req& req, Res& res);
  void cvLoopEvent(const Req& req, Res& res);
  void cvLoopState(const Req& req, Res& res);
  void updateProperty(const Req& req, Res& res);
  void vehicleLockCheck(const Req& req, Res& res);
  void intercomEventHandler(const Req& req, Res& res);
  void getManlessVersion(const Req& req, Res& res);

  Logger log_;
  std::string apiKey_;                  // empty: no key asked
  std::vector<std::string> ownNames_;  // the gate's host names, lower case
  std::unique_ptr<server_detail::ApiHttpServer> http_;
  std::atomic<int> port_{0};
  std::mutex stateMu_;
  std::condition_variable stateCv_;
  enum class ListenState { Idle, Bound, Ended } listenState_ = ListenState::Idle;
  bool stopped_ = false;
};

// The listen address: `base` ("host:port", from the gate parameters) with
// its host replaced by `host` when one is given (an IPv4 or IPv6 address of
// the gate, from config.yaml); the port always comes from `base`.
std::string ApiListenAddress(const std::string& base, const std::optional<std::string>& host);

// Creates the server with its 21 routes registered; it does not listen yet.
std::shared_ptr<ApiServer> NewApiServer(Logger logger = LoggerSync::NewSync("SERVER", false),
                                        ApiServerLimits limits = {}, Executor& executor = ProcessExecutor());

}  // namespace manless
