// The HTTP client's limits on what a peer can make it hold.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_peer.h"
#include "foundation/http_client.h"

namespace manless {
namespace {

using namespace std::chrono_literals;
using testing::FakePeer;
using testing::Reply;

// A listening socket on a free loopback port.
int listenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen");
  port = ntohs(addr.sin_port);
  return fd;
}

// A peer that answers one request with a body of `size` bytes and no length,
// ending it by closing the connection (so only the bytes read can tell).
class UnannouncedBodyPeer {
 public:
  explicit UnannouncedBodyPeer(size_t size) {
    listenFd_ = listenOnLoopback(port_);
    thread_ = std::thread([this, size] {
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string start = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
      (void)::send(c, start.data(), start.size(), MSG_NOSIGNAL);
      std::string chunk(64 * 1024, 'x');
      for (size_t sent = 0; sent < size; sent += chunk.size()) {
        if (::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;  // the client gave up
        sentBytes_ += chunk.size();
      }
      ::close(c);
    });
  }
  ~UnannouncedBodyPeer() {
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/answer"; }
  size_t SentBytes() const { return sentBytes_; }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<size_t> sentBytes_{0};
  std::thread thread_;
};

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

TEST(HttpClientLimits, AnswerOverTheCapIsRefused) {
  const size_t over = HttpClient::kMaxResponseBytes + 2 * 1024 * 1024;
  // The peer outlives the client, so it need not wait out the kept connection.
  FakePeer peer;
  HttpClient client(5s);

  // Announced length: refused before the body is read.
  peer.On("GET", "/big", Reply{200, std::string(over, 'y')});
  auto [announced, err] = client.Do(get(peer.BaseUrl() + "/big"));
  ASSERT_TRUE(err);
  EXPECT_NE(err->find(HttpClient::kTooLarge), std::string::npos) << *err;
  EXPECT_TRUE(announced.body.empty());

  // No length: the transfer is aborted once the cap is passed.
  UnannouncedBodyPeer raw(over);
  auto [streamed, rawErr] = client.Do(get(raw.Url()));
  ASSERT_TRUE(rawErr);
  EXPECT_NE(rawErr->find(HttpClient::kTooLarge), std::string::npos) << *rawErr;
  EXPECT_TRUE(streamed.body.empty());

  // Right at the cap is still an answer.
  peer.On("GET", "/full", Reply{200, std::string(HttpClient::kMaxResponseBytes, 'z')});
  auto [full, fullErr] = client.Do(get(peer.BaseUrl() + "/full"));
  EXPECT_FALSE(fullErr) << *fullErr;
  EXPECT_EQ(full.body.size(), HttpClient::kMaxResponseBytes);
}

// A peer that sends its answer's head one byte at a time, a byte every
// 100 ms, so no single read ever waits long.
class TricklingPeer {
 public:
  TricklingPeer() {
    listenFd_ = listenOnLoopback(port_);
    thread_ = std::thread([this] {
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Padding: " + std::string(200, 'p') +
          "\r\nContent-Length: 2\r\n\r\n{}";
      for (char ch : answer) {
        if (stop_ || ::send(c, &ch, 1, MSG_NOSIGNAL) < 0) break;  // the client gave up
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait_for(l, std::chrono::milliseconds(100), [this] { return stop_.load(); });
      }
      ::close(c);
    });
  }
  ~TricklingPeer() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/slow"; }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(HttpClientLimits, TheTimeOutBoundsTheWholeRequestNotEachRead) {
  TricklingPeer peer;  // about 25 s for the whole answer
  HttpClient client(500ms);
  auto [res, err] = client.Do(get(peer.Url()));
  ASSERT_TRUE(err) << "a trickled answer was taken: " << res.body;
  EXPECT_NE(err->find("timed out"), std::string::npos) << *err;
}

TEST(HttpClientLimits, AStopEndsARequestTheServerHolds) {
  FakePeer peer;
  peer.Hold("/held");
  peer.On("GET", "/held", Reply{200, "{}"});
  HttpClient client(30s);
  std::stop_source stop;
  HttpRequest r = get(peer.BaseUrl() + "/held");
  r.cancel = stop.get_token();
  std::thread canceller([&] {
    ASSERT_TRUE(peer.WaitForRequests("/held", 1, 10s));
    stop.request_stop();
  });
  auto [res, err] = client.Do(r);
  canceller.join();
  peer.Release("/held");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, HttpClient::kCanceled);
}

TEST(HttpClientConnections, RequestsReuseOneConnectionAndRunFromManyThreads) {
  FakePeer peer;
  peer.On("POST", "/form", Reply{200, "{\"ok\":true}"});
  HttpClient client(5s);
  HttpRequest post;
  post.method = "POST";
  post.url = peer.BaseUrl() + "/form?x=1#frag";
  post.body = "a=1&b=2";
  for (int i = 0; i < 3; ++i) {
    auto [res, err] = client.Do(post);
    ASSERT_FALSE(err) << *err;
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{\"ok\":true}");
  }
  auto seen = peer.RequestsTo("/form");
  ASSERT_EQ(seen.size(), 3u);
  // One keep-alive connection for requests one after the other.
  EXPECT_EQ(seen[0].remotePort, seen[1].remotePort);
  EXPECT_EQ(seen[1].remotePort, seen[2].remotePort);
  // A body with no type named is a form; the fragment never goes out.
  EXPECT_EQ(seen[0].Header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].query, "x=1");
  EXPECT_EQ(seen[0].FormValue("b"), "2");

