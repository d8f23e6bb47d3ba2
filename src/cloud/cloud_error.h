// The error of a cloud call, telling what failed: the backend answered with a
// code other than 200 (its text, "411"), the call got no usable answer (a
// transport or decoding failure, or a fixed text such as the rate check's
// "911"/"912"), or the call was cancelled before its answer (its outcome on
// the backend unknown). It reads and logs like an Error: only the kind is
// added, so the controller decides by kind instead of by the text's shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "foundation/error.h"

namespace manless {

class [[nodiscard]] CloudError : public Error {
 public:
  enum class Kind { Code, Transport, Cancelled };

  CloudError() noexcept = default;
  CloudError(std::nullopt_t) noexcept {}
  // A plain error of a cloud step: no usable answer.
  CloudError(Error err) : Error(std::move(err)) {}
  CloudError(Error err, Kind kind) : Error(std::move(err)), kind_(kind) {}

  static CloudError Code(int64_t code) { return CloudError(Err(std::to_string(code)), Kind::Code); }
  static CloudError Code(std::string code) { return CloudError(Err(std::move(code)), Kind::Code); }
  static CloudError Transport(Error err) { return CloudError(std::move(err), Kind::Transport); }
  static CloudError Cancelled(Error err) { return CloudError(std::move(err), Kind::Cancelled); }

  // Meaningful only with an error.
  Kind kind() const noexcept { return kind_; }
  bool IsCode() const noexcept { return has_value() && kind_ == Kind::Code; }
  bool IsTransport() const noexcept { return has_value() && kind_ == Kind::Transport; }
  bool IsCancelled() const noexcept { return has_value() && kind_ == Kind::Cancelled; }

 private:
  Kind kind_ = Kind::Transport;
};

}  // namespace manless
