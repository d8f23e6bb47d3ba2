// Shared by the fuzz targets: quiet logs and a way to cut one input into
// several pieces, so a target can feed a parser the way its peer does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace manless::fuzz {

// The targets exercise error paths by the million; their log lines would
// only slow the run down.
void QuietLogs();

// Reads an input as a sequence of pieces: a length byte, then that many bytes
// (fewer at the end of the input).
class Pieces {
 public:
  Pieces(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool More() const { return p_ < end_; }
  uint8_t Byte() { return More() ? *p_++ : 0; }
  std::string_view Next() {
    size_t n = Byte();
    size_t left = static_cast<size_t>(end_ - p_);
    if (n > left) n = left;
    std::string_view s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }
  std::string_view Rest() {
    std::string_view s(reinterpret_cast<const char*>(p_), static_cast<size_t>(end_ - p_));
    p_ = end_;
    return s;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Stops the run with the input kept when a property of the parser breaks.
#define FUZZ_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) ::manless::fuzz::CheckFailed(#cond, __FILE__, __LINE__);             \
  } while (0)
[[noreturn]] void CheckFailed(const char* what, const char* file, int line);

}  // namespace manless::fuzz
