#include "foundation/http_client.h"

#include <httplib.h>

#include <atomic>
#include <map>

#include "foundation/executor.h"
#include "foundation/format.h"

namespace manless {

Result<HttpTarget> SplitHttpUrl(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return {{}, Err("URL has no scheme: " + url)};
  const std::string scheme = url.substr(0, sep);
  if (scheme != "http" && scheme != "https") return {{}, Err("URL scheme is not http or https: " + url)};
  const size_t pathAt = url.find_first_of("/?#", sep + 3);
  HttpTarget t;
  t.origin = url.substr(0, pathAt);
  if (t.origin.size() == sep + 3) return {{}, Err("URL has no host: " + url)};
  std::string path = pathAt == std::string::npos ? "/" : url.substr(pathAt);
  // The fragment is the client's own; it never goes on the wire.
  if (size_t hash = path.find('#'); hash != std::string::npos) path.erase(hash);
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  t.path = std::move(path);
  return {std::move(t), std::nullopt};
}

std::string DescribeHttpError(httplib::Error e, const std::string& origin) {
  switch (e) {
    case httplib::Error::Connection: return "could not connect to " + origin;
    case httplib::Error::ConnectionTimeout: return "connection to " + origin + " timed out";
    case httplib::Error::Read: return "failed to read the answer of " + origin;
    case httplib::Error::Write: return "failed to send the request to " + origin;
    case httplib::Error::ExceedRedirectCount: return "too many redirects from " + origin;
    case httplib::Error::SSLConnection: return "TLS handshake with " + origin + " failed";
    case httplib::Error::SSLLoadingCerts: return "cannot load the trusted TLS roots";
    case httplib::Error::SSLServerVerification: return "TLS certificate of " + origin + " not trusted";
    case httplib::Error::Compression: return "cannot decode the compressed answer of " + origin;
    default: return "HTTP request to " + origin + " failed (" + httplib::to_string(e) + ")";
  }
}

// Idle keep-alive connections, one client object each, by origin. A client
// object carries one request at a time, so a request takes one out (or makes
// one) and puts it back when its connection is still open.
struct HttpClient::Shared {
  std::mutex mu;
  std::map<std::string, std::vector<std::unique_ptr<httplib::Client>>> idle;
  static constexpr size_t kIdlePerOrigin = 4;
};

HttpClient::HttpClient(std::chrono::milliseconds timeout)
    : shared_(std::make_unique<Shared>()), timeout_(EffectiveTimeout(timeout)) {}

HttpClient::~HttpClient() = default;

namespace {

std::string tooLargeText() {
  return std::string(HttpClient::kTooLarge) + " " + std::to_string(HttpClient::kMaxResponseBytes) + " bytes";
}

// What the request's stop token and its deadline share with the thread
// sending it: both end the transfer by shutting the client's socket, but only
// while the transfer runs (a late deadline must not hit the connection once
// it went back to the pool for another request).
struct InFlight {
  std::mutex mu;
  httplib::Client* client = nullptr;
  bool done = false;
  std::atomic<bool> canceled{false};
  std::atomic<bool> timedOut{false};

  void stop(std::atomic<bool>& why) {
    std::lock_guard<std::mutex> l(mu);
    if (done) return;
    why = true;
    client->stop();
  }
  void finish() {
    std::lock_guard<std::mutex> l(mu);
    done = true;
  }
};

}  // namespace

Result<HttpResponse> HttpClient::Do(const HttpRequest& request) {
  HttpResponse response;
  if (request.cancel.stop_requested()) return {response, Err(kCanceled)};
  auto [target, urlErr] = SplitHttpUrl(request.url);
  if (urlErr) return {response, urlErr};

  std::unique_ptr<httplib::Client> client;
  {
    std::lock_guard<std::mutex> l(shared_->mu);
    auto& pool = shared_->idle[target.origin];
    if (!pool.empty()) {
      client = std::move(pool.back());
      pool.pop_back();
    }
  }
  if (!client) {
    client = std::make_unique<httplib::Client>(target.origin);
    if (!client->is_valid()) return {response, Err("cannot make an HTTP client for " + target.origin)};
    client->set_keep_alive(true);
    // Small request bodies must not wait for the peer's delayed ACK.
    client->set_tcp_nodelay(true);
    client->enable_server_certificate_verification(true);
    client->set_connection_timeout(timeout_);
    client->set_read_timeout(timeout_);
    client->set_write_timeout(timeout_);
  }

  httplib::Request req;
  req.method = request.method;
  req.path = target.path;
  for (const auto& [k, v] : request.headers) req.headers.emplace(k, v);
  // Answers come as they are, not compressed for a client that did not ask.
  if (!req.has_header("Accept-Encoding")) req.headers.emplace("Accept-Encoding", "identity");
  const bool sendsBody = !(request.method == "GET" && !request.hasBody && request.body.empty());
  if (sendsBody) {
    req.body = request.body;
    // Forms are what the peers take when the caller names no type.
    if (!req.has_header("Content-Type")) req.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
    // Some servers answer a GET without reading its body, which would then
    // be taken as the start of the next request on a kept connection; such
    // a request gets a connection of its own.
    if (req.method != "POST" && req.method != "PUT" && req.method != "PATCH" && !req.body.empty())
      req.headers.emplace("Connection", "close");
    // The library announces an empty body itself only for these three.
    if (req.body.empty() && req.method != "POST" && req.method != "PUT" && req.method != "PATCH")
      req.headers.emplace("Content-Length", "0");
  }

  auto flight = std::make_shared<InFlight>();
  flight->client = client.get();
  bool tooLarge = false;
  req.response_handler = [&](const httplib::Response& head) {
    // An announced length over the limit is refused before any of it is read.
    if (head.has_header("Content-Length")) {
      const std::string& len = head.get_header_value("Content-Length");
      if (len.size() > 18 || std::strtoull(len.c_str(), nullptr, 10) > kMaxResponseBytes) {
        tooLarge = true;
        return false;
      }
    }
    return true;
  };
  req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
    if (flight->canceled || flight->timedOut) return false;
    if (response.body.size() + len > kMaxResponseBytes) {
      tooLarge = true;
      return false;
    }
    response.body.append(data, len);
    return true;
  };

  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  bool ok = false;
  {
    // The whole request, not each read, ends at the time-out.
    const Executor::TimerId deadline = ProcessExecutor().Schedule(
        "http.request_deadline", timeout_, [flight](std::stop_token) { flight->stop(flight->timedOut); });
    std::stop_callback onStop(request.cancel, [&] { flight->stop(flight->canceled); });
    if (!flight->canceled) ok = client->send(req, res, error);
    flight->finish();
    if (deadline) ProcessExecutor().Cancel(deadline);
  }

  Error failed;
  if (tooLarge)
    failed = Err(tooLargeText());
  else if (flight->canceled || request.cancel.stop_requested())
    failed = Err(kCanceled);
  else if (flight->timedOut)
    failed = Err(Sprintf("request to %s timed out after %d ms", target.origin, timeout_.count()));
  else if (!ok)
    failed = Err(DescribeHttpError(error, target.origin));
  if (failed) return {HttpResponse{}, failed};

  response.status = res.status;
  if (client->is_socket_open()) {
    std::lock_guard<std::mutex> l(shared_->mu);
    auto& pool = shared_->idle[target.origin];
    if (pool.size() < Shared::kIdlePerOrigin) pool.push_back(std::move(client));
  }
  return {std::move(response), std::nullopt};
}

}  // namespace manless
