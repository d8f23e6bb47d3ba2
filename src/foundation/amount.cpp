/*
 * Writes the sum of a price and a fine as text and reads amount texts into whole numbers, both
 * within the kMaxAmount bound.
 */
#include "foundation/amount.h"

#include "foundation/strings.h"

namespace manless {

std::string AmountTotalRupiah(int64_t price, int64_t fine) {
  const std::optional<int64_t> total = AmountTotal(price, fine);
  return total ? formatRupiah(*total) : std::string();
}

std::string AmountTotalDecimal(int64_t price, int64_t fine) {
  const std::optional<int64_t> total = AmountTotal(price, fine);
  return total ? std::to_string(*total) : std::string();
}

bool ParseAmountText(std::string_view text, int64_t& out) {
  const size_t dot = text.find('.');
  // Without a point, dot is npos and the whole text is taken; ".5" fails below on its empty whole
  // part.
  const std::string_view whole = text.substr(0, dot);
  if (whole.empty()) return false;
  int64_t value = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > kMaxAmount) return false;  // checked before it could grow further
  }
  if (dot != std::string_view::npos) {
    // "7500." has an empty fraction, which is still a whole amount.
    for (char c : text.substr(dot + 1))
      if (c < '0' || c > '9') return false;
  }
  // Written only after the fraction has passed too, so a failed parse leaves the caller's value
  // unchanged.
  out = value;
  return true;
}

}  // namespace manless
