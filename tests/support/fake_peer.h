// An HTTP peer on loopback for tests: records every request and answers from
// a script of handlers (per method and path), 404 for anything unscripted.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace manless::testing {

struct RecordedRequest {
  std::string method;
  std::string path;  // without the query
  std::string query;  // raw query text, without '?'
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  int remotePort = 0;  // the client's side of the connection

  std::string Header(const std::string& name) const;
  // Form fields of an application/x-www-form-urlencoded body, in wire order.
  std::vector<std::pair<std::string, std::string>> Form() const;
  // First value of a form field, empty when absent.
  std::string FormValue(const std::string& key) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};  // hold the answer this long
};

class FakePeer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // `keepAlive`: how long an idle client connection is kept open (the peer
  // waits that long for such a connection when it is destroyed).
  explicit FakePeer(std::chrono::seconds keepAlive = std::chrono::seconds(5));
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  int Port() const { return port_; }
  std::string BaseUrl() const;    // "http://127.0.0.1:<port>"
  std::string HostPort() const;   // "127.0.0.1:<port>"

  // Scripts an answer; a later call for the same method and path replaces it.
  void On(const std::string& method, const std::string& path, Handler handler);
  void On(const std::string& method, const std::string& path, Reply reply);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(const std::string& path) const;
  void ClearRequests();
  // Waits until `count` requests reached `path`; false on time-out.
  bool WaitForRequests(const std::string& path, size_t count, std::chrono::milliseconds timeout);

  // Holds every answer to `path` (the requests are still recorded as they
  // arrive) until Release(path) or Stop(), so a test decides when a slow
  // answer comes.
  void Hold(const std::string& path);
  void Release(const std::string& path);

  // Ends held answers at once (the test is finishing).
  void Stop();

  // Called on the serving thread for every request once its answer is chosen
  // (before any hold), outside the peer's lock: lets a bench show requests as
  // they arrive instead of polling Requests(). One observer; empty removes it.
  using Observer = std::function<void(const RecordedRequest&, const Reply&)>;
  void SetObserver(Observer observer);

 private:
  void serve(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  std::vector<RecordedRequest> requests_;
  std::set<std::string> held_;
  bool stopping_ = false;
  Observer observer_;
};

}  // namespace manless::testing
