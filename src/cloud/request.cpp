/*
 * Sends one HTTP request and sorts its outcome, and writes the log lines that describe outcomes.
 * Send checks the URL for control characters, scheme and host, in that order, and only then calls
 * the client; its Sent holds either a response or a failure kind with an error text. The log
 * helpers keep no state and take the logger and wording from the caller.
 */
#include "cloud/request.h"

#include "foundation/format.h"
#include "foundation/strings.h"
#include "foundation/timeutil.h"

namespace manless::cloud {

namespace {

// "POST" -> "Post", as the method reads in transport error texts.
std::string methodWord(const std::string& method) {
  // The shift assumes the method starts with an ASCII letter: "POST" becomes "post", then 'p'
  // (112) becomes 80, 'P'.
  std::string m = ToLower(method);
  if (!m.empty()) m[0] = static_cast<char>(m[0] - 'a' + 'A');
  return m;
}

std::string schemeOf(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return "";
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) return "";
  }
  return ToLower(url.substr(0, colon));
}

}  // namespace

Sent Send(HttpClient& client, const HttpRequest& request) {
  Sent s;
  // Bytes are read unsigned so that non-ASCII ones do not turn negative and pass for control
  // characters.
  for (unsigned char c : request.url) {
    if (c < 0x20 || c == 0x7f) {
      s.failure = Failure::Build;
      s.err = Err("parse url: net/url: invalid control character in URL");
      return s;
    }
  }
  std::string scheme = schemeOf(request.url);
  if (scheme != "http" && scheme != "https") {
    s.failure = Failure::Transport;
    s.err = Err(Sprintf("%s %q: unsupported protocol scheme %q", methodWord(request.method), request.url, scheme));
    return s;
  }
  if (request.url.compare(scheme.size(), 3, "://") != 0 || request.url.size() == scheme.size() + 3) {
    s.failure = Failure::Transport;
    s.err = Err(Sprintf("%s %q: http: no Host in request URL", methodWord(request.method), request.url));
    return s;
  }
  auto [response, err] = client.Do(request);
  if (err) {
    s.failure = Failure::Transport;
    s.err = Err(Sprintf("%s %q: %s", methodWord(request.method), request.url, *err));
    // Compares the client's own text, since s.err already has the method and URL in front of it.
    s.cancelled = *err == HttpClient::kCanceled;
    return s;
  }
  s.response = std::move(response);
  return s;
}

void LogAnswer(const Logger& log, std::string_view statusLine, long httpStatus, std::string_view codeLine,
               int64_t code, std::string_view envelopeFormat, const std::string& envelope) {
  log->Info(statusLine, httpStatus);
  log->Info(codeLine, code);
  log->Infof(envelopeFormat, LogSafe(envelope));
}

// A `returned` text replaces the error given to the caller, while the log line may still carry the
// real one; `kind` is kept either way.
CloudError LogFailure(const Logger& log, const FailureLine& line, const Error& err, CloudError::Kind kind) {
  std::string text(line.text);
  if (!line.bare && err) text += LogSafe(*err);
  if (line.info)
    log->Info(text);
  else
    log->Error(text);
  if (!line.returned.empty()) return CloudError(Err(std::string(line.returned)), kind);
  return CloudError(err, kind);
}

void LogAnswer(const Logger& log, const AnswerLines& lines, long httpStatus, int64_t code,
               const std::string& envelope) {
  LogAnswer(log, lines.status, httpStatus, lines.code, code, lines.envelope, envelope);
}

// The finish time is read here, so call this right after the work being measured.
void LogTiming(const Logger& log, std::string_view startLine, const std::string& start, std::string_view finishLine,
               std::string_view latencyFormat, int64_t startTs) {
  log->Info(startLine, start);
  log->Info(finishLine, GetTimeStr());
  log->Infof(latencyFormat, GetTimestamp() - startTs);
}

}  // namespace manless::cloud