  // A GET with a form, which a server may answer without reading the form,
  // leaves nothing behind for the next request.
  peer.On("GET", "/list", Reply{200, "[]"});
  HttpRequest getForm = get(peer.BaseUrl() + "/list");
  getForm.body = "source=MANLESS";
  getForm.hasBody = true;
  for (int i = 0; i < 3; ++i) {
    auto [list, listErr] = client.Do(getForm);
    ASSERT_FALSE(listErr) << *listErr;
    EXPECT_EQ(list.status, 200);
    auto [after, afterErr] = client.Do(post);
    ASSERT_FALSE(afterErr) << *afterErr;
    EXPECT_EQ(after.status, 200) << "the form's bytes spoiled the next request";
  }

  peer.ClearRequests();
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 6; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto [res, err] = client.Do(post);
        if (err || res.body != "{\"ok\":true}") ++failures;
      }
    });
  for (auto& s : senders) s.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(peer.RequestsTo("/form").size(), 60u);
}

struct UrlCase {
  const char* url;
  const char* origin;  // empty: refused
  const char* path;
};

TEST(HttpClientUrls, SplitsOriginAndTarget) {
  const UrlCase cases[] = {
      {"http://127.0.0.1:8080/api/v1/x?a=b", "http://127.0.0.1:8080", "/api/v1/x?a=b"},
      {"https://cloud.example", "https://cloud.example", "/"},
      {"https://cloud.example?q=1", "https://cloud.example", "/?q=1"},
      {"http://h/p#frag", "http://h", "/p"},
      {"ftp://h/p", "", ""},
      {"file:///etc/passwd", "", ""},
      {"http:///p", "", ""},
      {"no scheme", "", ""},
  };
  for (const auto& c : cases) {
    auto [t, err] = SplitHttpUrl(c.url);
    if (std::string(c.origin).empty()) {
      EXPECT_TRUE(err) << c.url;
      continue;
    }
    ASSERT_FALSE(err) << c.url << ": " << *err;
    EXPECT_EQ(t.origin, c.origin) << c.url;
    EXPECT_EQ(t.path, c.path) << c.url;
  }
}

TEST(HttpClientUrls, AnUnreachablePeerIsAClearError) {
  // A port that was just free: nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  HttpClient client(2s);
  auto [res, err] = client.Do(get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x"));
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("could not connect to http://127.0.0.1:"), std::string::npos) << *err;
}

}  // namespace
}  // namespace manless
