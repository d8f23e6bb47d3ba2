// Errors are values: an empty Error means success, otherwise its text is what
// callers examine (a cloud result code such as "411", or a fixed text).
// Both Error and Result<T> must be looked at: dropping one is a compile
// warning (an error with -DMANLESS_WERROR=ON); write (void) where ignoring is
// the intent.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <utility>

namespace manless {

class [[nodiscard]] Error {
 public:
  Error() noexcept = default;
  Error(std::nullopt_t) noexcept {}
  Error(std::optional<std::string> text) : text_(std::move(text)) {}

  explicit operator bool() const noexcept { return text_.has_value(); }
  bool has_value() const noexcept { return text_.has_value(); }
  const std::string& operator*() const { return *text_; }
  const std::string* operator->() const { return &*text_; }
  std::string value_or(std::string fallback) const { return text_ ? *text_ : std::move(fallback); }
  const std::optional<std::string>& Text() const noexcept { return text_; }

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }
  friend bool operator==(const Error& a, std::nullopt_t) { return !a.text_; }
  friend bool operator==(const Error& a, const std::string& b) { return a.text_ == b; }
  friend bool operator==(const Error& a, const char* b) { return a.text_ && *a.text_ == b; }
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << (e.text_ ? *e.text_ : "<nil>"); }

 private:
  std::optional<std::string> text_;
};

inline Error Err(std::string text) { return Error(std::optional<std::string>(std::move(text))); }

// A value and the error of the operation that made it; the value is
// meaningful only without an error. Reads as `auto [value, err] = f();`.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  bool ok() const noexcept { return !err; }
};

}  // namespace manless
