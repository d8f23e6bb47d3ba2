// The package check of the main-engine service: which product package and
// feature switches the gate's location has.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "foundation/http_client.h"
#include "foundation/logger.h"

namespace manless {

// One feature switch; it is on only when both flags are true.
struct Feature {
  std::string Code;  // "NFC", "STI", "MONITOR", ...
  std::string Name;
  bool Enabled = false;
  bool FeatureActive = false;
};

struct PackageCheckResult {
  std::string gateIDResp;
  std::string pkg;
  std::vector<Feature> features;
  std::string kivoLogoUrl;
  Error err;
};

class ApiMainEngine {
 public:
  ApiMainEngine(std::string baseUrl, int64_t timeoutSeconds);
  ApiMainEngine(const ApiMainEngine&) = delete;
  ApiMainEngine& operator=(const ApiMainEngine&) = delete;

  // GET baseUrl + "/api/v1/main-engine/location-package/<gateID>/manless",
  // the gate id percent-encoded as one path segment.
  // Any decodable answer is a success, whatever its "code" or "status".
  PackageCheckResult MainEnginePackageCheck(const std::string& gateID);

  const std::string& BaseUrl() const { return baseUrl_; }

 private:
  std::string baseUrl_;
  HttpClient client_;  // its own client, not the cloud client's pool
  Logger log_;
};

// timeoutSeconds bounds each check (the cloud client's Timeout is the usual
// choice); 0 or less takes HttpClient::kMinTimeout.
std::shared_ptr<ApiMainEngine> NewApiMainEngine(const std::string& baseUrl, int64_t timeoutSeconds);

}  // namespace manless
