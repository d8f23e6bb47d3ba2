// A fake cloud backend for tests: the login, the gate list with a complete
// property list, every gate operation and the log bridge on one FakePeer, and
// the main-engine package check on a second one. Every path answers a sensible
// success by default; tests change single answers (code, data values, HTTP
// status, delay) or script a path themselves through peer().On(...), which
// replaces the fake's handler for that path.
//
//   FakeCloud cloud;                                   // gate "G01", location 1
//   cloud.SetProperty("pinout_loop1", "17");
//   cloud.RemoveProperty("ip");
//   cloud.SetCode(FakeCloud::kCheckLprIn, 111);
//   cloud.SetData(FakeCloud::kCheckParkingRates, "parking_rate", "7500.75");
//   cloud.peer().WaitForRequests(FakeCloud::kGateIn, 1, 2s);
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fake_peer.h"

namespace manless::testing {

// Where the default property list points the gate. Empty fields get defaults
// from FakeCloud: the cloud itself for "ip" and "bridge_url" (it also answers
// the bridge's "/api/gate_log"), its main-engine peer for
// "main_engine_base_url", "http://127.0.0.1:9" (nothing listens) for
// "ui_base_url" and "127.0.0.1:0" for "webserver_base_url".
struct PropertyTargets {
  std::string cloudBaseUrl;       // "ip"
  std::string uiBaseUrl;          // "ui_base_url"
  std::string webserverBaseUrl;   // "webserver_base_url" (host:port)
  std::string bridgeUrl;          // "bridge_url"
  std::string mainEngineBaseUrl;  // "main_engine_base_url"; left out when empty
  std::string otaBaseUrl;         // the three version_*_url keys; left out when empty
  std::string paymentPort = "/dev/ttyUSB0";  // "payment_port"
};

// A complete, valid property list (all values JSON strings): the required
// keys of the parameter table with distinct pins, USB ids of a printer (0416:5011) and a QR scanner
// (1eab:0c10, endpoint 1), payment key "00112233445566778899AABBCCDDEEFF",
// "gate_lock_state" "unlock", short delays; plus the targets above.
nlohmann::json DefaultProperties(const PropertyTargets& targets);

// The gate's own item in the gate list.
struct FakeGateItem {
  int64_t id = 1;
  std::string gateId = "G01";
  std::string name = "Gate Masuk 1";
  std::string type = "in";
  std::string vehicleType = "MOBIL";
  int64_t hasGateResponse = 0;
  int64_t locationId = 1;
  std::string locationName = "Lokasi Uji";
};

class FakeCloud {
 public:
  static constexpr const char* kLogin = "/api/v1/login";
  static constexpr const char* kGateList = "/api/v2/gate/list";
  static constexpr const char* kCheckLprIn = "/api/v2/gate/in/check-lpr";
  static constexpr const char* kCheckLprOut = "/api/v2/gate/out/check-lpr";
  static constexpr const char* kGateIn = "/api/v2/gate/in";
  static constexpr const char* kCancelGateIn = "/api/v2/gate/delete-transaction";
  static constexpr const char* kMemberLock = "/api/v2/trigger-member-notification";
  static constexpr const char* kCheckParkingRates = "/api/v2/check-parking-rates";
  static constexpr const char* kGateOut = "/api/v2/gate/out";
  static constexpr const char* kGenerateQris = "/api/v2/gate/generate-qris";
  static constexpr const char* kCheckXenditStatus = "/api/v2/gate/check-xendit-status";
  static constexpr const char* kAskHelp = "/api/v2/gate/ask-help";
  static constexpr const char* kTracking = "/api/v2/gate/log/tracking";
  static constexpr const char* kGateResponseIn = "/api/v2/gate/in/response";
  static constexpr const char* kGateResponseOut = "/api/v2/gate/out/response";
  static constexpr const char* kGateLog = "/api/gate_log";  // the log bridge

  explicit FakeCloud(FakeGateItem gate = {}, PropertyTargets targets = {});
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  FakePeer& peer() { return cloud_; }             // the cloud backend (and bridge)
  FakePeer& mainEngine() { return mainEngine_; }  // the main-engine service
  std::string BaseUrl() const { return cloud_.BaseUrl(); }
  std::string MainEngineUrl() const { return mainEngine_.BaseUrl(); }
  // "/api/v1/main-engine/location-package/<gate id>/manless"
  std::string PackagePath() const;

