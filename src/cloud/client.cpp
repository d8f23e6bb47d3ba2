/*
 * Sends form-encoded requests to the cloud backend and keeps the bearer token they carry.
 * NewApiClient turns on the log, logs in once and only then starts the periodic re-login, so the
 * first login and the job do not overlap. Operations go through exchange, which sends with
 * sendForm, decodes the body into the envelope type it was given and returns a failed step as a
 * CloudError. The token has its own shared mutex, the addresses and the tracking code another;
 * values are copied out under them, so neither is held while a request is in flight.
 */
#include "cloud/client.h"

#include "cloud/envelope.h"
#include "foundation/config.h"
#include "foundation/strings.h"

namespace manless {

Logger ClientLog() {
  static Logger log = LoggerSync::NewSync("CLIENT", false);
  return log;
}

void InitClientLog() {
  static std::once_flag once;
  // Concurrent callers of this function wait here until the first one has set the file output and
  // the style.
  std::call_once(once, [] {
    Logger log = ClientLog();
    log->SetWriteFilesEnable(GlobalValues().GlobalLogPath, GlobalValues().GlobalGateID);
    log->SetDefaultStyle();
  });
}

// The initialisers read config_ because the parameter has been moved from; this relies on config_
// being declared before client_ and baseUrl_. A negative Timeout reaches the HTTP client as 0 s.
ApiClient::ApiClient(ApiClientConfig config)
    : config_(std::move(config)),
      client_(std::chrono::seconds(config_.Timeout > 0 ? config_.Timeout : 0)),
      log_(ClientLog()),
      baseUrl_(config_.BaseUrl) {}

// renewal_ is null when RenewRate is zero or less, or when the client was built without
// NewApiClient.
ApiClient::~ApiClient() {
  if (renewal_) renewal_->Stop();
}

std::shared_ptr<ApiClient> NewApiClient(const ApiClientConfig& config) {
  InitClientLog();
  auto client = std::make_shared<ApiClient>(config);
  if (config.Timeout <= 0) {
    client->log_->Warnf("config timeout %d s is no usable limit; cloud requests time out after %d s", config.Timeout,
                        std::chrono::duration_cast<std::chrono::seconds>(HttpClient::kMinTimeout).count());
  }
  // A failed first login still yields a client: its token is empty until a later login succeeds,
  // which the renewal job tries if RenewRate is positive.
  if (auto err = client->Login()) client->log_->Error("Renew token error: ", LogSafe(*err));
  client->startRenewal();
  client->log_->Info("API created");
  return client;
}

void ApiClient::SetBaseUrl(const std::string& url) {
  std::lock_guard<std::mutex> l(mu_);
  baseUrl_ = url;
}

void ApiClient::SetBridgeBaseUrl(const std::string& url) {
  std::lock_guard<std::mutex> l(mu_);
  bridgeBaseUrl_ = url;
}

void ApiClient::SetTrackingCode(const std::string& code) {
  std::lock_guard<std::mutex> l(mu_);
  trackingCode_ = code;
}

std::string ApiClient::BaseUrl() const {
  std::lock_guard<std::mutex> l(mu_);
  return baseUrl_;
}

std::string ApiClient::BridgeBaseUrl() const {
  std::lock_guard<std::mutex> l(mu_);
  return bridgeBaseUrl_;
}

std::string ApiClient::TrackingCode() const {
  std::lock_guard<std::mutex> l(mu_);
  return trackingCode_;
}

std::string ApiClient::Token() const {
  std::shared_lock<std::shared_mutex> l(tokenMutex_);
  return token_;
}

// One lock covers all three values, so a request never mixes settings from before and after a
// setter call; a later change affects only later snapshots.
ApiClient::Snapshot ApiClient::snapshot() const {
  std::lock_guard<std::mutex> l(mu_);
  return Snapshot{baseUrl_, trackingCode_, bridgeBaseUrl_};
}

// Readers share the lock and wait only while login swaps the token. Before the first successful
// login the result is "Bearer " with nothing behind it.
std::string ApiClient::bearer() const {
  std::shared_lock<std::shared_mutex> l(tokenMutex_);
  return "Bearer " + token_;
}

cloud::Sent ApiClient::sendForm(const std::string& method, const std::string& url, const cloud::Form& form,
                                std::stop_token cancel) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = form.Encode();
  req.hasBody = true;
  req.cancel = std::move(cancel);
  req.headers = {{"Accept", "application/json"},
                 {"Content-Type", "application/x-www-form-urlencoded"},
                 {"Authorization", bearer()}};
  return cloud::Send(client_, req);
}

