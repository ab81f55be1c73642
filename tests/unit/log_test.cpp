#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "varko/utils/log.h"
#include "varko/version.h"

namespace varko {
namespace {

std::string stdout_of(const std::function<void()>& write) {
  testing::internal::CaptureStdout();
  write();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

std::string logged(const char* message, const char* color) {
  return stdout_of([&] { LogMessage(message, color); });
}

TEST(LogMessage, Bytes) {
  unsetenv("NO_COLOR");
  struct {
    const char* message;
    const char* color;
    std::string expected;
  } cases[] = {
      {"failed", "red", "\033[31mfailed\033[0m\n"},
      {"added", "green", "\033[32madded\033[0m\n"},
      {"more", "purple", "\033[35mmore\033[0m\n"},
      {"", "green", "\033[32m\033[0m\n"},
      {"plain", "Red", "plain\n"},
      {"plain", "blue", "plain\n"},
      {"two\nlines %s", "", "two\nlines %s\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(logged(c.message, c.color), c.expected) << c.color;
}

TEST(LogMessage, NoColorDropsEscapes) {
  setenv("NO_COLOR", "1", 1);
  EXPECT_EQ(logged("added", "green"), "added\n");
  setenv("NO_COLOR", "", 1);  // empty counts as unset
  EXPECT_EQ(logged("added", "green"), "\033[32madded\033[0m\n");
  unsetenv("NO_COLOR");
}

TEST(LogMessage, Banner) {
  unsetenv("NO_COLOR");
  EXPECT_EQ(stdout_of(print_banner), "\033[32mVarko " + std::string(kVersion) + "\n\033[0m\n");
}

}  // namespace
}  // namespace varko
