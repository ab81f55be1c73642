/*
 * Holds the table kCommands to the usage text: each command's name and operand must give the usage
 * line at the same position, and each needs a function to run.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "varko/root/commands.h"

namespace varko {
namespace {

// The lines between "Usage:" and the blank line after them.
std::vector<std::string> usage_lines() {
  std::string_view text = kUsage;
  text.remove_prefix(text.find("Usage:\n") + 7);
  // The + 1 keeps the last line's newline, without which the loop would not find that line.
  text = text.substr(0, text.find("\n\n") + 1);
  std::vector<std::string> lines;
  for (size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
    lines.emplace_back(text.substr(0, end));
  }
  return lines;
}

TEST(Commands, TheTableIsTheUsageLines) {
  std::vector<std::string> expected;
  for (const Command& command : kCommands) {
    std::string line = "  varko " + std::string(command.name);
    if (!command.operand.empty()) line += " " + std::string(command.operand);
    expected.push_back(line);
    EXPECT_NE(command.run, nullptr) << command.name;
  }
  EXPECT_EQ(usage_lines(), expected);
}

}  // namespace
}  // namespace varko
