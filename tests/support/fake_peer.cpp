/*
 * Answers HTTP requests on loopback from a table of handlers keyed by exact method and path.
 * serve() takes each request through a fixed order: record it, pick and run the handler, call the
 * observer, wait out the delay, wait for a hold to end, answer. mu_ guards what the test and the
 * server's threads share, and cv_ signals new requests, releases and the stop. Handlers and the
 * observer run without the lock, so they may call back into the peer.
 */
#include "fake_peer.h"

#include <algorithm>

#include "foundation/strings.h"

namespace manless::testing {

std::string RecordedRequest::Header(const std::string& name) const {
  // serve() stores names in lower case, so lowering the argument makes the lookup ignore case. For
  // a repeated header one of its values comes back.
  auto it = headers.find(ToLower(name));
  return it == headers.end() ? std::string() : it->second;
}

std::vector<std::pair<std::string, std::string>> RecordedRequest::Form() const { return ParseQuery(body); }

std::string RecordedRequest::FormValue(const std::string& key) const {
  for (auto& [k, v] : Form())
    if (k == key) return v;
  return "";
}

FakePeer::FakePeer(std::chrono::seconds keepAlive) {
  server_.set_keep_alive_max_count(1000);
  server_.set_keep_alive_timeout(keepAlive.count());
  server_.set_tcp_nodelay(true);
  auto h = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  for (const char* pattern : {".*"}) {
    server_.Get(pattern, h);
    server_.Post(pattern, h);
    server_.Put(pattern, h);
    server_.Delete(pattern, h);
    server_.Patch(pattern, h);
  }
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakePeer::~FakePeer() {
  // Held answers wait without a time limit, so they have to be freed before the join or it would
  // not return.
  Stop();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void FakePeer::Stop() {
  std::lock_guard<std::mutex> l(mu_);
  // Never reset: from here on answers skip their delays and holds, while the server goes on
  // answering until it is destroyed.
  stopping_ = true;
  cv_.notify_all();
}

std::string FakePeer::BaseUrl() const { return "http://" + HostPort(); }
std::string FakePeer::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

void FakePeer::SetObserver(Observer observer) {
  std::lock_guard<std::mutex> l(mu_);
  // A request that has already copied the old observer in serve() may still call it after this
  // returns.
  observer_ = std::move(observer);
}

void FakePeer::On(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> l(mu_);
  handlers_[{method, path}] = std::move(handler);
}

void FakePeer::On(const std::string& method, const std::string& path, Reply reply) {
  On(method, path, [reply](const RecordedRequest&) { return reply; });
}

std::vector<RecordedRequest> FakePeer::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakePeer::RequestsTo(const std::string& path) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<RecordedRequest> out;
  std::copy_if(requests_.begin(), requests_.end(), std::back_inserter(out),
               [&](const RecordedRequest& r) { return r.path == path; });
  return out;
}

void FakePeer::ClearRequests() {
  std::lock_guard<std::mutex> l(mu_);
  requests_.clear();
}

bool FakePeer::WaitForRequests(const std::string& path, size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const RecordedRequest& r) { return r.path == path; })) >= count;
  });
}

void FakePeer::Hold(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  // A set, so holding a path twice still takes a single Release().
  held_.insert(path);
}

void FakePeer::Release(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  held_.erase(path);
  // Wakes all the held requests; those for other paths find themselves still in held_ and sleep
  // again.
  cv_.notify_all();
}

void FakePeer::serve(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  auto q = req.target.find('?');
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  for (auto& [k, v] : req.headers) r.headers.emplace(ToLower(k), v);
  r.body = req.body;
  r.remotePort = req.remote_port;

  Handler handler;
  Observer observer;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Recorded before the handler runs, so WaitForRequests() can return while the answer is still
    // being made.
    requests_.push_back(r);
    cv_.notify_all();
    auto it = handlers_.find({r.method, r.path});
    if (it != handlers_.end()) handler = it->second;
    observer = observer_;
  }
  Reply reply{404, R"({"message":"not scripted"})"};
  // An empty Handler leaves the 404 in place, as if nothing were scripted.
  if (handler) reply = handler(r);
  if (observer) observer(r, reply);
  if (reply.delay.count() > 0) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, reply.delay, [&] { return stopping_; });
  }
  {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return stopping_ || held_.count(r.path) == 0; });
  }
  res.status = reply.status;
  res.set_content(reply.body, reply.contentType.c_str());
}

}  // namespace manless::testing
