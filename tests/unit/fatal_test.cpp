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

TEST(FatalLine, EndsTheProcessWithItsStatus) {
  EXPECT_EXIT(fatal("gone"), testing::ExitedWithCode(1), "^[0-9/]+ [0-9:]+ gone\n$");
  EXPECT_EXIT(fatal("gone", 2), testing::ExitedWithCode(2), "^[0-9/]+ [0-9:]+ gone\n$");
}

TEST(Quit, WritesItsTextAsItStands) {
  EXPECT_EXIT(quit("Usage:\n  varko cards\n", 1), testing::ExitedWithCode(1),
              "^Usage:\n  varko cards\n$");
  EXPECT_EXIT(quit("", 0), testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace varko
