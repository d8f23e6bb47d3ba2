// The cloud's answers: the envelope decoders on their own, and every client
// call against a server on loopback that answers with the input.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cloud/client.h"
#include "cloud/cloud_time.h"
#include "cloud/envelope.h"
#include "foundation/amount.h"
#include "foundation/gate_params.h"
#include "fuzz_support.h"

using namespace manless;

namespace {

// Answers every request with the body and status of the input being run.
struct Answers {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Guards body and status, which the fuzzing thread writes and the server's threads read.
  std::mutex mu;
  std::string body;
  int status = 200;

  Answers() {
    auto answer = [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> l(mu);
      res.status = status;
      res.set_content(body, "application/json");
    };
    server.set_tcp_nodelay(true);
    server.Get(".*", answer);
    server.Post(".*", answer);
    server.Put(".*", answer);
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // Bound and listening already: early requests wait in the backlog.
  }
  ~Answers() {
    // stop makes listen_after_bind return; a join before it would wait forever.
    server.stop();
    thread.join();
  }
};

Answers* answers = nullptr;
std::shared_ptr<ApiClient> client;

// 200 is listed three times, so three of the eight slots lead to the decoding of a successful
// answer.
constexpr int kStatuses[] = {200, 200, 200, 201, 400, 401, 404, 500};

// A rate answer with a code the controller charges must give amounts it can
// charge: never a negative or overflowing total, never a free exit by
// accident.
void decodeRates(uint8_t which, const std::string& body) {
  constexpr int64_t kCodes[] = {200, 611, 612, 615, 404, 500};
  // Called with 100 to 127 only: 102 % 6 is 0 and picks 200, while 100 % 6 is 4 and picks 404.
  const int64_t code = kCodes[which % std::size(kCodes)];
  // The false argument turns off exceptions, so text that is not JSON comes back as a discarded
  // value.
  const nlohmann::json data = nlohmann::json::parse(body, nullptr, false);
  if (data.is_discarded()) return;
  CheckParkingRatesResult r;
  // A set error means the answer was refused, and then there are no amounts to hold to the rule.
  if (DecodeParkingRates(code, data, r)) return;
  if (code == 404 || code == 500) return;
  // Checking each amount alone is not enough, because two valid amounts can still have no valid
  // total.
  FUZZ_CHECK(AmountValid(r.pr) && AmountValid(r.fine) && AmountTotal(r.pr, r.fine).has_value());
}

// Selectors from 0 to 99 pick a decoder by their last digit, so 17 runs ParseAmount; from 100 on
// they go to the rate check. The decoders' results are dropped, so these cases look only for
// crashes, not for wrong values.
void decodeDirectly(uint8_t which, const std::string& body) {
  if (which >= 100) {
    decodeRates(which, body);
    return;
  }
  switch (which % 10) {
    case 0: {
      cloud::ApiClientResponse r;
      (void)cloud::DecodeApiClientResponse(body, r);
      break;
    }
    case 1: {
      cloud::Response r;
      (void)cloud::DecodeResponse(body, true, r);
      break;
    }
    case 2: {
      cloud::ResponseWithData r;
      (void)cloud::DecodeResponseWithData(body, r);
      break;
    }
    case 3: {
      cloud::LPRData r;
      (void)cloud::DecodeLPRData(body, r);
      break;
    }
    case 4: {
      cloud::GateListResponse r;
      (void)cloud::DecodeGateListResponse(body, r);
      break;
    }
    case 5: {
      cloud::BridgeResponse r;
      (void)cloud::DecodeBridgeResponse(body, r);
      break;
    }
    case 6: {
      CloudTime t;
      (void)ParseCloudTime(body, t);
      break;
    }
    case 7:
      (void)ParseAmount(body);
      break;
    case 8: {
      int64_t v = 0;
      (void)ParseDecimal(body, v);
      break;
    }
    default: {
      double v = 0;
      (void)ParseReal(body, v);
      break;
    }
  }
}

// The arguments are fixed and only the server's answer varies. Selectors here run from 128 to 255;
// 128 % 14 is 2, which calls CheckLPR.
void callClient(uint8_t which) {
  switch (which % 14) {
    case 0:
      (void)client->Login();
      break;
    case 1: {
      Gate gate;
      Pinout pinout;
      (void)client->GetParameters(1, "gate-1", gate, pinout);
      break;
    }
    case 2:
      (void)client->CheckLPR({.GateID = "gate-1", .Type = "in", .PlateNumber = "B1234XY"});
      break;
    case 3:
      (void)client->GateIn({.GateID = "gate-1", .CredType = "lpr", .TransactionID = "t1"});
      break;
    case 4:
      (void)client->CancelGateIn("t1", "gate-1");
      break;
    case 5:
      (void)client->MemberLock("t1", "2026-01-01 10:00:00", "gate-1");
      break;
    case 6:
      (void)client->CheckParkingRates("gate-1", "ticket", 0, "B1234XY", "{}", "2026-01-01 10:00:00");
      break;
    case 7:
      (void)client->GateOut({.GateID = "gate-1", .TransactionID = "t1"});
      break;
    case 8:
      (void)client->GenerateQRIS({}, "t1", "gate-1", "2026-01-01 10:00:00");
      break;
    case 9:
      (void)client->CheckXenditStatus("t1");
      break;
    case 10:
      (void)client->AskHelp({.GateID = "gate-1", .Type = "1"});
      break;
    case 11:
      (void)client->LifeCycleTracking({.GateID = "gate-1"});
      break;
    case 12:
      (void)client->GateResponse("in", "t1");
      break;
    default:
      (void)client->SendLog("gate-1", {{"INDICATOR", "2026-01-01 10:00:00", "{}"}});
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  // Must come first, because the client's base URL needs the port the server was bound to.
  answers = new Answers();  // lives for the run
  ApiClientConfig config;
  config.BaseUrl = "http://127.0.0.1:" + std::to_string(answers->port);
  config.Timeout = 5;
  config.Username = "gate";
  config.Password = "secret";
  client = NewApiClient(config);
  // Bridge calls go to the same local server, so they receive the input as their answer too.
  client->SetBridgeBaseUrl(config.BaseUrl);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Pieces in(data, size);
  const uint8_t selector = in.Byte();
  // Read on both paths, so the body starts at the third byte whichever way the selector leads. The
  // direct decoders ignore it.
  const uint8_t status = in.Byte();
  const std::string body(in.Rest());
  if (selector < 128) {
    decodeDirectly(selector, body);
    return 0;
  }
  {
    // The lock must be released before callClient: the server's handler takes the same mutex to
    // build its answer, and the call would otherwise wait on its own thread's lock.
    std::lock_guard<std::mutex> l(answers->mu);
    answers->body = body;
    answers->status = kStatuses[status % std::size(kStatuses)];
  }
  callClient(selector);
  return 0;
}
