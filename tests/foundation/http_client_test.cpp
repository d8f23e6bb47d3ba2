// The HTTP client's limits on what a peer can make it hold.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "fake_peer.h"
#include "foundation/http_client.h"

namespace manless {
namespace {

using namespace std::chrono_literals;
using testing::FakePeer;
using testing::Reply;

// A peer that answers one request with a body of `size` bytes and no length,
// ending it by closing the connection (so only the bytes read can tell).
class UnannouncedBodyPeer {
 public:
  explicit UnannouncedBodyPeer(size_t size) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 4) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(addr.sin_port);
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
  HttpClient client(5s);

  // Announced length: refused before the body is read.
  FakePeer peer;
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

}  // namespace
}  // namespace manless
