#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "varko/utils/fatal.h"

namespace varko {
namespace {

TEST(FatalLine, Format) {
  setenv("TZ", "UTC", 1);
  tzset();
  const std::time_t when = 1706724309;  // 2024-01-31 18:05:09 UTC
  EXPECT_EQ(fatal_line("boom", when), "2024/01/31 18:05:09 boom\n");
  EXPECT_EQ(fatal_line("ends with newline\n", when), "2024/01/31 18:05:09 ends with newline\n");
  EXPECT_EQ(fatal_line("", when), "2024/01/31 18:05:09 \n");
}

TEST(FatalLine, EndsTheProcessWithStatusOne) {
  EXPECT_EXIT(fatal("gone"), testing::ExitedWithCode(1), " gone\n");
}

}  // namespace
}  // namespace varko
