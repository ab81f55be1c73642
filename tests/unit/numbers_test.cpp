#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "varko/base/numbers.h"

namespace varko {
namespace {

TEST(WholeInt64, OnlyWholeValuesInRange) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, std::optional<int64_t>> cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {3.0, 3},
      {1e3, 1000},
      {-9223372036854775808.0, std::numeric_limits<int64_t>::min()},
      {std::nextafter(9223372036854775808.0, 0.0), 9223372036854774784},
      {9223372036854775808.0, std::nullopt},
      {std::nextafter(-9223372036854775808.0, -inf), std::nullopt},
      {1.5, std::nullopt},
      {-0.25, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {inf, std::nullopt},
      {-inf, std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(whole_int64(value), expected) << value;
}

TEST(Fixed, RoundsLikePrintf) {
  EXPECT_EQ(fixed(1.5, 2), "1.50");
  EXPECT_EQ(fixed(0.0, 2), "0.00");
  EXPECT_EQ(fixed(3.75, 0), "4");
  EXPECT_EQ(fixed(2.5, 0), "2");  // halves round to even
  EXPECT_EQ(fixed(1e300, 2).size(), 304u);
}

}  // namespace
}  // namespace varko
