// Sending one cloud request: the URL checks that stand for building the
// request, and transport errors that name the method and URL like
// `Post "http://host/path": context canceled`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/http_client.h"
#include "foundation/logger.h"

namespace manless::cloud {

enum class Failure { None, Build, Transport };

struct Sent {
  HttpResponse response;
  Failure failure = Failure::None;
  Error err;
};

// A URL with control characters cannot be built into a request; a URL
// without the http or https scheme (an empty one, a missing base URL) fails
// like a transport error without any traffic.
Sent Send(HttpClient& client, const HttpRequest& request);

// The answer lines of a cloud call, in order: HTTP status, code, envelope.
void LogAnswer(const Logger& log, std::string_view statusLine, long httpStatus, std::string_view codeLine,
               int64_t code, std::string_view envelopeFormat, const std::string& envelope);
// The timing lines: start and finish local times and the latency in ms.
void LogTiming(const Logger& log, std::string_view startLine, const std::string& start, std::string_view finishLine,
               std::string_view latencyFormat, int64_t startTs);

}  // namespace manless::cloud
