// Errors are values: an empty optional means success, otherwise the text is
// what callers examine (a cloud result code such as "411", or a fixed text).
#pragma once

#include <optional>
#include <string>

namespace manless {

using Error = std::optional<std::string>;

inline Error Err(std::string text) { return Error(std::move(text)); }

}  // namespace manless
