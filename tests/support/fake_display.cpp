/*
 * Puts a relay with a fixed port in front of a recording HTTP peer, so a test can make the display
 * refuse connections while its address stays the same. acceptLoop pairs an accepted client with
 * its own connection to the peer, and pump copies bytes both ways on one thread per pair. Requests
 * then reach answer(), which picks the reply from the settings under mu_, while Render and
 * Timeline turn the peer's records into readable lines. Closing down keeps a fixed order: stop
 * accepting first, then drop the open relays.
 */
#include "fake_display.h"
#include "loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

namespace manless::testing {

// One accepted connection, relayed byte for byte to the recording peer.
struct FakeDisplay::Conn {
  int client = -1;
  int upstream = -1;
  std::thread thread;
  // Set by pump as its last act, so once it is true the join in acceptLoop will not block for
  // long.
  std::atomic<bool> done{false};
};

namespace {

std::string oneLine(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\n')
      out += " / ";
    else
      out += c;
  }
  return out;
}

// An absent key is marked as missing, while a null or a number appears in its JSON form, so the
// rendered line tells an absent field from a null one.
std::string text(const nlohmann::json& j, const char* key) {
  if (!j.is_object() || !j.contains(key)) return "<missing>";
  const auto& v = j[key];
  return v.is_string() ? oneLine(v.get<std::string>()) : v.dump();
}

// For example /icons/Help.svg gives Help.svg; text without a slash comes back whole.
std::string baseName(const std::string& url) {
  auto slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

}  // namespace

FakeDisplay::FakeDisplay(bool up) {
  for (const std::string& path : Endpoints())
    peer_.On("POST", path, [this, path](const RecordedRequest&) { return answer(path); });
  hold_ = std::make_unique<ReservedPort>();
  // The held reservation supplies the port number; reservePort then binds the door socket to that
  // same number.
  port_ = hold_->Port();
  {
    std::lock_guard<std::mutex> l(ctlMu_);
    reservePort();
  }
  if (up) Up();
}

FakeDisplay::~FakeDisplay() {
  // Every relay thread must be joined before its Conn is destroyed, since destroying a joinable
  // std::thread ends the process.
  stopAccepting();
  dropConnections();
  std::lock_guard<std::mutex> l(ctlMu_);
  if (doorFd_ >= 0) ::close(doorFd_);
  doorFd_ = -1;
}

const std::vector<std::string>& FakeDisplay::Endpoints() {
  static const std::vector<std::string> paths = {"/standby", "/config",    "/wait",      "/payment",        "/gate_in",
                                                 "/gate_out", "/alert", "/indicator", "/restart-service"};
  return paths;
}

std::string FakeDisplay::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool FakeDisplay::reservePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Bound but not listening: the port stays ours and connections are refused.
  doorFd_ = fd;
  return true;
}

bool FakeDisplay::Up() {
  std::lock_guard<std::mutex> l(ctlMu_);
  if (up_) return true;
  // A Down() that could not bind the port again leaves doorFd_ at -1, so this is a second try.
  if (doorFd_ < 0 && !reservePort()) return false;
  if (::listen(doorFd_, 64) != 0) return false;
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  up_ = true;
  // The thread gets copies of both descriptors and so never reads the members that ctlMu_ guards.
  acceptThread_ = std::thread([this, fd = doorFd_, wake = wakeFd_] { acceptLoop(fd, wake); });
  return true;
}

void FakeDisplay::Down() {
  // Accepting stops first; otherwise a connection accepted after the list was emptied would
  // survive.
  stopAccepting();
  dropConnections();
  std::lock_guard<std::mutex> l(ctlMu_);
  // Binding again without listening keeps connections refused and holds the number for the next
  // Up().
  if (doorFd_ < 0) reservePort();
}

bool FakeDisplay::IsUp() const {
  std::lock_guard<std::mutex> l(ctlMu_);
  return up_;
}

