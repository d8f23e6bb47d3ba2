// Go-style text formatting used by log lines and wire texts: "%v", "%s", "%d",
// "%t", "%f" with printf flags, width and precision, and "Sprint" joining.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/error.h"

namespace manless {

// One formatting argument. Texts and numbers keep their kind so that Sprint
// can tell whether to put a blank between two neighbours.
struct FmtArg {
  enum class Kind { Text, Int, Uint, Float, Bool };
  Kind kind = Kind::Text;
  std::string text;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;

  FmtArg(const char* s) : text(s ? s : "") {}
  FmtArg(std::string s) : text(std::move(s)) {}
  FmtArg(std::string_view s) : text(s) {}
  // An error value: its text, or "<nil>" when there is none.
  FmtArg(const Error& e) : text(e ? *e : "<nil>") {}
  FmtArg(const std::optional<std::string>& e) : text(e ? *e : "<nil>") {}
  FmtArg(bool v) : kind(Kind::Bool), b(v) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> &&
                                             !std::is_same_v<T, bool>, int> = 0>
  FmtArg(T v) : kind(Kind::Int), i(v) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> &&
                                             !std::is_same_v<T, bool>, int> = 0>
  FmtArg(T v) : kind(Kind::Uint), u(v) {}
  template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  FmtArg(T v) : kind(Kind::Float), f(static_cast<double>(v)) {}

  // Default text form ("%v").
  std::string ToString() const;
};

std::string SprintfArgs(std::string_view format, const std::vector<FmtArg>& args);
std::string SprintArgs(const std::vector<FmtArg>& args);

template <typename... A>
std::string Sprintf(std::string_view format, A&&... args) {
  return SprintfArgs(format, std::vector<FmtArg>{FmtArg(std::forward<A>(args))...});
}

// Values in their default forms, a blank between two neighbours only where
// neither is a text.
template <typename... A>
std::string Sprint(A&&... args) {
  return SprintArgs(std::vector<FmtArg>{FmtArg(std::forward<A>(args))...});
}

// Shortest decimal text that reads back as the same double (Go's %v of a float).
std::string FormatFloat(double v);

}  // namespace manless