namespace {
// The decoder of each answer envelope; a Response keeps the form it was given.
Error decodeEnvelope(const std::string& body, cloud::ApiClientResponse& out) {
  return cloud::DecodeApiClientResponse(body, out);
}
// WithToken is an input here: it comes from the envelope the caller handed to exchange, which is
// why exchange takes an envelope instead of creating one.
Error decodeEnvelope(const std::string& body, cloud::Response& out) {
  return cloud::DecodeResponse(body, out.WithToken, out);
}
Error decodeEnvelope(const std::string& body, cloud::ResponseWithData& out) {
  return cloud::DecodeResponseWithData(body, out);
}
Error decodeEnvelope(const std::string& body, cloud::GateListResponse& out) {
  return cloud::DecodeGateListResponse(body, out);
}
}  // namespace

template <class Envelope>
ApiClient::Answer<Envelope> ApiClient::exchange(const std::string& method, const std::string& url,
                                                const cloud::Form& form, const cloud::CallLines& lines,
                                                Envelope envelope, std::stop_token cancel) {
  // The status stays 0 until an HTTP answer has arrived.
  Answer<Envelope> a{0, std::move(envelope), std::nullopt};
  cloud::Sent sent = sendForm(method, url, form, std::move(cancel));
  if (sent.failure == cloud::Failure::Build) {
    a.err = cloud::LogFailure(log_, lines.build, sent.err);
    return a;
  }
  if (sent.failure == cloud::Failure::Transport) {
    a.err = cloud::LogFailure(log_, lines.transport, sent.err,
                              sent.cancelled ? CloudError::Kind::Cancelled : CloudError::Kind::Transport);
    return a;
  }
  // Set before decoding, so an unreadable body still reports its HTTP status. A status other than
  // 200 is no error here; judging it is left to the caller.
  a.status = sent.response.status;
  if (Error err = decodeEnvelope(sent.response.body, a.envelope)) a.err = cloud::LogFailure(log_, lines.decode, err);
  return a;
}

// The envelopes the operations use.
template ApiClient::Answer<cloud::ApiClientResponse> ApiClient::exchange(const std::string&, const std::string&,
                                                                         const cloud::Form&, const cloud::CallLines&,
                                                                         cloud::ApiClientResponse, std::stop_token);
// The template body is visible only in this source file, so operations elsewhere link against
// these instantiations. A new envelope type needs one here and a decodeEnvelope overload above.
template ApiClient::Answer<cloud::Response> ApiClient::exchange(const std::string&, const std::string&,
                                                                const cloud::Form&, const cloud::CallLines&,
                                                                cloud::Response, std::stop_token);
template ApiClient::Answer<cloud::ResponseWithData> ApiClient::exchange(const std::string&, const std::string&,
                                                                        const cloud::Form&, const cloud::CallLines&,
                                                                        cloud::ResponseWithData, std::stop_token);
template ApiClient::Answer<cloud::GateListResponse> ApiClient::exchange(const std::string&, const std::string&,
                                                                        const cloud::Form&, const cloud::CallLines&,
                                                                        cloud::GateListResponse, std::stop_token);

Error ApiClient::Login() { return login({}); }

// Builds its request by hand because sendForm would add the bearer header, and this call is what
// obtains the token. The form holds the password, so it must not be logged.
Error ApiClient::login(std::stop_token cancel) {
  std::string baseUrl = snapshot().baseUrl;
  cloud::Form form;
  form.Add("source", "MANLESS");
  form.Add("username", config_.Username);
  form.Add("password", config_.Password);

  HttpRequest req;
  req.method = "POST";
  req.url = baseUrl + "/api/v1/login";
  req.body = form.Encode();
  req.hasBody = true;
  req.cancel = std::move(cancel);
  req.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  cloud::Sent sent = cloud::Send(client_, req);
  if (sent.failure != cloud::Failure::None) {
    log_->Error("Login failed");
    return sent.err;
  }

  cloud::ApiClientResponse resp;
  if (auto err = cloud::DecodeApiClientResponse(sent.response.body, resp)) {
    log_->Error("Login failed: ", LogSafe(*err));
    return err;
  }
  // The body's Status decides, not the HTTP status: 1 stores the token, 0 returns Message as the
  // error.
  if (resp.Status != 0) {
    {
      // Locked only after the round trip, so other requests go on using the old token while a
      // login is running.
      std::unique_lock<std::shared_mutex> l(tokenMutex_);
      token_ = resp.Token;
    }
    log_->Info("Cloud API login success");
    return std::nullopt;
  }
  log_->Error("Login failed: ", LogSafe(resp.Message));
  return Err(resp.Message);
}

void ApiClient::startRenewal() {
  if (config_.RenewRate <= 0) return;  // never renewed
  // The job captures a raw pointer to the client, so it must be stopped before the members it uses
  // are destroyed.
  renewal_ = std::make_unique<PeriodicJob>(ProcessExecutor(), "cloud.renew", std::chrono::seconds(config_.RenewRate),
                                           [this](std::stop_token stop) {
                                             Error err = login(stop);
                                             // An error after a stop request is the expected
                                             // result of cancelling the login, so it is not
                                             // reported as a renewal error.
                                             if (err && !stop.stop_requested())
                                               log_->Error("Renew token error: ", LogSafe(*err));
                                           });
}

}  // namespace manless
