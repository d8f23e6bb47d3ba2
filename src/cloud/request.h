// Sending one cloud request: the URL checks that stand for building the
// request, and transport errors that name the method and URL like
// `Post "http://host/path": context canceled`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/cloud_error.h"
#include "foundation/error.h"
#include "foundation/http_client.h"
#include "foundation/logger.h"

namespace manless::cloud {

enum class Failure { None, Build, Transport };

struct Sent {
  HttpResponse response;
  Failure failure = Failure::None;
  Error err;
  bool cancelled = false;  // the transport failure is the request's cancellation
};

// A URL with control characters cannot be built into a request; a URL
// without the http or https scheme (an empty one, a missing base URL) fails
// like a transport error without any traffic.
Sent Send(HttpClient& client, const HttpRequest& request);

// The log line of one failed step of an operation: the text, followed by the
// error text unless `bare`, at ERROR level or at INFO when `info` is set.
// `returned`, when not empty, is the fixed error the operation gives instead
// of the underlying one (the rate check's "911"/"912").
struct FailureLine {
  std::string_view text;
  bool bare = false;
  bool info = false;
  std::string_view returned = {};
};

// The three answer lines of an operation: HTTP status, code, envelope ("%v").
struct AnswerLines {
  std::string_view status;
  std::string_view code;
  std::string_view envelope;
};

// What an operation logs around its request. The texts differ per operation
// and are part of the log format, so every operation states its own.
struct CallLines {
  FailureLine build;      // the request could not be built
  FailureLine transport;  // no answer
  FailureLine decode;     // an answer that cannot be decoded
  AnswerLines answer;
};

// Logs `line` for `err` and returns the error the operation gives, of `kind`.
CloudError LogFailure(const Logger& log, const FailureLine& line, const Error& err,
                      CloudError::Kind kind = CloudError::Kind::Transport);

// The answer lines of a cloud call, in order: HTTP status, code, envelope.
void LogAnswer(const Logger& log, std::string_view statusLine, long httpStatus, std::string_view codeLine,
               int64_t code, std::string_view envelopeFormat, const std::string& envelope);
void LogAnswer(const Logger& log, const AnswerLines& lines, long httpStatus, int64_t code,
               const std::string& envelope);
// The timing lines: start and finish local times and the latency in ms.
void LogTiming(const Logger& log, std::string_view startLine, const std::string& start, std::string_view finishLine,
               std::string_view latencyFormat, int64_t startTs);

}  // namespace manless::cloud
