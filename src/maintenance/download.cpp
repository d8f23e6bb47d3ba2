/*
 * Fetches a URL over HTTP into a string or a fresh private file. FetchText and
 * DownloadToPrivateFile each set up a Sink and hand it to transfer, which passes every received
 * chunk through the stop check, the StallWatch and put. Since the receiver can only answer true or
 * false, the reason for an abort is left in the Sink and turned into an error after the request
 * ends. The Stopper links the stop token to the client for as long as the request runs.
 */
#include "maintenance/download.h"

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "foundation/clock.h"
#include "foundation/format.h"
#include "foundation/http_client.h"
#include "maintenance/files.h"

namespace manless {

namespace {

// Goes to `text` when that is set, otherwise to `fd`. maxBytes limits the text form alone; a file
// has no size limit here. The remaining fields keep the reason why the receiver broke off.
struct Sink {
  std::string* text = nullptr;
  size_t maxBytes = 0;
  bool tooLarge = false;
  int fd = -1;
  int writeErrno = 0;
  bool stalled = false;
};

bool put(Sink& sink, const char* data, size_t len) {
  if (sink.text) {
    // A chunk that would pass the limit is refused whole: with 65000 bytes held and a limit of
    // 65536, a chunk of 1000 sets tooLarge and adds nothing.
    if (sink.text->size() + len > sink.maxBytes) {
      sink.tooLarge = true;
      return false;
    }
    sink.text->append(data, len);
    return true;
  }
  size_t off = 0;
  // write may take part of the data, so the rest is offered again from the new offset.
  while (off < len) {
    ssize_t w = write(sink.fd, data + off, len - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      sink.writeErrno = errno;
      return false;
    }
    off += static_cast<size_t>(w);
  }
  return true;
}

// A transfer that moved fewer than `lowSpeedBytes` per second over a whole
// window has stalled. A link that sends nothing at all is caught by the read
// time-out, which is the window too.
class StallWatch {
 public:
  explicit StallWatch(const TransferLimits& limits)
      : limits_(limits), windowStart_(SystemClock().Now()) {}
  // False once the window that just ended moved too little.
  bool Moved(size_t bytes) {
    windowBytes_ += bytes;
    auto now = SystemClock().Now();
    lastData_ = now;
    // The rate is judged when data arrives after the window's end, over the time really passed.
    // With 300 bytes/s and 60 s, a chunk arriving at 75 s requires 22500 bytes since the window
    // began.
    if (now - windowStart_ < limits_.lowSpeedWindow) return true;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - windowStart_).count();
    const bool slow = windowBytes_ < static_cast<size_t>(limits_.lowSpeedBytes) * static_cast<size_t>(seconds);
    windowStart_ = now;
    windowBytes_ = 0;
    return !slow;
  }
  // True when nothing came for a whole window (how a read time-out looks).
  bool Silent() const { return SystemClock().Now() - lastData_ >= limits_.lowSpeedWindow; }

 private:
  // A reference, so the limits must outlive the watch.
  const TransferLimits& limits_;
  Clock::SteadyTime windowStart_;
  // Starts at the window's start, so Silent also works when no byte ever came. It must stay
  // declared after windowStart_, from which it is initialised.
  Clock::SteadyTime lastData_ = windowStart_;
  size_t windowBytes_ = 0;
};

// The stop token shuts the client's socket, but only while the transfer runs.
struct Stopper {
  std::mutex mu;
  httplib::Client* client = nullptr;
  std::atomic<bool> stopped{false};
  void stop() {
    // The lock keeps finish from clearing the pointer while stop is using the client.
    std::lock_guard<std::mutex> l(mu);
    stopped = true;
    if (client) client->stop();
  }
  void finish() {
    std::lock_guard<std::mutex> l(mu);
    client = nullptr;
  }
};

Error transfer(const std::string& url, const TransferLimits& limits, Sink& sink, const std::stop_token& stop,
               long* status = nullptr) {
  auto [target, urlErr] = SplitHttpUrl(url);
  if (urlErr) return urlErr;
  httplib::Client client(target.origin);
  if (!client.is_valid()) return Err("cannot make an HTTP client for " + target.origin);
  client.enable_server_certificate_verification(true);
  // Redirects stay within http and https (the only schemes the library speaks).
  client.set_follow_location(true);
  client.set_connection_timeout(limits.connectTimeout);
  client.set_read_timeout(limits.lowSpeedWindow);
  client.set_write_timeout(limits.lowSpeedWindow);
  client.set_keep_alive(false);

  httplib::Request req;
  req.method = "GET";
  req.path = target.path;
  // Asks for the body uncompressed, so that the bytes counted and stored are those of the file
  // itself.
  req.headers.emplace("Accept-Encoding", "identity");
  StallWatch watch(limits);
  Stopper stopper;
  stopper.client = &client;
  req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
    if (stopper.stopped || stop.stop_requested()) return false;
    if (!watch.Moved(len)) {
      sink.stalled = true;
      return false;
    }
    return put(sink, data, len);
  };
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  bool ok = false;
  {
    // If stop was already requested, the callback runs right here in the constructor; the test on
    // the next line then skips the request altogether.
    std::stop_callback onStop(stop, [&] { stopper.stop(); });
    if (!stopper.stopped) ok = client.send(req, res, error);
    stopper.finish();
  }
  // The order matters: an abort by the receiver also makes send fail, so our own reasons are
  // checked before the library's error. A read error counts as a stall only after a silent window;
  // a connection lost five seconds after the last data is described as a plain HTTP error.
  if (stopper.stopped || stop.stop_requested()) return Err(HttpClient::kCanceled);
  if (sink.tooLarge) return Err(Sprintf("body larger than %d bytes", sink.maxBytes));
  if (sink.writeErrno) return Err(Sprintf("write: %s", std::strerror(sink.writeErrno)));
  if (sink.stalled || (!ok && error == httplib::Error::Read && watch.Silent()))
    return Err(Sprintf("Operation too slow: less than %d bytes/s for %d s from %s", limits.lowSpeedBytes,
                       limits.lowSpeedWindow.count(), target.origin));
  if (!ok) return Err(DescribeHttpError(error, target.origin));
  if (status) *status = res.status;
  return std::nullopt;
}

}  // namespace

Result<std::string> FetchText(const std::string& url, const TransferLimits& limits, std::stop_token stop,
                              size_t maxBytes) {
  std::string body;
  Sink sink;
  sink.text = &body;
  sink.maxBytes = maxBytes;
  if (Error err = transfer(url, limits, sink, stop)) return {"", err};
  return {body, std::nullopt};
}

Result<DownloadedFile> DownloadToPrivateFile(const std::string& url, const std::string& dir,
                                             const std::string& prefix, const TransferLimits& limits,
                                             std::stop_token stop) {
  auto [file, err] = CreatePrivateFile(dir, prefix);
  if (err) return {{}, err};
  Sink sink;
  sink.fd = file.fd;
  long status = 0;
  Error failed = transfer(url, limits, sink, stop, &status);
  // Synced before the caller can rename it, so that the final name does not refer to data still
  // missing from the disk.
  if (!failed && fsync(file.fd) != 0) failed = Err(Sprintf("sync %s: %s", file.path, std::strerror(errno)));
  // Runs after a failure too, to release the descriptor; the first error is the one kept.
  if (close(file.fd) != 0 && !failed) failed = Err(Sprintf("close %s: %s", file.path, std::strerror(errno)));
  if (failed) {
    unlink(file.path.c_str());
    return {{}, failed};
  }
  return {{file.path, status}, std::nullopt};
}

}  // namespace manless
