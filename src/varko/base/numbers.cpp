/*
 * Converts doubles to exact integers and to fixed-point text without loss or truncation.
 */
#include "varko/base/numbers.h"

#include <cmath>
#include <cstdio>

namespace varko {

std::optional<int64_t> whole_int64(double value) {
  // 2^63 is the first double past the range; -2^63 itself fits.
  constexpr double limit = 9223372036854775808.0;
  // NaN fails both comparisons, so the negated test rejects it; the cast below is undefined
  // outside this range.
  if (!(value >= -limit && value < limit) || std::trunc(value) != value) return std::nullopt;
  return static_cast<int64_t>(value);
}

std::string fixed(double value, int decimals) {
  char buffer[64];
  int length = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  if (length >= 0 && static_cast<size_t>(length) < sizeof buffer)
    return std::string(buffer, length);
  // 1e70 with two decimals takes 74 characters, so it is printed again here, with one byte more
  // for the NUL.
  std::string big(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", decimals, value);
  big.resize(static_cast<size_t>(length));
  return big;
}

}  // namespace varko