void FakeDisplay::stopAccepting() {
  std::lock_guard<std::mutex> l(ctlMu_);
  if (!up_) return;
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  // Joining with ctlMu_ held cannot deadlock on it, because acceptLoop takes only connMu_.
  acceptThread_.join();
  ::close(wakeFd_);
  wakeFd_ = -1;
  // Closing the listening socket refuses everything from now on.
  ::close(doorFd_);
  doorFd_ = -1;
  up_ = false;
}

void FakeDisplay::dropConnections() {
  std::vector<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> l(connMu_);
    // The shutdowns make each pump's poll return; the joins below then run before the closes, so
    // no pump can touch a descriptor number that has been reused.
    conns.swap(conns_);
    for (auto& c : conns) {
      ::shutdown(c->client, SHUT_RDWR);
      ::shutdown(c->upstream, SHUT_RDWR);
    }
  }
  for (auto& c : conns) {
    c->thread.join();
    ::close(c->client);
    ::close(c->upstream);
  }
}

void FakeDisplay::acceptLoop(int listenFd, int wakeFd) {
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int upstream = ConnectLoopback(peer_.Port());
    if (upstream < 0) {
      ::close(client);
      continue;
    }
    // A relay must not add Nagle's delay to requests written in pieces.
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_unique<Conn>();
    conn->client = client;
    conn->upstream = upstream;
    // The pointer stays good after conn is moved into the list, because the Conn itself keeps its
    // place on the heap.
    Conn* raw = conn.get();
    std::lock_guard<std::mutex> l(connMu_);
    // Reap relays that have finished; their descriptors are closed only here,
    // under the lock, so Down() never shuts a number that was reused.
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        ::close((*it)->client);
        ::close((*it)->upstream);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    conns_.push_back(std::move(conn));
    raw->thread = std::thread([this, raw] { pump(raw); });
  }
}

void FakeDisplay::pump(Conn* conn) {
  char buf[16384];
  for (;;) {
    pollfd fds[2] = {{conn->client, POLLIN, 0}, {conn->upstream, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool ok = true;
    for (int i = 0; i < 2 && ok; ++i) {
      // Errors and hang-ups also set revents, so recv reports them and the relay ends.
      if (!fds[i].revents) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // Acknowledge at once: the peer server writes headers and body apart
      // and would otherwise wait out the delayed ACK on every answer.
      int one = 1;
      ::setsockopt(fds[i].fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      // 1 - i is the other side: client data (0) goes upstream (1) and answers come back. Zero
      // bytes means that side has finished, which ends the whole relay, as does a failed send.
      ok = n > 0 && SendAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)));
    }
    if (!ok) break;
  }
  // Tell both ends the relay is over; the descriptors are closed by the reaper.
  ::shutdown(conn->client, SHUT_RDWR);
  ::shutdown(conn->upstream, SHUT_RDWR);
  conn->done = true;
}

void FakeDisplay::SetStatus(int status) {
  std::lock_guard<std::mutex> l(mu_);
  status_ = status;
}

void FakeDisplay::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> l(mu_);
  delay_ = delay;
}

void FakeDisplay::SetReply(const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> l(mu_);
  replies_[path] = std::move(reply);
}

void FakeDisplay::ResetAnswers() {
  std::lock_guard<std::mutex> l(mu_);
  status_ = 200;
  delay_ = std::chrono::milliseconds(0);
  replies_.clear();
}

Reply FakeDisplay::answer(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = replies_.find(path);
  // A reply set for this path wins over the common status and delay.
  if (it != replies_.end()) return it->second;
  Reply r;
  r.status = status_;
  r.body = status_ < 300 ? R"({"message":"success"})" : R"({"message":"failed"})";
  // The delay travels in the reply; sleeping here would hold mu_ and block the setters.
  r.delay = delay_;
  return r;
}

