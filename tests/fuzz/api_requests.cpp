// The local API's requests: raw bytes on a connection (the server's own
// request reader), and a body for each route (its decoding), against a
// server on loopback whose callbacks all succeed.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "foundation/logger.h"
#include "fuzz_support.h"
#include "server/api_server.h"

using namespace manless;

namespace {

struct Route {
  const char* method;
  const char* path;
};
// Indexed by the selector byte modulo the table's size, so adding, removing or moving an entry
// changes which route a saved input reaches.
constexpr Route kRoutes[] = {
    {"POST", "/api/v1/gate/set_state"},        {"POST", "/api/v1/gate/set_lpr"},
    {"POST", "/api/v1/gate/set_nfc"},          {"POST", "/api/v1/gate/set_nfc_status"},
    {"POST", "/api/v1/gate/set_parking_rate"}, {"GET", "/api/v1/gate/logger"},
    {"POST", "/api/v1/gate/reset_transaction"}, {"GET", "/api/v1/gate/ping"},
    {"POST", "/api/v1/gate/set_lock_state"},   {"POST", "/api/v1/gate/restart_service"},
    {"GET", "/api/v1/gate/get_gate_state"},    {"GET", "/api/v1/gate/version"},
    {"POST", "/api/v1/gate/ota"},              {"GET", "/api/v1/gate/is-rollbackable"},
    {"POST", "/api/v1/gate/rollback"},         {"POST", "/api/v1/gate/cv_loop_event"},
    {"POST", "/api/v1/gate/cv_loop_state"},    {"POST", "/api/v1/gate/update-property"},
    {"POST", "/api/v1/gate/check-vehicle-lock"}, {"POST", "/api/v1/intercom/signaling"},
    {"GET", "/api/v1/gate/manless-version"},
};

// Server, listening thread and client, built once for the whole run. There is no destructor that
// stops and joins the thread, and destroying a joinable std::thread ends the process, so the
// object must stay alive.
struct Served {
  std::shared_ptr<ApiServer> server;
  std::thread thread;
  std::unique_ptr<httplib::Client> client;

  Served() {
    ApiServerLimits limits;
    limits.headTimeout = std::chrono::milliseconds(500);
    server = NewApiServer(LoggerSync::NewSync("SERVER", false), limits);
    auto& s = *server;
    // An empty Error means success, so an accepted request goes on to the route's success answer.
    s.onSetGateStateHandler = [](const SetGateStateRequest&) { return Error{}; };
    s.onSetLprStateHandler = [](const SetLprStateRequest&) { return Error{}; };
    s.onSetNFCHandler = [](const SetNFCRequest&) { return Error{}; };
    s.onSetParkingRateHandler = [](const SetParkingRateRequest&) { return Error{}; };
    s.onResetTransactionHandler = [](const ResetTransactionRequest&) { return Error{}; };
    s.onUpdateNFCStatusHandler = [](const UpdateNFCStatusRequest&) { return Error{}; };
    // The request's tag comes back as the log text, so input bytes also pass through the encoding
    // of the answer; the intercom handler does the same with its SDP offer.
    s.onGetLogHandler = [](const GetLogRequest& r) { return Result<std::string>{r.Tag, {}}; };
    s.onSetLockGate = [](const SetLockGateRequest&) { return Error{}; };
    s.onRestartService = [] { return Error{}; };
    s.onGetStateHandler = [] { return Result<GateStateInfo>{{"close", "unlock"}, {}}; };
    s.onFirmwareUpdateHandler = [](const FirmwareUpdateRequest&) { return Result<std::string>{"1.0", {}}; };
    s.onIsRollbackableHandler = [] { return Result<bool>{true, {}}; };
    s.onRollbackHandler = [] { return Result<RollbackInfo>{{"1.32.2", "1.33.0"}, {}}; };
    s.onCVLoopEventHandler = [](const CVLoopEventRequest&) { return Error{}; };
    s.onCVLoopStateHandler = [](const CVLoopStateRequest&) { return Error{}; };
    s.onUpdatePropertyHandler = [](const UpdatePropertyRequest&) { return Result<int>{1, {}}; };
    s.onVehicleLockCheckHandler = [](const VehicleLockCheckRequest&) { return Error{}; };
    s.onIntercomEventHandler = [](const IntercomEventRequest& r) { return Result<std::string>{r.SdpOffer, {}}; };
    s.onGetManlessVersionHandler = [] { return Result<ManlessVersionInfo>{}; };
    // Port 0 lets the system pick a free port, so Port() is read only after WaitListening has
    // succeeded.
    thread = std::thread([this] { (void)server->Listen("127.0.0.1:0"); });
    if (!server->WaitListening(std::chrono::seconds(10))) std::abort();
    client = std::make_unique<httplib::Client>("127.0.0.1", server->Port());
    // One connection serves many inputs, which saves a connect for each.
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
    client->set_read_timeout(5, 0);
  }
};

Served* gate = nullptr;

// Writes the bytes as they are and reads until the server closes.
void sendRaw(std::string_view bytes) {
  // Each raw input gets its own connection, so broken bytes cannot disturb the shared client's
  // connection.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(gate->server->Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    size_t off = 0;
    while (off < bytes.size()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the server into an error return, where SIGPIPE would end the fuzzer.
      const ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // Ends only the sending side: the server sees the end of the input while its answer can still
    // be read.
    shutdown(fd, SHUT_WR);
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    // Drops the answer. The loop ends on close, on an error or after 2 s of silence; the limit
    // holds for each wait, not for the whole answer.
    while (poll(&p, 1, 2000) > 0 && recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  gate = new Served();  // lives for the run
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Pieces in(data, size);
  const uint8_t selector = in.Byte();
  const std::string_view rest = in.Rest();
  // 0xff is set aside for raw bytes. It costs no route, since 255 % 21 is 3 and selector 3 reaches
  // that entry too.
  if (selector == 0xff) {
    sendRaw(rest);
    return 0;
  }
  // Selector 22 gives index 1, set_lpr. An empty input reads as selector 0 and posts an empty body
  // to set_state.
  const Route& route = kRoutes[selector % std::size(kRoutes)];
  std::string path = route.path;
  const bool get = std::string_view(route.method) == "GET";
  // The input is escaped before it joins the path, so spaces or line breaks in it cannot break the
  // request line.
  if (get && !rest.empty()) path += "?" + httplib::detail::encode_query_param(std::string(rest));
  httplib::Result res = get ? gate->client->Get(path) : gate->client->Post(path, std::string(rest), "application/json");
  if (!res) return 0;  // the server may refuse a connection's request outright
  // Every route answers in its JSON envelope, whatever came in.
  if (res->status < 500) FUZZ_CHECK(nlohmann::json::accept(res->body));
  return 0;
}
