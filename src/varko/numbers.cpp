#include "varko/numbers.h"

#include <cmath>

namespace varko {

std::optional<int64_t> whole_int64(double value) {
  // 2^63 is the first double past the range; -2^63 itself fits.
  constexpr double limit = 9223372036854775808.0;
  if (!(value >= -limit && value < limit) || std::trunc(value) != value) return std::nullopt;
  return static_cast<int64_t>(value);
}

}  // namespace varko
