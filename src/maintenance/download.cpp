#include "maintenance/download.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "foundation/format.h"
#include "foundation/http_client.h"
#include "maintenance/files.h"

namespace manless {

namespace {

struct Sink {
  std::string* text = nullptr;
  size_t maxBytes = 0;
  bool tooLarge = false;
  int fd = -1;
  int writeErrno = 0;
  std::stop_token stop;
};

size_t onData(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->text) {
    if (sink->text->size() + len > sink->maxBytes) {
      sink->tooLarge = true;
      return 0;
    }
    sink->text->append(data, len);
    return len;
  }
  size_t off = 0;
  while (off < len) {
    ssize_t w = write(sink->fd, data + off, len - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      sink->writeErrno = errno;
      return 0;
    }
    off += static_cast<size_t>(w);
  }
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Sink*>(user)->stop.stop_requested() ? 1 : 0;
}

Error transfer(const std::string& url, const TransferLimits& limits, Sink& sink, long* status = nullptr) {
  HttpGlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return Err("cannot create HTTP request");
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytes);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.lowSpeedWindow.count()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = curl_easy_perform(e);
  if (rc == CURLE_OK) {
    if (status) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, status);
    return std::nullopt;
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Err(HttpClient::kCanceled);
  if (sink.tooLarge) return Err(Sprintf("body larger than %d bytes", sink.maxBytes));
  if (sink.writeErrno) return Err(Sprintf("write: %s", std::strerror(sink.writeErrno)));
  return Err(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
}

}  // namespace

Result<std::string> FetchText(const std::string& url, const TransferLimits& limits, std::stop_token stop,
                              size_t maxBytes) {
  std::string body;
  Sink sink;
  sink.text = &body;
  sink.maxBytes = maxBytes;
  sink.stop = std::move(stop);
  if (Error err = transfer(url, limits, sink)) return {"", err};
  return {body, std::nullopt};
}

Result<DownloadedFile> DownloadToPrivateFile(const std::string& url, const std::string& dir,
                                             const std::string& prefix, const TransferLimits& limits,
                                             std::stop_token stop) {
  auto [file, err] = CreatePrivateFile(dir, prefix);
  if (err) return {{}, err};
  Sink sink;
  sink.fd = file.fd;
  sink.stop = std::move(stop);
  long status = 0;
  Error failed = transfer(url, limits, sink, &status);
  if (!failed && fsync(file.fd) != 0) failed = Err(Sprintf("sync %s: %s", file.path, std::strerror(errno)));
  if (close(file.fd) != 0 && !failed) failed = Err(Sprintf("close %s: %s", file.path, std::strerror(errno)));
  if (failed) {
    unlink(file.path.c_str());
    return {{}, failed};
  }
  return {{file.path, status}, std::nullopt};
}

}  // namespace manless