// Indicator bodies are read as form fields, standby and restart bodies are ignored, and the other
// paths need a JSON object; a body that is not one is shown as unreadable.
std::string FakeDisplay::Render(const RecordedRequest& r) {
  std::string name = r.path.empty() ? r.path : r.path.substr(1);
  if (r.path == "/indicator") {
    std::string line = "[indicator]";
    for (const auto& [k, v] : r.Form()) line += " " + k + "=" + v;
    return line;
  }
  if (r.path == "/restart-service" || r.path == "/standby") return "[" + name + "]";
  nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "[" + name + "] unreadable body: " + oneLine(r.body);
  // A custom_code holding the string 911 gives [alert 911]; when it is missing, empty or not a
  // string the tag is plain [alert].
  auto codeTag = [&] {
    std::string code = j.contains("custom_code") && j["custom_code"].is_string()
                           ? j["custom_code"].get<std::string>()
                           : std::string();
    return code.empty() ? "[" + name + "]" : "[" + name + " " + code + "]";
  };
  if (r.path == "/wait") return codeTag() + " " + text(j, "message");
  if (r.path == "/alert") {
    std::string icon = j.contains("icon_url") && j["icon_url"].is_string() ? j["icon_url"].get<std::string>() : "";
    std::string line = codeTag() + " " + text(j, "message");
    if (!icon.empty()) line += " (" + baseName(icon) + ")";
    return line;
  }
  if (r.path == "/config") {
    return "[config] mode=" + text(j, "mode") + "; ads_status=" + text(j, "ads_status") +
           "; ads=" + text(j, "ads_width") + "x" + text(j, "ads_height") + "; ads_source=" + text(j, "ads_source") +
           "; logo=" + text(j, "logo_url");
  }
  if (r.path == "/payment") {
    // At most 24 characters of qris are shown: a 30-character value is cut and marked with three
    // dots, a 24-character one stays whole.
    std::string qris = j.contains("qris") && j["qris"].is_string() ? j["qris"].get<std::string>() : "";
    return "[payment] " + text(j, "message") + "; plate=" + text(j, "license_plate") + "; in=" + text(j, "time_in") +
           "; out=" + text(j, "time_out") + "; duration=" + text(j, "duration") + "; price=" + text(j, "price") +
           "; fine=" + text(j, "fine") + "; total=" + text(j, "total_price") + "; qris=" +
           (qris.size() > 24 ? qris.substr(0, 24) + "..." : qris) + "; qris_message=" + text(j, "qris_message");
  }
  if (r.path == "/gate_in") {
    return "[gate_in] " + text(j, "message") + "; plate=" + text(j, "license_plate") +
           "; member=" + text(j, "member_name") + "; in=" + text(j, "time_in");
  }
  if (r.path == "/gate_out") {
    return "[gate_out] " + text(j, "message") + "; plate=" + text(j, "license_plate") +
           "; member=" + text(j, "member_name") + "; balance=" + text(j, "prepaid_balance") +
           "; in=" + text(j, "time_in") + "; out=" + text(j, "time_out") + "; duration=" + text(j, "duration") +
           "; price=" + text(j, "price") + "; total=" + text(j, "total_price");
  }
  return "[" + name + "] " + oneLine(r.body);
}

std::vector<std::string> FakeDisplay::Timeline(bool withIndicator) const {
  std::vector<std::string> lines;
  for (const RecordedRequest& r : peer_.Requests()) {
    if (!withIndicator && r.path == "/indicator") continue;
    lines.push_back(Render(r));
  }
  return lines;
}

std::optional<RecordedRequest> FakeDisplay::LastScreen() const {
  static const std::vector<std::string> screens = {"/standby", "/wait",     "/payment",
                                                   "/gate_in", "/gate_out", "/alert"};
  auto all = peer_.Requests();
  // Walks back from the newest request, so a /config or /indicator that came after a screen is
  // passed over; with no screen received yet the result is empty.
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (std::find(screens.begin(), screens.end(), it->path) != screens.end()) return *it;
  return std::nullopt;
}

}  // namespace manless::testing