  // Login: answers status 1 and the token, or status 0 and the message.
  void SetLoginSuccess(bool ok, std::string message = "invalid username or password");
  void SetToken(std::string token);  // default "fake-token-1"
  std::string Token() const;
  // Only these credentials log in when set (default: any).
  void SetCredentials(std::string username, std::string password);
  // When on, a gate operation whose bearer token is not the current token
  // gets HTTP 401 with {"code":401,"status":0,"message":"Unauthorized"}.
  void SetRequireToken(bool on);
  size_t LoginCount() const { return cloud_.RequestsTo(kLogin).size(); }

  // Gate list. The list holds the gate's item only for its location_id query.
  FakeGateItem Gate() const;
  void SetGateItem(FakeGateItem item);  // keeps the property list
  void SetGateListStatus(int64_t status, std::string message = "failed");
  void SetProperty(const std::string& key, const std::string& value);
  void SetPropertyJson(const std::string& key, nlohmann::json value);  // null, numbers, ...
  void RemoveProperty(const std::string& key);
  void SetProperties(nlohmann::json list);
  nlohmann::json Properties() const;
  // The gate's item as sent, with its property list.
  nlohmann::json GateItemJson() const;
  // Another raw item, before (first) or after the gate's own.
  void AddGateItem(nlohmann::json item, bool first = false);

  // Operation answers: {"code", "status": 1, "message", "data"} with an HTTP
  // status and an optional hold. Defaults: code 200 with plausible data, the
  // QRIS status answering 402 ("PENDING", not paid yet).
  void SetAnswer(const std::string& path, int64_t code, nlohmann::json data = nullptr,
                 std::string message = "Success", int httpStatus = 200);
  void SetCode(const std::string& path, int64_t code);
  void SetMessage(const std::string& path, std::string message);
  void SetData(const std::string& path, const std::string& key, nlohmann::json value);
  void RemoveData(const std::string& path, const std::string& key);
  void SetHttpStatus(const std::string& path, int status);
  void SetDelay(const std::string& path, std::chrono::milliseconds delay);
  // A body that is not the envelope (garbage, HTML, other JSON shapes).
  void SetRawBody(const std::string& path, std::string body, int httpStatus = 200);
  nlohmann::json AnswerBody(const std::string& path) const;

  // Package check: the 11 feature codes, all enabled and active by default.
  static std::vector<std::string> FeatureCodes();
  void SetFeature(const std::string& code, bool enabled, bool featureActive);
  void RemoveFeature(const std::string& code);
  void SetPackage(std::string package);
  void SetKivoLogo(std::string url);
  nlohmann::json PackageAnswer() const;

  // The LPR record text of the default plate answer.
  static std::string DefaultLprData();

 private:
  struct Op {
    int http = 200;
    nlohmann::json body;
    std::string raw;  // sent instead of body when not empty
    std::chrono::milliseconds delay{0};
  };

  void installHandlers();
  void installPackageHandler();
  Reply login(const RecordedRequest& req);
  Reply gateList(const RecordedRequest& req);
  Reply operation(const std::string& path, const RecordedRequest& req);
  Reply packageCheck() const;
  Op& op(const std::string& path);  // mu_ held

  mutable std::mutex mu_;
  bool loginOk_ = true;
  std::string loginMessage_;
  std::string token_ = "fake-token-1";
  std::string username_, password_;
  bool requireToken_ = false;
  FakeGateItem gate_;
  nlohmann::json properties_;
  int64_t listStatus_ = 1;
  std::string listMessage_ = "success";
  std::vector<nlohmann::json> itemsBefore_, itemsAfter_;
  std::map<std::string, Op> ops_;
  nlohmann::json features_;
  std::string package_ = "PREMIUM";
  std::string kivoLogo_;
  std::string packagePath_;

  // Last: the servers stop before the state their handlers read goes away.
  FakePeer cloud_;
  FakePeer mainEngine_;
};

}  // namespace manless::testing
