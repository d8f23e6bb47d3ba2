// The local socket link to the companion service: one JSON request and one
// JSON answer per connection over the Unix-domain socket
// "/tmp/manless_uds/uds.sock" (under MANLESS_ROOT). "ping" reports the
// companion's version and state; "csv" reads or sets the busy/idle flag that
// guards the failed-transaction CSV file both programs write.
//
// Every exchange ends within a time limit (about a second): a companion that
// accepts and never answers must not hold the card exit that asked.
#pragma once

#include <chrono>
#include <string>

#include "foundation/clock.h"
#include "foundation/error.h"
#include "foundation/logger.h"

namespace manless {

struct UdsRequestDataType {
  std::string gate_type;
  int hour = 0;
  int minutes = 0;
  std::string csv_state;
};

struct UdsRequestPayload {
  std::string command;  // "ping" or "csv"
  UdsRequestDataType data;
};

struct UdsResponseDataType {
  std::string version;
  std::string state;
  std::string csv_state;
  std::string gate_type;
};

struct UdsResponsePayload {
  bool status = false;
  std::string message;
  UdsResponseDataType data;
};

// The request as sent: {"command":..,"data":{"gate_type","hour","minutes","csv_state"}}.
std::string EncodeUdsRequest(const UdsRequestPayload& request);
// An answer that is short, not JSON or of another shape gives empty fields.
UdsResponsePayload DecodeUdsResponse(const std::string& text);
// The answer as "{Status:true Message:.. Data:{Version:.. State:.. CsvState:.. GateType:..}}".
std::string DescribeUdsResponse(const UdsResponsePayload& response);

class UdsLink {
 public:
  static constexpr std::chrono::milliseconds kExchangeTimeout{1000};
  static constexpr std::chrono::milliseconds kCsvRetryPause{250};
  static constexpr int kCsvMaxErrors = 3;
  // Longest CsvStateWait waits for a companion that answers but is not idle.
  static constexpr std::chrono::seconds kCsvWaitLimit{10};

  // The companion's socket on the board.
  static constexpr const char* kSocketPath = "/tmp/manless_uds/uds.sock";

  // `log` is the controller's logger; `socketPath` empty means kSocketPath.
  explicit UdsLink(Logger log, Clock& clock = SystemClock(), std::string socketPath = "",
                   std::chrono::milliseconds timeout = kExchangeTimeout);

  // Sends `command` with the gate type and the hour and minutes arguments.
  Result<UdsResponsePayload> cmd(const std::string& command, const std::string& gateType, int hours, int minutes);
  // "" asks for the CSV flag, "busy"/"idle" set it.
  Result<UdsResponsePayload> SetGetCsvState(const std::string& csvState);
  // Waits until the companion reports the CSV file idle; gives up (and lets
  // the caller go on) after its fourth failed exchange, or once it has
  // answered for kCsvWaitLimit without being idle (busy, or junk).
  enum class CsvWait { Idle, Unreachable, TimedOut };
  CsvWait CsvStateWait();

  const std::string& SocketPath() const { return socketPath_; }

 private:
  Result<UdsResponsePayload> exchange(const UdsRequestPayload& request);

  Logger log_;
  Clock& clock_;
  std::string socketPath_;
  std::chrono::milliseconds timeout_;
};

}  // namespace manless
