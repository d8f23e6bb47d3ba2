// Rupiah amounts that come from outside (cloud answers, operator commands):
// whole, never negative, and bounded so that a price plus a fine can never
// overflow. Every place that adds a price and a fine goes through
// AmountTotal, so a wrapped or negative total never reaches the screen, the
// QRIS request, the card reader or a settlement row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace manless {

// A trillion rupiah less one: far above any parking fee, far below overflow.
inline constexpr int64_t kMaxAmount = 999'999'999'999;

constexpr bool AmountValid(int64_t amount) { return amount >= 0 && amount <= kMaxAmount; }

// Price plus fine, or nothing when either is negative or out of range.
constexpr std::optional<int64_t> AmountTotal(int64_t price, int64_t fine) {
  if (!AmountValid(price) || !AmountValid(fine)) return std::nullopt;
  return price + fine;  // both bounded: cannot overflow
}

// The total as money text ("Rp 7.500"), empty when it has no valid total.
std::string AmountTotalRupiah(int64_t price, int64_t fine);
// The total in decimal for records ("7500"), empty when it has no valid total.
std::string AmountTotalDecimal(int64_t price, int64_t fine);

// An amount text as the cloud writes it: digits with an optional point and
// fraction ("5000", "7500.75", "7500."); the fraction is dropped, not rounded. False
// for anything else ("", "-5000", "5000,00", "NaN", "1e20") and for an
// amount above kMaxAmount.
bool ParseAmountText(std::string_view text, int64_t& out);

}  // namespace manless
