#include "foundation/http_client.h"

#include <curl/curl.h>

#include <atomic>

namespace manless {

void HttpGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The share object holds the connection cache, DNS cache and TLS sessions of
// one client, so every request reuses open connections whatever thread sends it.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
};

HttpClient::HttpClient(std::chrono::milliseconds timeout)
    : shared_(std::make_unique<Shared>()), timeout_(EffectiveTimeout(timeout)) {
  HttpGlobalInit();
  shared_->share = curl_share_init();
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() {
  if (shared_->share) curl_share_cleanup(shared_->share);
}

namespace {
struct BodySink {
  std::string* body;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t len = size * n;
  if (sink->body->size() + len > HttpClient::kMaxResponseBytes) {
    // Returning less than was handed over aborts the transfer.
    sink->tooLarge = true;
    return 0;
  }
  sink->body->append(data, len);
  return len;
}

std::string tooLargeText() {
  return std::string(HttpClient::kTooLarge) + " " + std::to_string(HttpClient::kMaxResponseBytes) + " bytes";
}
}  // namespace

Result<HttpResponse> HttpClient::Do(const HttpRequest& request) {
  HttpResponse response;
  if (request.cancel.stop_requested()) return {response, Err(kCanceled)};

  CURL* easy = curl_easy_init();
  if (!easy) return {response, Err("cannot create HTTP request")};
  BodySink sink{&response.body};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // No "Expect: 100-continue" round trip for form bodies.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  // An announced length over the limit is refused before any of it is read.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxResponseBytes));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  if (request.method == "GET" && !request.hasBody && request.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // The transfer runs in a multi handle of its own so that a stop request can
  // wake the wait at once instead of at the next progress tick.
  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, easy);
  std::atomic<bool> canceled{false};
  Error error;
  {
    std::stop_callback onStop(request.cancel, [&] {
      canceled = true;
      curl_multi_wakeup(multi);
    });
    int running = 1;
    while (running) {
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        error = Err(curl_multi_strerror(mc));
        break;
      }
      if (canceled) {
        error = Err(kCanceled);
        break;
      }
      if (!running) break;
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        error = Err(curl_multi_strerror(mc));
        break;
      }
      if (canceled) {
        error = Err(kCanceled);
        break;
      }
    }
  }
  if (!error) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE || msg->data.result == CURLE_OK) continue;
      if (sink.tooLarge || msg->data.result == CURLE_FILESIZE_EXCEEDED)
        error = Err(tooLargeText());
      else
        error = Err(curl_easy_strerror(msg->data.result));
    }
  }
  if (!error) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  if (error) response.body.clear();
  return {std::move(response), error};
}

}  // namespace manless
