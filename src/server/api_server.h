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
#include <string>
#include <tuple>
#include <utility>

#include "foundation/error.h"
#include "foundation/logger.h"
#include "server/gate_property_update.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace manless {

// What the controller-version route reports, in the order of its answer.
struct ManlessVersionInfo {
  std::string GateID;
  std::string LocationName;
  std::string ManlessVersion;
  std::string OtaManlessVersion;
  std::string FeVersion;
  std::string OtaFeVersion;
};

class ApiServer {
 public:
  explicit ApiServer(Logger logger = LoggerSync::NewSync("SERVER", false));
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Callback slots. Stored once before Listen and only read afterwards; an
  // unset slot makes its route answer as documented per route.

  // gate id (always empty), state, reason, plate number, in date, out date,
  // member name, plate image, vehicle image, face image
  std::function<Error(const std::string&, const std::string&, const std::string&, const std::string&,
                      const std::string&, const std::string&, const std::string&, const std::string&,
                      const std::string&, const std::string&)>
      onSetGateStateHandler;
  // transaction id, plate number, LPR data, LPR detected, is member, is membership
  std::function<Error(const std::string&, const std::string&, const std::string&, bool, bool, bool)>
      onSetLprStateHandler;
  // status, raw, card type, card number
  std::function<Error(int64_t, const std::string&, const std::string&, const std::string&)>
      onSetNFCHandler;
  // parking rate, fine, QRIS value, in date, out date, plate number, LPR data,
  // plate image, vehicle image, face image, transaction id, ticket id, generate QRIS
  std::function<Error(int64_t, int64_t, const std::string&, const std::string&, const std::string&,
                      const std::string&, const std::string&, const std::string&, const std::string&,
                      const std::string&, const std::string&, const std::string&, bool)>
      onSetParkingRateHandler;
  // gate id
  std::function<Error(const std::string&)> onResetTransactionHandler;
  // status
  std::function<Error(int64_t)> onUpdateNFCStatusHandler;
  // date since, hour since, date until, hour until, tag -> log text
  std::function<std::pair<std::string, Error>(const std::string&, const std::string&,
                                              const std::string&, const std::string&,
                                              const std::string&)>
      onGetLogHandler;
  // lock state
  std::function<Error(const std::string&)> onSetLockGate;
  std::function<Error()> onRestartService;
  // -> gate position, lock state
  std::function<std::tuple<std::string, std::string, Error>()> onGetStateHandler;
  // OTA URL -> offered version
  std::function<std::pair<std::string, Error>(const std::string&)> onFirmwareUpdateHandler;
  // -> rollbackable
  std::function<std::pair<bool, Error>()> onIsRollbackableHandler;
  // -> rollback version, replaced version
  std::function<std::tuple<std::string, std::string, Error>()> onRollbackHandler;
  // loop status ("fall"/"rise"), loop type ("loop1"/"loop2")
  std::function<Error(const std::string&, const std::string&)> onCVLoopEventHandler;
  // loop 1 state, loop 2 state
  std::function<Error(bool, bool)> onCVLoopStateHandler;
  // location id, pushed properties -> number of changed fields
  std::function<std::pair<int, Error>(int64_t, const GatePropertyUpdate&)> onUpdatePropertyHandler;
  // is locked
  std::function<Error(bool)> onVehicleLockCheckHandler;
  // base64 SDP offer -> base64 SDP answer
  std::function<std::pair<std::string, Error>(const std::string&)> onIntercomEventHandler;
  std::function<std::pair<ManlessVersionInfo, Error>()> onGetManlessVersionHandler;

  // Serves on "host:port" (an empty host means every IPv4 interface; port 0
  // picks a free one) until Stop. Returns an error when the address is
  // malformed or cannot be bound; after Stop it returns no error.
  Error Listen(const std::string& address);
  // Ends Listen (also when called before Listen got going); idle keep-alive
  // connections are dropped. Further Listen calls return at once.
  void Stop();
  // The bound port once Listen has bound, else 0.
  int Port() const { return port_.load(); }
  // Waits until Listen has bound its port (true) or failed/stopped/timed out (false).
  bool WaitListening(std::chrono::milliseconds timeout);

 private:
  class HttpServer;
  using Req = httplib::Request;
  using Res = httplib::Response;

  void dispatch(const Req& req, Res& res);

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
  void firwareUpdate(const Req& req, Res& res);
  void isRollbackable(const Req& req, Res& res);
  void rollback(const Req& req, Res& res);
  void cvLoopEvent(const Req& req, Res& res);
  void cvLoopState(const Req& req, Res& res);
  void updateProperty(const Req& req, Res& res);
  void vehicleLockCheck(const Req& req, Res& res);
  void intercomEventHandler(const Req& req, Res& res);
  void getManlessVersion(const Req& req, Res& res);

  Logger log_;
  std::unique_ptr<HttpServer> http_;
  std::atomic<int> port_{0};
  std::mutex stateMu_;
  std::condition_variable stateCv_;
  enum class ListenState { Idle, Bound, Ended } listenState_ = ListenState::Idle;
  bool stopped_ = false;
};

// Creates the server with its 21 routes registered; it does not listen yet.
std::shared_ptr<ApiServer> NewApiServer(Logger logger = LoggerSync::NewSync("SERVER", false));

}  // namespace manless
